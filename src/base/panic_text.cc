#include "base/panic_text.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/panic.h"

namespace qv {

std::string PanicValue(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "exception of unknown type";
  }
}

namespace {

// Frames from `skip` on.
std::string framesText(void* const* frames, int n, int skip) {
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = skip; i < n; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace

std::string StackTraceText() {
  void* frames[64];
  return framesText(frames, backtrace(frames, 64), 1);  // frame 0 is this function
}

std::string PanicStackText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    // Frame 0 is where the panic was made: the raising function, when its constructor was inlined.
    return framesText(p.Frames().data(), static_cast<int>(p.Frames().size()), 0);
  } catch (...) {
    return StackTraceText();
  }
}

}  // namespace qv

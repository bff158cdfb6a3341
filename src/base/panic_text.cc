#include "base/panic_text.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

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

std::string StackTraceText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace qv

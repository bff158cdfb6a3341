/*
 * Renders the flags through their accessors in a fixed order, so 0x24 (kImportant plus
 * kUnimportant) prints "[IMPORTANT]".
 */
#include "query/result.h"

namespace qv::query {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool applies, const char* name) {
    if (!applies) return;
    // A size above 1 means a name already follows "[", so a separator is needed.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

}  // namespace qv::query

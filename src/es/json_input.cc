#include "es/json_input.h"

namespace qv::es {

namespace {

thread_local simdjson::ondemand::parser t_parser;

// Where the string left open by a cut begins: the last quote that no backslash escapes.
std::size_t openStringStart(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < i && s[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

JsonDoc::JsonDoc(std::string_view json, std::size_t readable, bool complete) {
  if (readable < json.size() + simdjson::SIMDJSON_PADDING) return;
  simdjson::error_code err = t_parser.iterate(json.data(), json.size(), readable).get(doc_);
  if (err == simdjson::UNCLOSED_STRING && !complete) {
    const std::size_t open = openStringStart(json);
    if (open == std::string_view::npos || open == 0) return;
    trimmed_ = true;
    err = t_parser.iterate(json.data(), open, readable).get(doc_);
  }
  ok_ = err == simdjson::SUCCESS;
}

}  // namespace qv::es

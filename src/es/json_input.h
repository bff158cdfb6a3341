#pragma once
// One JSON document read with simdjson's on-demand reader, from the kept head of a body.
//
// The reader needs SIMDJSON_PADDING readable bytes past the document's end (`readable` counts them
// with the document). A head cut inside a string is read up to that string, so that what came before
// it can still be used. The parser is the calling thread's own and is reused: one document at a time
// per thread, and steady traffic allocates nothing.

#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace qv::es {

class JsonDoc {
 public:
  // `complete`: `json` is the whole document (a cut string then is an error, not a cut).
  JsonDoc(std::string_view json, std::size_t readable, bool complete);

  bool ok() const { return ok_; }
  // The input was shortened to before a string that the cut left open.
  bool trimmed() const { return trimmed_; }
  simdjson::ondemand::document& get() { return doc_; }

 private:
  simdjson::ondemand::document doc_;
  bool ok_ = false;
  bool trimmed_ = false;
};

}  // namespace qv::es

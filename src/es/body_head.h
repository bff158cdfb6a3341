#pragma once
// BodyHead: keeps the first bytes of a message body, after undoing its content coding (gzip or
// deflate through zlib), and lets the rest go by. The decompressor is taken from a small per-thread
// pool when a coded body starts and handed back when the head is full or the body ends, so a
// connection holds none between messages and steady traffic allocates none.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "es/http_head.h"

namespace qv::es {

class Inflater;

// Not synchronised: used by the one thread that runs its connection's handler at a time.
class BodyHead {
 public:
  BodyHead();
  ~BodyHead();
  BodyHead(const BodyHead&) = delete;
  BodyHead& operator=(const BodyHead&) = delete;

  // Starts a body whose decoded bytes are appended to `*out` until `limit` of them were appended.
  // A body with a coding other than identity, gzip or deflate keeps nothing. `out` must outlive the
  // body (until Finish or the next Start).
  void Start(ContentCoding coding, std::string* out, std::size_t limit);
  // The next bytes of the body as sent.
  void Feed(std::span<const std::uint8_t> bytes);
  // The body ended (or was abandoned): the decompressor goes back to the pool.
  void Finish();
  // Whether bytes fed now can still change the head.
  bool Active() const { return out_ != nullptr; }

 private:
  void stop();

  std::string* out_ = nullptr;
  std::size_t room_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace qv::es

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
#include <string_view>

#include "http/http_head.h"

namespace qv::http {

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
  // Receives decoded bytes of a followed body.
  using FollowFn = void (*)(void* context, std::string_view bytes);
  // After Start of a coded body: every decoded byte, the head's and those past it, also goes to `fn`,
  // up to `maxBytes` of them, so that a body can be scanned whole while only its head is kept. An
  // identity body is not followed (its bytes as sent are the decoded ones): FollowCut says so.
  void Follow(FollowFn fn, void* context, std::uint64_t maxBytes);
  // The follower saw less than the whole body (its bound, undecodable data, a body ended early, or no
  // decoder to follow). Valid until the next Start.
  bool FollowCut() const { return followCut_; }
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
  FollowFn follow_ = nullptr;
  void* followContext_ = nullptr;
  std::uint64_t followRoom_ = 0;
  bool followCut_ = false;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace qv::http

#include "http/body_head.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::http {

// One zlib inflate stream, reused across bodies.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The stream reached its end (not merely bad data).
  bool Ended() const { return ended_; }

  // gzip (with its header) or deflate (zlib-wrapped, or raw as some senders write it).
  bool Begin(ContentCoding coding) {
    deflate_ = coding == ContentCoding::kDeflate;
    headerBytes_ = 0;
    ended_ = false;
    return reset(MAX_WBITS + 16);
  }

  // Inflates `in`, handing at most `room` decoded bytes to `emit` (a callable taking a string_view).
  // Returns the bytes handed over; sets `done` when the stream cannot give more (its end, or bad data).
  template <typename Emit>
  std::size_t Feed(std::span<const std::uint8_t> in, std::size_t room, Emit&& emit, bool& done) {
    done = false;
    if (deflate_ && headerBytes_ < 2) {
      // The first two bytes tell a zlib header from raw deflate data.
      while (headerBytes_ < 2 && !in.empty()) {
        header_[headerBytes_++] = in.front();
        in = in.subspan(1);
      }
      if (headerBytes_ < 2) return 0;
      const bool zlib = (header_[0] & 0x0f) == Z_DEFLATED && (header_[0] >> 4) <= 7 &&
                        ((header_[0] << 8) | header_[1]) % 31 == 0;
      if (!reset(zlib ? MAX_WBITS : -MAX_WBITS)) {
        done = true;
        return 0;
      }
      const std::size_t got = inflateSome({header_, 2}, room, emit, done);
      if (done) return got;
      return got + inflateSome(in, room - got, emit, done);
    }
    return inflateSome(in, room, emit, done);
  }

 private:
  template <typename Emit>
  std::size_t inflateSome(std::span<const std::uint8_t> in, std::size_t room, Emit& emit, bool& done) {
    std::size_t appended = 0;
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    while (room > appended && (zs_.avail_in > 0 || pendingOutput_)) {
      Bytef buf[4096];
      const std::size_t want = std::min<std::size_t>(sizeof buf, room - appended);
      zs_.next_out = buf;
      zs_.avail_out = static_cast<uInt>(want);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t got = want - zs_.avail_out;
      if (got > 0) {
        emit(std::string_view(reinterpret_cast<const char*>(buf), got));
        appended += got;
      }
      // A full output buffer may leave decoded bytes inside zlib with no input left.
      pendingOutput_ = zs_.avail_out == 0;
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
        ended_ = rc == Z_STREAM_END;
        done = true;
        return appended;
      }
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
    return appended;
  }

  bool reset(int windowBits) {
    pendingOutput_ = false;
    if (!ready_) {
      zs_ = z_stream{};
      ready_ = inflateInit2(&zs_, windowBits) == Z_OK;
      return ready_;
    }
    return inflateReset2(&zs_, windowBits) == Z_OK;
  }

  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  bool deflate_ = false;
  bool pendingOutput_ = false;
  std::uint8_t header_[2] = {0, 0};
  std::size_t headerBytes_ = 0;
};

namespace {

// Inflaters kept for reuse by this thread; the few beyond the bound are freed.
constexpr std::size_t kPooledInflaters = 8;

struct InflaterPool {
  std::vector<std::unique_ptr<Inflater>> free;
};

thread_local InflaterPool t_pool;

std::unique_ptr<Inflater> takeInflater() {
  if (t_pool.free.empty()) return std::make_unique<Inflater>();
  std::unique_ptr<Inflater> i = std::move(t_pool.free.back());
  t_pool.free.pop_back();
  return i;
}

void giveInflater(std::unique_ptr<Inflater> i) {
  if (t_pool.free.size() < kPooledInflaters) t_pool.free.push_back(std::move(i));
}

}  // namespace

BodyHead::BodyHead() = default;

BodyHead::~BodyHead() { stop(); }

void BodyHead::Start(ContentCoding coding, std::string* out, std::size_t limit) {
  stop();
  follow_ = nullptr;
  followCut_ = false;
  if (limit == 0 || coding == ContentCoding::kOther) return;
  out_ = out;
  room_ = limit;
  if (coding == ContentCoding::kIdentity) return;
  inflater_ = takeInflater();
  if (!inflater_->Begin(coding)) stop();
}

void BodyHead::Follow(FollowFn fn, void* context, std::uint64_t maxBytes) {
  if (!inflater_) {
    followCut_ = true;
    return;
  }
  follow_ = fn;
  followContext_ = context;
  followRoom_ = maxBytes;
}

void BodyHead::Feed(std::span<const std::uint8_t> bytes) {
  if ((out_ == nullptr && follow_ == nullptr) || bytes.empty()) return;
  if (!inflater_) {
    const std::size_t n = std::min(room_, bytes.size());
    out_->append(reinterpret_cast<const char*>(bytes.data()), n);
    room_ -= n;
  } else {
    // The head takes the first decoded bytes; a follower sees all of them, up to its own bound.
    auto emit = [this](std::string_view piece) {
      if (out_ != nullptr) {
        const std::size_t n = std::min(room_, piece.size());
        out_->append(piece.data(), n);
        room_ -= n;
        // The head is full: the follower may take its buffer away now.
        if (room_ == 0) out_ = nullptr;
      }
      if (follow_ != nullptr) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(followRoom_, piece.size()));
        follow_(followContext_, piece.substr(0, n));
        followRoom_ -= n;
      }
    };
    const std::uint64_t room =
        std::max<std::uint64_t>(out_ != nullptr ? room_ : 0, follow_ ? followRoom_ : 0);
    bool done = false;
    inflater_->Feed(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX)), emit, done);
    if (done) {
      room_ = 0;
      if (follow_ != nullptr) {
        // The end of the stream or data that cannot be decoded: only the end says the follower saw all.
        followCut_ = followCut_ || !inflater_->Ended();
        follow_ = nullptr;
      }
    }
    if (follow_ != nullptr && followRoom_ == 0) {
      followCut_ = true;
      follow_ = nullptr;
    }
  }
  if (room_ == 0) out_ = nullptr;
  if (out_ == nullptr && follow_ == nullptr) stop();
}

void BodyHead::Finish() {
  // A follower still waiting for bytes saw only part of the body.
  if (follow_ != nullptr && !(inflater_ && inflater_->Ended())) followCut_ = true;
  follow_ = nullptr;
  stop();
}

void BodyHead::stop() {
  out_ = nullptr;
  room_ = 0;
  if (inflater_) giveInflater(std::move(inflater_));
}

}  // namespace qv::http

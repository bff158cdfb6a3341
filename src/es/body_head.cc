#include "es/body_head.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace qv::es {

// One zlib inflate stream, reused across bodies.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // gzip (with its header) or deflate (zlib-wrapped, or raw as some senders write it).
  bool Begin(ContentCoding coding) {
    deflate_ = coding == ContentCoding::kDeflate;
    headerBytes_ = 0;
    return reset(MAX_WBITS + 16);
  }

  // Inflates `in`, appending at most `room` bytes to `out`. Returns the bytes appended; sets `done`
  // when the stream cannot give more (its end, or bad data).
  std::size_t Feed(std::span<const std::uint8_t> in, std::string& out, std::size_t room, bool& done) {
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
      const std::size_t got = inflateSome({header_, 2}, out, room, done);
      if (done) return got;
      return got + inflateSome(in, out, room - got, done);
    }
    return inflateSome(in, out, room, done);
  }

 private:
  std::size_t inflateSome(std::span<const std::uint8_t> in, std::string& out, std::size_t room, bool& done) {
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
        out.append(reinterpret_cast<const char*>(buf), got);
        appended += got;
      }
      // A full output buffer may leave decoded bytes inside zlib with no input left.
      pendingOutput_ = zs_.avail_out == 0;
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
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
  if (limit == 0 || coding == ContentCoding::kOther) return;
  out_ = out;
  room_ = limit;
  if (coding == ContentCoding::kIdentity) return;
  inflater_ = takeInflater();
  if (!inflater_->Begin(coding)) stop();
}

void BodyHead::Feed(std::span<const std::uint8_t> bytes) {
  if (out_ == nullptr || bytes.empty()) return;
  if (!inflater_) {
    const std::size_t n = std::min(room_, bytes.size());
    out_->append(reinterpret_cast<const char*>(bytes.data()), n);
    room_ -= n;
  } else {
    bool done = false;
    room_ -= inflater_->Feed(bytes, *out_, room_, done);
    if (done) room_ = 0;
  }
  if (room_ == 0) stop();
}

void BodyHead::Finish() { stop(); }

void BodyHead::stop() {
  out_ = nullptr;
  room_ = 0;
  if (inflater_) giveInflater(std::move(inflater_));
}

}  // namespace qv::es

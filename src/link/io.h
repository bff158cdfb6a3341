#pragma once
// Byte streams as the gob codec sees them: something to read from and something to write to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"

namespace qv::link {

// A source of bytes. Read fills a prefix of `buf` with at least one byte, or returns an error:
// EndOfInput() when the stream has ended.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// A sink of bytes. Write takes all of `data` or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const std::uint8_t> data) = 0;
};

// Reads a byte string that it does not own, at most `step` bytes per call (so that a test or a fuzzer
// can cut the stream anywhere).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data, std::size_t step = SIZE_MAX)
      : data_(data), step_(std::max<std::size_t>(step, 1)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, EndOfInput()};
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Collects what is written.
class StringWriter final : public Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string bytes;
};

}  // namespace qv::link

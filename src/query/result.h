#pragma once
// The verdict of the sample filters: an 8-bit set of flags that each filter amends.

#include <cstdint>
#include <string>

namespace qv::query {

class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;         // do not sample; the chain stops here
  static constexpr uint8_t kSample = 0x02;       // capture a full-text sample
  static constexpr uint8_t kImportant = 0x04;    // longer text limit, own budget
  static constexpr uint8_t kAuditMark = 0x08;    // set only together with kImportant
  static constexpr uint8_t kRateLimited = 0x10;  // a sample was wanted but withheld
  static constexpr uint8_t kUnimportant = 0x20;  // of little interest (unless kImportant)
  static constexpr uint8_t kAudit = kImportant | kAuditMark;

  // A fresh verdict (0): pass through.
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }

  constexpr bool Drop() const { return (bits_ & kDrop) != 0; }
  constexpr bool Sample() const { return (bits_ & kSample) != 0; }
  constexpr bool Important() const { return (bits_ & kImportant) != 0; }
  constexpr bool Audit() const { return (bits_ & kAudit) == kAudit; }
  constexpr bool RateLimited() const { return (bits_ & kRateLimited) != 0; }
  constexpr bool Unimportant() const { return (bits_ & (kUnimportant | kImportant)) == kUnimportant; }

  // This verdict with `bits` added / removed.
  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
  constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ & ~bits)); }

  // "[PASSTHROUGH]" for 0, else the applying names joined by "|" in brackets, e.g. "[IMPORTANT|AUDIT]".
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

}  // namespace qv::query

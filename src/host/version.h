#pragma once
// Dotted version numbers of exactly three components, each from 0 to 9999.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::host {

class Version {
 public:
  Version() = default;  // "" until set; compares like "0.0.0"

  // Exactly three "."-separated decimal components from 0 to 9999, written back without leading zeros
  // ("1.02.3" gives "1.2.3"). Anything else fails with "invalid version string '<text>'".
  static Result<Version> New(std::string_view text);

  // Cuts `text` at its first character that is neither a digit nor "." ("4.15.0-1043-aws" gives
  // "4.15.0"), then parses at most three components under the same bounds, missing ones counting as 0
  // ("3" gives "3.0.0", "5.4.0.1" gives "5.4.0"). A bad component fails with
  // "invalid version string '<cut text>'".
  static Result<Version> NewGeneric(std::string_view text);

  // Parses `text` with New into this version; on an error the version is unchanged.
  Error Set(std::string_view text);

  const std::string& String() const { return text_; }

  // Each component zero-padded to `width` (4 when below 1), joined by ".": "0003.0010.0000".
  std::string Padded(int width = 4) const;

 private:
  explicit Version(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` (by their padded texts).
int Compare(const Version& a, const Version& b);

}  // namespace qv::host

#pragma once
// The value behind one option: something that can be set from a text and shown as a text.
//
// The plain kinds (boolean, 64-bit float, duration, string and the integers) are adaptors bound to a
// variable the program owns; the variable must outlive the option set. A program may also write its own
// kind by deriving from Value (see kinds.h for lists, choices, bundles and versions). Values are set
// during start-up by one task and only read afterwards.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "config/number_text.h"

namespace qv::config {

class Bundle;

class Value {
 public:
  virtual ~Value() = default;

  // Sets the value from `text`; on an error the value is left as it was.
  virtual Error Set(std::string_view text) = 0;
  // The current value as text (what the usage and the configuration report show).
  virtual std::string String() const = 0;
  // Whether `text` would be accepted by Set, without changing anything.
  virtual Error Check(std::string_view text) const = 0;
  // True for options that may stand alone on the command line, meaning "true".
  virtual bool IsBoolFlag() const { return false; }
  // The bundle behind this value, for the preset steps of the configuration sources; null otherwise.
  virtual const Bundle* AsBundle() const { return nullptr; }
};

// The text form of a double: the shortest decimal that reads back to the same value, in exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double v);

// Texts of the plain kinds: shared by their adaptors and the configuration-file rules.
std::string FormatBool(bool v);
Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view s);
std::string FormatDurationValue(std::chrono::nanoseconds d);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return FormatBool(*target_); }
  Error Check(std::string_view text) const override { return ParseBool(text).err; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* target_;
};

// Any integer type but bool and the character types, with the range of that type.
template <class T>
concept OptionInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                        !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                        !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <OptionInteger T>
class IntegerValue final : public Value {
 public:
  explicit IntegerValue(T* target) : target_(target) {}

  Error Set(std::string_view text) override {
    const Result<T> r = parse(text);
    if (r.err) return r.err;
    *target_ = r.value;
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  Error Check(std::string_view text) const override { return parse(text).err; }

 private:
  static Result<T> parse(std::string_view text) {
    constexpr int kBits = static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      const Result<std::int64_t> r = ParseInt(text, kBits);
      return {static_cast<T>(r.value), r.err};
    } else {
      const Result<std::uint64_t> r = ParseUint(text, kBits);
      return {static_cast<T>(r.value), r.err};
    }
  }

  T* target_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return FormatFloat(*target_); }
  Error Check(std::string_view text) const override { return ParseFloat(text).err; }

 private:
  double* target_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return FormatDurationValue(*target_); }
  Error Check(std::string_view text) const override { return ParseDurationValue(text).err; }

 private:
  std::chrono::nanoseconds* target_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string String() const override { return *target_; }
  Error Check(std::string_view) const override { return {}; }

 private:
  std::string* target_;
};

// Forwards to a value object the program owns (a list, a choice, its own kind).
class ValueRef final : public Value {
 public:
  explicit ValueRef(Value* target) : target_(target) {}
  Error Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  Error Check(std::string_view text) const override { return target_->Check(text); }
  bool IsBoolFlag() const override { return target_->IsBoolFlag(); }
  const Bundle* AsBundle() const override { return target_->AsBundle(); }

 private:
  Value* target_;
};

}  // namespace qv::config

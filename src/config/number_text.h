#pragma once
// Reading numbers and booleans from option texts with the rules users of the agent's command line rely
// on: integers with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal) and "_" between
// digits; floats in decimal or hexadecimal form, "inf" and "nan"; booleans 1/0, t/f, true/false.
//
// Each reader returns the value or one of two errors, "parse error" for a malformed text and
// "value out of range" for a number that does not fit. Pure functions; any thread.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qv::config {

// The two errors of the readers below, each a distinct value.
const Error& ErrParse();
const Error& ErrRange();

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" are false.
Result<bool> ParseBool(std::string_view s);

// A signed integer of `bits` bits (8 to 64), with optional sign and base prefix.
Result<std::int64_t> ParseInt(std::string_view s, int bits);

// An unsigned integer of `bits` bits (8 to 64), with optional base prefix and no sign.
Result<std::uint64_t> ParseUint(std::string_view s, int bits);

// A double. Overflow gives the range error; a value too small to represent becomes 0 or a subnormal.
Result<double> ParseFloat(std::string_view s);

}  // namespace qv::config

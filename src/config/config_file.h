#pragma once
// Reading one JSON configuration file into option texts.
//
// The file holds one JSON object of option name -> value. Values become texts: a string as it is, true
// and false as "true" and "false", a number as the shortest decimal that reads back to the same double
// (so 1000000 is "1e+06", see FormatFloat), null as the empty text, an array as its elements' texts joined
// with ",", an object as its compact JSON. Pure; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::config {

// Option name -> text, in file order (a key given twice keeps its last value, in its first place).
using FileEntries = std::vector<std::pair<std::string, std::string>>;

struct ConfigFileResult {
  FileEntries entries;
  bool skipped = false;  // the file could not be opened or read, and that is no error here
  Error err;
};

// Reads `path`. A file that cannot be opened is an error ("open PATH: REASON") when `must_open`, else
// skipped; a read failure after a successful open is skipped. Content that is not a JSON object is an
// error with the path and the decoder's message (which gives the line and column of a syntax error).
ConfigFileResult ReadConfigFile(const std::string& path, bool must_open);

// The error of an option value read from `path`: "PATH: invalid value "TEXT" for NAME: REASON".
Error FileValueError(const std::string& path, std::string_view name, std::string_view text,
                     const Error& reason);

// The entries of a JSON text (the part of ReadConfigFile after reading).
Result<FileEntries> DecodeConfigText(std::string_view text);

}  // namespace qv::config

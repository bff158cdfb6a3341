#pragma once
// The command-line option parser: a set of named options, each with a value, a usage text and the text
// of its default, and the set of options that have been set.
//
// Syntax: an option is "-name" or "--name", followed by "=value" or by the value as the next argument;
// a boolean option alone means true (its false needs "-name=false"). Parsing stops before the first
// argument that is not an option, or after "--". Errors are returned, never printed:
//   "bad flag syntax: %s"                       ("-", "---x", "-=x")
//   "flag provided but not defined: -%s"
//   "invalid boolean value %q for -%s: %v"
//   "flag needs an argument: -%s"
//   "invalid value %q for flag -%s: %v"
// Used by one task during start-up; not safe for concurrent use.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace qv::config {

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;  // the value's text when the option was registered
};

// One option assignment read from a command line.
struct Assignment {
  std::string name;
  std::string text;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Registers an option; its default text is the value's text now. A second option of the same name is
  // a programming error (Panic "flag redefined: NAME").
  Flag& Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // The option of that name, or null.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Parses `args` (without the program name), setting options and marking them as set. On success
  // `Args()` holds the arguments after the options. Returns the first error met.
  Error Parse(const std::vector<std::string>& args);
  // Like Parse but changes nothing: reads the same options, checks each value, and returns what Parse
  // would set, in order.
  Result<std::vector<Assignment>> Scan(const std::vector<std::string>& args) const;

  // The assignments the last Parse made, in order.
  const std::vector<Assignment>& Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return rest_; }

  // Sets an option by name and marks it as set: the value's own error, or "no such flag -NAME".
  Error Set(std::string_view name, std::string_view text);

  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }

  // Every option, or only those set, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

 private:
  Error parse(const std::vector<std::string>& args, bool apply, std::vector<Assignment>* out,
              std::vector<std::string>* rest);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<Assignment> parsed_;
  std::vector<std::string> rest_;
};

}  // namespace qv::config

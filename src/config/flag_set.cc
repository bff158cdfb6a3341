/*
 * Parses command-line options against a set of registered options kept in a name-sorted map. A
 * single reader, readArgs, walks the arguments and passes each option and its text to a callback.
 * Parse's callback sets and records the value, while Scan's callback only checks it. Options must
 * be registered with Var before Parse or Scan can find them. Parse and Set mark options as given,
 * and IsSet and Visit read those marks.
 */
#include "config/flag_set.h"

#include "base/format.h"
#include "base/panic.h"

namespace qv::config {
namespace {

// Reads options from `args` for the option set `fs`; `take` receives each (flag, text) and returns the
// value's error. Stops at the first non-option, after "--", or at the first error.
template <class Take>
Error readArgs(const FlagSet& fs, const std::vector<std::string>& args, Take take,
               std::vector<std::string>* rest) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with "-" ends the options and stays among the
    // remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // The minuses are already stripped here, so "---x" leaves "-x" and "-=x" leaves "=x", and both
    // are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
    ++i;
    bool has_value = false;
    std::string value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const Flag* flag = fs.Lookup(name);
    if (flag == nullptr) return Errorf("flag provided but not defined: -%s", name);
    // A boolean option never takes the next argument: "-v false" sets v to true, and "false"
    // becomes the first remaining argument, which ends the options.
    if (flag->value->IsBoolFlag()) {
      if (!has_value) value = "true";
      if (Error err = take(*flag, value)) {
        if (has_value) return Errorf("invalid boolean value %q for -%s: %v", value, name, err);
        return Errorf("invalid boolean flag %s: %v", name, err);
      }
      continue;
    }
    // Other options take the next argument as it is, even when it starts with "-": "-n -5" gives n
    // the text "-5".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Errorf("flag needs an argument: -%s", name);
    if (Error err = take(*flag, value)) return Errorf("invalid value %q for flag -%s: %v", value, name, err);
  }
  if (rest != nullptr) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace

Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (formal_.find(name) != formal_.end()) ThrowPanic(Sprintf("flag redefined: %s", name));
  Flag flag{std::string(name), std::string(usage), std::move(value), {}};
  flag.def_value = flag.value->String();
  // The returned reference stays valid as more options are added, since inserting into a std::map
  // never moves existing elements.
  return formal_.emplace(flag.name, std::move(flag)).first->second;
}

Flag* FlagSet::Lookup(std::string_view name) {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only this call's assignments are kept; values and set marks from earlier calls remain.
  parsed_.clear();
  return readArgs(
      *this, args,
      [this](const Flag& flag, const std::string& text) -> Error {
        // A value that fails to set is neither marked nor recorded, and readArgs then stops with
        // that error.
        if (Error err = formal_.find(flag.name)->second.value->Set(text)) return err;
        actual_.insert(flag.name);
        parsed_.push_back({flag.name, text});
        return {};
      },
      &rest_);
}

Result<std::vector<Assignment>> FlagSet::Scan(const std::vector<std::string>& args) const {
  Result<std::vector<Assignment>> out;
  out.err = readArgs(
      *this, args,
      [&out](const Flag& flag, const std::string& text) -> Error {
        // Only Check runs, so no value changes; assignments read before an error stay in the
        // result.
        if (Error err = flag.value->Check(text)) return err;
        out.value.push_back({flag.name, text});
        return {};
      },
      nullptr);
  return out;
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Errorf("no such flag -%s", name);
  if (Error err = flag->value->Set(text)) return err;
  // Unlike Parse, this does not add to Parsed().
  actual_.emplace(name);
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    if (actual_.count(name) > 0) fn(flag);
  }
}

}  // namespace qv::config

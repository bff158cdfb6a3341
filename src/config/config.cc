/*
 * Fills a program's option set from the command line, the environment, JSON configuration files,
 * the parameter store and later the service, letting a value from a higher-ranked source stand.
 * Parse first runs collectPresets, a dry pass that decides which source each bundle option comes
 * from and stores that bundle's preset values in bundles_ under that source. It then applies each
 * source followed by its presets, recording the source of every value it sets in sources_. The
 * version and help options write to the output and leave through finish. Usage and the JSON usage
 * render the options from the same flag set, masking sensitive values.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/panic.h"
#include "config/config_file.h"
#include "config/parameter_store.h"
#include "config/ssm_client.h"

extern char** environ;  // NOLINT: the process environment

namespace qv::config {
namespace {

// Column where the usage texts and the current values start.
constexpr std::size_t kUsageColumn = 30;
constexpr std::size_t kCurrentNameWidth = 27;

// The process's own arguments after the program name.
std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the two-byte "é" counts
// as one column.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads by code points, not bytes, so non-ASCII names still line up; text already at or past the
// width is left unchanged.
void padTo(std::string& s, std::size_t width) {
  const std::size_t n = runeCount(s);
  if (n < width) s.append(width - n, ' ');
}

}  // namespace

std::string QuoteText(std::string_view s) { return Sprintf("%q", s); }

// Creates the option set on demand. The const overload cannot, so it panics instead.
FlagSet& Config::Flags() {
  if (!flags_) Init();
  return *flags_;
}

const FlagSet& Config::Flags() const {
  if (!flags_) ThrowPanic("config: option set used before Init");
  return *flags_;
}

// The built-in options are registered only when the set is first created, so a repeated call does
// not register them twice. help and h share one bool, so either name turns help on. Clearing
// bundles_ and sources_ on every call lets a later Parse start without the source records of an
// earlier one.
void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    Hide({"h", "build-version"});
    sensitive_.clear();
  }
  bundles_.clear();
  sources_.clear();
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (const std::string_view n : names) hidden_.emplace(n);
}

void Config::MarkSensitive(std::string_view name) { sensitive_.emplace(name); }

void Config::AllowFromService(std::initializer_list<std::string_view> names) {
  for (const std::string_view n : names) service_settable_.emplace(n);
}

std::string Config::SourceOf(std::string_view name) const {
  const auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

// An option that is already set is skipped, which is how a higher-ranked source keeps its value. A
// failing entry does not stop the others; only the last error is returned, and the source is
// recorded only for values that were set.
Error Config::applyEntries(const Entries& entries, std::string_view source) {
  Error last;
  for (const auto& [name, text] : entries) {
    if (flags_->IsSet(name)) continue;
    if (Error err = flags_->Set(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

// A source that selected no bundle has no presets, which is not an error.
Error Config::applyPresets(std::string_view source) {
  const auto it = bundles_.find(source);
  if (it == bundles_.end()) return {};
  return applyEntries(it->second, source);
}

// With prefix "QV", "QV_LOG_LEVEL=debug" becomes "log-level" -> "debug". The eq check keeps an '='
// that falls inside the prefix from matching.
Config::Entries Config::environEntries() const {
  Entries out;
  const std::string prefix = EnvPrefix + "_";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq < prefix.size() || kv.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::string name(kv.substr(prefix.size(), eq - prefix.size()));
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.emplace_back(std::move(name), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Visit adds the options that are already set, which no source here may claim. Because each
// source's values are marked as it is read, a lower source never overrides a higher one. claimed
// keeps each bundle's presets only from the first source that names it.
Error Config::collectPresets(const std::vector<std::string>& args, std::string_view cmd_source) {
  bundles_.clear();
  std::set<std::string, std::less<>> marks;
  flags_->Visit([&marks](const Flag& f) { marks.insert(f.name); });
  std::set<std::string, std::less<>> claimed;
  const auto note = [&](const Flag& flag, const std::string& text, std::string_view source) {
    const Bundle* bundle = flag.value->AsBundle();
    if (bundle == nullptr || !claimed.insert(flag.name).second) return;
    Entries& dst = bundles_[std::string(source)];
    for (auto& [name, value] : bundle->Settings(text)) dst.emplace_back(name, value);
  };

  const Result<std::vector<Assignment>> scan = flags_->Scan(args);
  if (scan.err) return scan.err;
  // Tracks the config-file value the command line or environment will give it, so this pass reads
  // the same files that readConfigFiles reads later.
  std::string files = ConfigFile;
  bool files_given = flags_->IsSet("config-file");
  for (const Assignment& a : scan.value) {
    marks.insert(a.name);
    note(*flags_->Lookup(a.name), a.text, cmd_source);
    if (a.name == "config-file") {
      files = a.text;
      files_given = true;
    }
  }
  for (const auto& [name, text] : environEntries()) {
    const Flag* flag = flags_->Lookup(name);
    // An environment value that is unknown or fails its check is skipped here, just as the real
    // pass leaves it alone.
    if (flag == nullptr || marks.count(name) > 0 || flag->value->Check(text)) continue;
    marks.insert(name);
    note(*flag, text, kSourceEnviron);
    if (name == "config-file") {
      files = text;
      files_given = true;
    }
  }
  for (const std::string& path : SplitCommaList(files)) {
    const ConfigFileResult file = ReadConfigFile(path, files_given);
    if (file.err) return file.err;
    for (const auto& [name, text] : file.entries) {
      const Flag* flag = flags_->Lookup(name);
      if (flag == nullptr || marks.count(name) > 0) continue;
      // Unlike an environment value, a bad file value stops Parse with an error that names the
      // file.
      if (Error err = flag->value->Check(text)) return FileValueError(path, name, text, err);
      marks.insert(name);
      note(*flag, text, kSourceCfgfile);
    }
  }
  return {};
}

Error Config::readConfigFiles() {
  // Only a list the user named must exist; the built-in default files are optional.
  const bool given = flags_->IsSet("config-file");
  for (const std::string& path : SplitCommaList(ConfigFile)) {
    const ConfigFileResult file = ReadConfigFile(path, given);
    if (file.err) return file.err;
    for (const auto& [name, text] : file.entries) {
      if (flags_->IsSet(name)) continue;
      if (flags_->Lookup(name) == nullptr) continue;
      if (Error err = flags_->Set(name, text)) return FileValueError(path, name, text, err);
      sources_[name] = std::string(kSourceCfgfile);
    }
  }
  // File presets come after every file entry, so they fill only options the files left unset.
  return applyPresets(kSourceCfgfile);
}

Error Config::readParameterStore() {
  Result<std::unique_ptr<SsmClient>> client = SsmClient::New();
  // The client's own error is replaced by a fixed message.
  if (client.err) return Error::New("Failed to create ssm client");
  const auto values = ReadParameterStore(*client.value, ParameterStorePrefix);
  if (values.err) return values.err;
  // Errors from individual parameters are dropped, as with environment values.
  applyEntries(values.value, kSourceAwsps);
  return {};
}

// With a test hook set, finish returns and Parse then returns normally. Otherwise C stdio is
// flushed by hand because _Exit skips atexit handlers and static destructors.
void Config::finish(int status) {
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  out.flush();
  if (exit_) {
    exit_(status);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

Error Config::Parse(const std::vector<std::vector<std::string>>& arg_lists) {
  Init();
  // An '=' in the prefix could never match, because the first '=' in an environment entry ends its
  // name.
  if (EnvPrefix.find('=') != std::string::npos)
    return Error::New("invalid character in environment prefix: '='");
  const std::vector<std::string> args = arg_lists.empty() ? processArgs() : arg_lists.front();
  const std::string_view cmd_source = arg_lists.empty() ? kSourceCmdline : kSourceArgs;

  if (Error err = collectPresets(args, cmd_source)) return err;
  // Command-line presets go in before the arguments are parsed, so options named explicitly on the
  // command line are set by the parse after them.
  if (Error err = applyPresets(cmd_source)) return err;
  if (Error err = flags_->Parse(args)) return err;
  // Only the last assignment of each option counts: "-log=a -log=" ends with empty text, which
  // drops the option's source rather than recording the command line.
  std::map<std::string, std::string> last_text;
  for (const Assignment& a : flags_->Parsed()) last_text[a.name] = a.text;
  for (const auto& [name, text] : last_text) {
    if (text.empty()) {
      sources_.erase(name);
    } else {
      sources_[name] = std::string(cmd_source);
    }
  }

  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  // The version options are handled before the environment, the files and the parameter store are
  // read, so none of those is consulted.
  if (version_) {
    out << Name << " version " << Version.String() << "\n";
    finish(0);
    return {};
  }
  if (build_version_) {
    out << BuildVersion << "\n";
    finish(0);
    return {};
  }

  applyEntries(environEntries(), kSourceEnviron);  // a bad or unknown variable leaves its option alone
  if (Error err = applyPresets(kSourceEnviron)) return err;

  if (Error err = readConfigFiles()) return err;

  if (!ParameterStorePrefix.empty()) {
    if (Error err = readParameterStore()) return err;
  }

  // Help is handled after every source has been applied, so the current values it shows are the
  // effective ones.
  if (help_json_) {
    UsageJSON(false, false);
    finish(0);
    return {};
  }
  if (help_) {
    Usage(false);
    finish(0);
    return {};
  }
  return {};
}

// Options are visited in set order. A bundle is set only when it has no selection yet and its
// value names one of its presets. Bundles come first, then plain values, then preset values, so a
// plain value given here outranks a preset value.
void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  if (!flags_) Init();
  Entries plain;
  Entries presets;
  std::vector<std::string> selected;
  flags_->VisitAll([&](const Flag& flag) {
    const auto it = values.find(flag.name);
    if (it == values.end()) return;
    const Bundle* bundle = flag.value->AsBundle();
    if (bundle == nullptr) {
      plain.emplace_back(flag.name, it->second);
      return;
    }
    if (!bundle->Selected().empty() || !bundle->Has(it->second)) return;
    selected.push_back(flag.name);
    for (auto& [name, value] : bundle->Settings(it->second)) presets.emplace_back(name, value);
  });
  for (const std::string& name : selected) {
    // Set returns an empty Error on success, and only then is the source recorded.
    if (!flags_->Set(name, values.at(name))) sources_[name] = std::string(source);
  }
  applyEntries(plain, source);
  applyEntries(presets, source);
}

// Value holds the unmasked text even for sensitive options; the Sensitive flag leaves the masking
// to the reader. It uses the const Flags, so it panics before Init.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  Flags().VisitAll([&](const Flag& flag) {
    out[flag.name] = CurrentOption{flag.value->String(), SourceOf(flag.name), IsSensitive(flag.name)};
  });
  return out;
}

void Config::Usage(bool show_hidden) {
  Init();
  std::string s = Name + " is " + Synopsis + "\n\n";
  const auto shown = [&](const Flag& f) { return show_hidden || !IsHidden(f.name); };
  flags_->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    // A sensitive default is masked like a sensitive current value.
    const bool mask = IsSensitive(f.name) && !f.def_value.empty();
    std::string left = "  -" + f.name + "=" + QuoteText(mask ? "<sensitive>" : f.def_value);
    // When the left part fits within 30 columns, padding puts the usage at column 31; for example,
    // a 17-column left part gets 13 spaces. A longer one puts the usage on the next line, indented
    // 30 spaces.
    if (left.size() < kUsageColumn + 1) {
      padTo(left, kUsageColumn);
    } else {
      left += "\n" + std::string(kUsageColumn, ' ');
    }
    s += left + " " + f.usage + "\n";
  });
  s += "\n  Flag                         Current value\n--------------------------------------------\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    std::string name = f.name;
    padTo(name, kCurrentNameWidth);
    // The current value is masked whenever the option is sensitive, even when it is empty, unlike
    // the default above.
    s += "  -" + name + " " + QuoteText(IsSensitive(f.name) ? "<sensitive>" : f.value->String()) + "\n";
  });
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  out << s;
}

void Config::writeUsageJSON(std::ostream& out, bool show_hidden, bool scopes, bool indent) const {
  // ordered_json keeps keys in insertion order. The replace handler turns invalid UTF-8 into
  // U+FFFD instead of throwing during dump.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  Flags().VisitAll([&](const Flag& f) {
    const bool hidden = IsHidden(f.name);
    if (hidden && !show_hidden) return;
    const bool mask = IsSensitive(f.name) && !f.def_value.empty();
    nlohmann::ordered_json entry;
    entry["name"] = f.name;
    entry["description"] = f.usage;
    entry["default"] = mask ? std::string("<sensitive>") : f.def_value;
    if (scopes) entry["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(entry));
  });
  doc["options"] = std::move(options);
  out << doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  // show_hidden also controls scopes, so the scope field appears only when hidden options are
  // listed.
  writeUsageJSON(out, show_hidden, show_hidden, indent);
  out << "\n";
}

// Has no trailing newline and, through the const Flags, requires Init to have run.
std::string Config::MarshalJSON() const {
  std::ostringstream out;
  writeUsageJSON(out, true, true, false);
  return out.str();
}

}  // namespace qv::config

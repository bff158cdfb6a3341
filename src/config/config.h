#pragma once
// The configuration record: a program's identity and its option set, filled from five sources.
//
// A program fills the identity fields, calls Init, registers its options (Add, or directly on Flags()),
// marks the hidden and sensitive ones and calls Parse. Parse fills every option that no source of higher
// rank has set, in this order of rank: the command line ("cmdline", or "args" for an argument list given
// to Parse), the presets selected there, the environment ("environ": PREFIX_NAME=VALUE, the name
// upper-cased with "-" written "_"), its presets, the JSON configuration files in list order ("cfgfile"),
// their presets, the parameter store ("awsps"), and the defaults. The agent later applies the service's
// values with SetMultipleWithSource("api", ...), which likewise fills only options left unset.
//
// The version options and the help options end the process inside Parse after writing their output.
//
// Threads: everything but CurrentConfig runs in the start-up task before any other task exists; after
// start-up the record is read-only and CurrentConfig may be called from any task.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/flag_set.h"
#include "config/kinds.h"
#include "config/value.h"

namespace qv::config {

// Source names.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// One option in the report of the effective configuration.
struct CurrentOption {
  std::string Value;   // current text form
  std::string Source;  // the source that set it, or empty
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

namespace detail {
// An enumeration set and shown through its underlying integer.
template <class E>
class EnumValue final : public Value {
 public:
  using U = std::underlying_type_t<E>;
  explicit EnumValue(E* target) : target_(target) {}
  Error Set(std::string_view text) override {
    U u{};
    if (Error err = IntegerValue<U>(&u).Set(text)) return err;
    *target_ = static_cast<E>(u);
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<U>(*target_)); }
  Error Check(std::string_view text) const override {
    U u{};
    return IntegerValue<U>(&u).Check(text);
  }

 private:
  E* target_;
};
template <class T>
inline constexpr bool kUnsupported = false;
}  // namespace detail

class Config {
 public:
  // Identity. Name is also the option set's name; the last three are bound to the built-in options
  // config-file and parameter-store-prefix (the latter two) when Init registers them.
  std::string Name;
  qv::config::Version Version;
  std::string Synopsis;
  std::string BuildVersion;
  std::string ConfigFile;            // comma-separated configuration file paths
  std::string EnvPrefix;             // prefix of the environment variables, without the "_"
  std::string ParameterStorePrefix;  // comma-separated parameter store path prefixes

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set with the built-in options on first use (config-file, parameter-store-prefix,
  // version, build-version, help, h, help-json; "h" and "build-version" hidden); every call starts new,
  // empty source and preset records.
  void Init();

  // Registers an option bound to `target`: bool, double, std::chrono::nanoseconds (a duration),
  // std::string, any integer type, an enumeration (through its underlying integer), or a Value the
  // program owns (StringSlice, StringChoose, Bundle, its own kinds). `target` must outlive the record.
  // Its current value is the default shown in the usage. Other types do not compile.
  template <class T>
  void Add(T* target, std::string_view name, std::string_view usage) {
    Flags().Var(makeValue(target), name, usage);
  }

  // The option set (created by Init on first use).
  FlagSet& Flags();
  const FlagSet& Flags() const;

  // Leaves these options out of the usage output unless hidden options are asked for. A name no option
  // bears is allowed.
  void Hide(std::initializer_list<std::string_view> names);
  bool IsHidden(std::string_view name) const { return hidden_.count(std::string(name)) > 0; }
  // Lets the service ("api" values) set these options; it may set no other. A name no option bears is
  // allowed.
  void AllowFromService(std::initializer_list<std::string_view> names);
  bool IsServiceSettable(std::string_view name) const {
    return service_settable_.count(std::string(name)) > 0;
  }
  // Masks the value in the usage output and marks it in the report.
  void MarkSensitive(std::string_view name);
  bool IsSensitive(std::string_view name) const { return sensitive_.count(std::string(name)) > 0; }

  // Fills every option from the sources. With no argument lists the process's own command line is read
  // (source "cmdline"); otherwise the first list is the command line (source "args").
  Error Parse(const std::vector<std::vector<std::string>>& arg_lists = {});

  // Applies option name -> text as `source`, filling only options no source has set; bundle options
  // select their preset first. Values that cannot be set are ignored.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // One entry per registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;
  // The source that set an option, or empty.
  std::string SourceOf(std::string_view name) const;

  // The usage text, and its JSON form (one line unless `indent`), written to the output.
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden, bool indent);
  // The JSON form with all options and their scopes, on one line.
  std::string MarshalJSON() const;

  // Where Usage, UsageJSON and the version options write (standard output by default), and how Parse
  // ends the process after them (flush and exit by default). For tests.
  void SetOutput(std::ostream* out) { out_ = out; }
  void SetExit(std::function<void(int)> exit_fn) { exit_ = std::move(exit_fn); }

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  template <class T>
  static std::unique_ptr<Value> makeValue(T* target) {
    if constexpr (std::is_base_of_v<Value, T>) {
      return std::make_unique<ValueRef>(target);
    } else if constexpr (std::is_same_v<T, bool>) {
      return std::make_unique<BoolValue>(target);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::make_unique<FloatValue>(target);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return std::make_unique<DurationValue>(target);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::make_unique<StringValue>(target);
    } else if constexpr (OptionInteger<T>) {
      return std::make_unique<IntegerValue<T>>(target);
    } else if constexpr (std::is_enum_v<T> && OptionInteger<std::underlying_type_t<T>>) {
      return std::make_unique<detail::EnumValue<T>>(target);
    } else {
      static_assert(detail::kUnsupported<T>, "variable type not supported for option");
    }
  }

  // Sets each entry whose option no earlier step has set, recording `source`; returns the last error.
  Error applyEntries(const Entries& entries, std::string_view source);
  Error applyPresets(std::string_view source);
  // The bundle pass: checks the command line and the files and collects the presets each source selects.
  Error collectPresets(const std::vector<std::string>& args, std::string_view cmd_source);
  Entries environEntries() const;
  Error readConfigFiles();
  Error readParameterStore();
  void finish(int status);
  void writeUsageJSON(std::ostream& out, bool show_hidden, bool scopes, bool indent) const;

  std::unique_ptr<FlagSet> flags_;
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> service_settable_;
  std::map<std::string, Entries, std::less<>> bundles_;  // source -> preset values
  std::map<std::string, std::string, std::less<>> sources_;

  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::ostream* out_ = nullptr;
  std::function<void(int)> exit_;
};

// The text of an option value quoted with backslash escapes, as the usage shows it.
std::string QuoteText(std::string_view s);

}  // namespace qv::config

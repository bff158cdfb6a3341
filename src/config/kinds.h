#pragma once
// Option kinds beyond the plain ones: lists, choices, bundles of presets and version texts.
//
// Each is a value object the program owns and registers with Config::Add; it must outlive the option
// set. Set during start-up by one task, read-only afterwards.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace qv::config {

// The pieces of a comma-separated text, empty pieces dropped (blanks stay part of the pieces).
std::vector<std::string> SplitCommaList(std::string_view text);

// A list of texts. Its text form joins the elements with ","; setting splits at every "," and drops
// empty pieces (blanks stay part of the pieces), and an empty result is the error "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}

  const std::vector<std::string>& Items() const { return items_; }

  Error Set(std::string_view text) override;
  std::string String() const override;
  Error Check(std::string_view text) const override;

 private:
  std::vector<std::string> items_;
};

// One choice among allowed texts; a text outside them is the error "value not allowed".
class StringChoose final : public Value {
 public:
  const std::string& Choice() const { return choice_; }
  const std::vector<std::string>& Options() const { return options_; }

  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  Error Check(std::string_view text) const override;

 private:
  friend StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
  std::vector<std::string> options_;
  std::string choice_;
};

// Allows `def` and `others`, starting at `def`.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);

// A named set of presets. Selecting a preset by name makes its settings ("name=value", or a bare name
// meaning "true") apply as a source one step below the source that selected it. An unknown name is the
// error "invalid bundle value " followed by the name.
class Bundle final : public Value {
 public:
  using Presets = std::map<std::string, std::vector<std::string>>;  // preset name -> settings

  Bundle() = default;
  explicit Bundle(Presets options) : options_(std::move(options)) {}

  const std::string& Selected() const { return selected_; }
  // The settings of the preset `name` as option name -> text, first setting of a name wins; empty for
  // an unknown preset.
  std::map<std::string, std::string> Settings(std::string_view name) const;
  bool Has(std::string_view name) const { return options_.find(std::string(name)) != options_.end(); }

  Error Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  Error Check(std::string_view text) const override;
  const Bundle* AsBundle() const override { return this; }

 private:
  Presets options_;
  std::string selected_;
};

// A version text; its text form is itself.
class Version final : public Value {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: a version is written as a text
  Version(const char* text) : text_(text) {}             // NOLINT

  Error Set(std::string_view text) override {
    text_.assign(text);
    return {};
  }
  std::string String() const override { return text_; }
  Error Check(std::string_view) const override { return {}; }

 private:
  std::string text_;
};

}  // namespace qv::config

/*
 * Implements the list, choice and preset option kinds and the comma splitter they share. Before
 * storing anything, each kind's Set applies the same test as its Check, so a rejected text leaves
 * the held value unchanged.
 */
#include "config/kinds.h"

#include <algorithm>

namespace qv::config {
namespace {

// Each error is built once, and the same object is returned on every call.
const Error& errEmptyList() {
  static const Error e = Error::New("empty list");
  return e;
}

const Error& errNotAllowed() {
  static const Error e = Error::New("value not allowed");
  return e;
}

}  // namespace

std::vector<std::string> SplitCommaList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= lets the piece after the last comma be read: "a,,b," gives {"a", "b"}, and "" gives
  // no pieces.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items = SplitCommaList(text);
  // An empty result leaves the current items unchanged.
  if (items.empty()) return errEmptyList();
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items_[i]);
  }
  return out;
}

Error StringSlice::Check(std::string_view text) const {
  return SplitCommaList(text).empty() ? errEmptyList() : Error{};
}

Error StringChoose::Set(std::string_view text) {
  if (Error err = Check(text)) return err;
  choice_.assign(text);
  return {};
}

Error StringChoose::Check(std::string_view text) const {
  return std::find(options_.begin(), options_.end(), text) == options_.end() ? errNotAllowed() : Error{};
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others) {
  StringChoose c;
  // The default is always the first allowed text; duplicates in `others` are kept.
  c.options_.push_back(def);
  c.options_.insert(c.options_.end(), others.begin(), others.end());
  c.choice_ = std::move(def);
  return c;
}

std::map<std::string, std::string> Bundle::Settings(std::string_view name) const {
  std::map<std::string, std::string> out;
  const auto it = options_.find(std::string(name));
  if (it == options_.end()) return out;
  for (const std::string& setting : it->second) {
    const std::size_t eq = setting.find('=');
    // A bare name maps to "true". Otherwise the text is split at its first "=", so "level=3=x"
    // gives level "3=x", and emplace keeps the first setting of a name.
    if (eq == std::string::npos) {
      out.emplace(setting, "true");
    } else {
      out.emplace(setting.substr(0, eq), setting.substr(eq + 1));
    }
  }
  return out;
}

Error Bundle::Set(std::string_view text) {
  if (Error err = Check(text)) return err;
  selected_.assign(text);
  return {};
}

Error Bundle::Check(std::string_view text) const {
  if (Has(text)) return {};
  return Error::New("invalid bundle value " + std::string(text));
}

}  // namespace qv::config

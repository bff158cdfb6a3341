#include "config/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/value.h"

namespace qv::config {
namespace {

using Json = nlohmann::ordered_json;

std::string valueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return FormatBool(v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every JSON number is read as a double first, whatever option it is meant for.
      return FormatFloat(v.get<double>());
    case Json::value_t::null:
      return "";
    case Json::value_t::array: {
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += valueText(v[i]);
      }
      return out;
    }
    default:
      return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// nlohmann's messages start with an internal id in brackets; the rest is what a user needs.
std::string decoderMessage(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg[0] == '[') {
    const std::size_t close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// A system error text in the lower-case form of the agent's other messages.
std::string reasonText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<FileEntries> DecodeConfigText(std::string_view text) {
  Result<FileEntries> out;
  Json doc;
  try {
    // Comments are allowed so that a shipped configuration file can explain each option in place.
    doc = Json::parse(text.begin(), text.end(), nullptr, true, /*ignore_comments=*/true);
  } catch (const Json::exception& e) {
    out.err = Error::New(decoderMessage(e));
    return out;
  }
  if (!doc.is_object()) {
    out.err = Error::New(std::string("cannot unmarshal ") + doc.type_name() + " into an object of options");
    return out;
  }
  for (const auto& [key, value] : doc.items()) out.value.emplace_back(key, valueText(value));
  return out;
}

ConfigFileResult ReadConfigFile(const std::string& path, bool must_open) {
  ConfigFileResult out;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) {
    if (must_open) {
      out.err = Error::New("open " + path + ": " + reasonText(errno));
    } else {
      out.skipped = true;
    }
    return out;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    content.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    out.skipped = true;
    return out;
  }
  Result<FileEntries> decoded = DecodeConfigText(content);
  out.entries = std::move(decoded.value);
  if (decoded.err) out.err = Error::New(path + ": " + decoded.err.Message());
  return out;
}

Error FileValueError(const std::string& path, std::string_view name, std::string_view text,
                     const Error& reason) {
  return Errorf("%s: invalid value %q for %s: %v", path, text, name, reason);
}

}  // namespace qv::config

/*
 * Reduces a JSON value to its shape by recursion, where keep carries what the parent key allows of
 * a value: "string" kept, "hash" of it, "strings" for array elements, or "script" for the keys
 * inside a script object.
 */
#include "support/json_shape.h"

#include <cstdint>
#include <cstdio>

namespace qv::testing {

std::string JsonShape(const nlohmann::ordered_json& j, std::size_t depth, const std::string& keep) {
  using Json = nlohmann::ordered_json;
  if (j.is_string() && (keep == "string" || keep == "hash")) {
    const std::string v = j;
    if (keep == "hash") {
      // 32-bit FNV-1a with its standard offset basis and prime, over the bytes taken as unsigned.
      std::uint32_t h = 2166136261u;
      for (char c : v) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", h);
      return "\"#" + std::string(hex) + "\"";
    }
    // A kept string longer than 128 bytes still shows as ?.
    return v.size() > 128 ? "?" : Json(v).dump();
  }
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out += ",";
      first = false;
      std::string k;
      if (keep == "script") {
        k = key == "source" || key == "inline" ? "hash" : key == "id" ? "string" : "";
      } else if (key == "field" || key == "path" || (key == "id" && depth == 0)) {
        k = "string";
      } else if (key == "fields") {
        k = "strings";
      } else if (key == "script") {
        k = "script";
      }
      out += Json(key).dump() + ":" +
             JsonShape(value, depth + 1, k == "script" && value.is_string() ? "hash" : k);
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    std::string prev;
    bool first = true;
    for (const Json& e : j) {
      const std::string s = JsonShape(e, depth + 1, keep == "strings" ? "string" : "");
      // Only equal neighbours collapse: [1, 2, {}, 3] gives [?,{},?].
      if (!first && s == prev) continue;
      if (!first) out += ",";
      first = false;
      prev = s;
      out += s;
    }
    return out + "]";
  }
  // Numbers, booleans, null and unkept strings all become ?.
  return "?";
}

}  // namespace qv::testing

/*
 * Converts the binding option between text and a Bindings value: String writes the comma-joined
 * bind strings, wrapped as "<ns>@(<list>)" when a name space is set, and ParseBindings reads that
 * form back, item by item.
 */
#include "tcp/bindings.h"

#include <algorithm>

#include "tcp/text_fields.h"

namespace qv::tcp {

std::string Bindings::GetBinds() const { return Join(bind, ","); }

std::string Bindings::String() const {
  if (ns.empty()) return GetBinds();
  return ns + "@(" + GetBinds() + ")";
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind.begin(), bind.end(),
                     [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const Resolver& resolver) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto pieces = Split(text, "@(");
    // For "ns@(a,b)" the pieces are "ns" and "a,b)". A text with "@" but not exactly one "@(", an
    // empty name, or "ns@()" is rejected.
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].size() < 2 || pieces[1].back() != ')') {
      return std::nullopt;
    }
    out.ns = std::string(pieces[0]);
    list = pieces[1].substr(0, pieces[1].size() - 1);
  }
  for (std::string_view item : Split(list, ",")) {
    if (resolve) {
      std::vector<std::string> binds = GetOrResolveBindStr(item, resolver);
      if (binds.empty()) return std::nullopt;
      out.bind.insert(out.bind.end(), binds.begin(), binds.end());
    } else {
      std::string b = GetBindStr(item);
      if (b.empty()) return std::nullopt;
      out.bind.push_back(std::move(b));
    }
  }
  // Sorting makes the resolved list independent of the order of the items and of their addresses.
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

}  // namespace qv::tcp

#pragma once
// Bindings: the parsed `binding` option, a list of bind strings with the optional container name
// space they live in ("HN=4f1c2a3b5d6e@(172.17.0.2:9200)"). A plain value; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tcp/bind_string.h"

namespace qv::tcp {

struct Bindings {
  std::vector<std::string> bind;  // canonical bind strings
  std::string ns;                 // empty: the host's own network name space; else a container name

  // The bind strings joined with ","; with a name space: "<ns>@(<list>)".
  std::string String() const;
  std::string GetBinds() const;  // the bind strings joined with ","
  const std::vector<std::string>& GetRawBinds() const { return bind; }
  const std::string& GetNamespace() const { return ns; }
  // True when any bind string is IPv6 (begins with "[").
  bool RequiresIPv6() const;

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

// "list" or "<ns>@(<list>)", the list comma-separated. Each item gives bind strings: with `resolve`,
// the literal endpoint or every address of the named host (GetOrResolveBindStr), the result then
// sorted by text; without, the literal endpoint only, in order. Duplicates are kept. Nothing when
// an item gives nothing, the name space form is malformed, or the result is empty.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const Resolver& resolver = SystemResolve);

}  // namespace qv::tcp

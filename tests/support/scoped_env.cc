/*
 * Sets and unsets environment variables for a scope, saving each prior value, present or absent,
 * before each change and restoring them all when destroyed.
 */
#include "support/scoped_env.h"

#include <stdlib.h>
#include <unistd.h>

namespace qv::testing {

ScopedEnv::~ScopedEnv() {
  // Walking back restores a name changed twice to its oldest saved value: after Set("A","1") and
  // Set("A","2"), A is set to 1, then to its value before the scope.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::UnsetPrefix(const std::string& prefix) {
  // Names are gathered first because unsetenv changes environ while it is being walked.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // An empty prefix matches every variable.
    if (kv.rfind(prefix, 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) Unset(n);
}

void ScopedEnv::NoProxies() {
  for (const char* p : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "SOCKS_SERVER", "NO_PROXY", "no_proxy"}) {
    Unset(p);
  }
}

void ScopedEnv::save(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  // An absent variable is saved as nullopt, so the destructor unsets it.
  saved_.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
}

}  // namespace qv::testing

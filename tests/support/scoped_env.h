#pragma once
// Environment variables set or removed for the life of an object.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

// Sets or removes environment variables for the life of the object, then restores them in reverse
// order. Not for tests that run threads reading the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Removes every variable whose name starts with `prefix`.
  void UnsetPrefix(const std::string& prefix);
  // Removes every proxy variable.
  void NoProxies();

 private:
  void save(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qv::testing

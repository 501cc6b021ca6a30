#pragma once

// Environment variables of this process set for one scope.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::testing {

// Sets or unsets environment variables and restores their earlier values, last change first,
// when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value` at once.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Sets `name` to `value`, or unsets it for none.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qb::testing

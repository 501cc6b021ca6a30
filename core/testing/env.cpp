/*
 * Saves each variable's value before changing it, then replays the saved values on destruction.
 */
#include "core/testing/env.h"

#include <stdlib.h>

namespace qb::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Backwards, so a name set twice ends with its oldest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  // Copied before `put`, since changing the environment can invalidate the pointer; an unset name
  // is saved as none.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put(name, value);
}

}  // namespace qb::testing

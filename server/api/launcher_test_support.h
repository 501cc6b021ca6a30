#pragma once

// A stored model profile for the launcher and launch plan tests: one custom provider serving the
// Anthropic kind, with an API key.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/profiles/profile.h"
#include "core/profiles/profile_files.h"

namespace qb::server::api::testing {

inline profiles::ProfileDef anthropic_profile(std::string id, std::string label,
                                              std::string api_key) {
  profiles::ProfileDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.provider = "custom";
  p.auth_mode = profiles::AuthMode::ApiKey;
  p.credentials["api_key"] = std::move(api_key);
  p.api_configs["anthropic"].enabled = true;
  p.api_configs["anthropic"].base_url = "https://api.example.test";
  p.api_configs["anthropic"].model = "claude-x";
  return p;
}

// Writes the profile's file in the data directory's profiles folder.
inline void store_profile(const profiles::ProfileDef& p) {
  ASSERT_TRUE(
      profiles::write_profile_file(profiles::profile_path(p.id), p.to_pretty_json()).has_value());
}

}  // namespace qb::server::api::testing

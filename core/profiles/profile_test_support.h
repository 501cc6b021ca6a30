#pragma once

// A stored model profile for the launcher preference and launch plan tests: one custom provider
// serving the Anthropic kind, with an API key.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/profiles/profile.h"
#include "core/profiles/profile_files.h"

namespace qb::profiles::testing {

inline ProfileDef anthropic_profile(std::string id, std::string label, std::string api_key) {
  ProfileDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.provider = "custom";
  p.auth_mode = AuthMode::ApiKey;
  p.credentials["api_key"] = std::move(api_key);
  p.api_configs["anthropic"].enabled = true;
  p.api_configs["anthropic"].base_url = "https://api.example.test";
  p.api_configs["anthropic"].model = "claude-x";
  return p;
}

// Writes the profile's file in the data directory's profiles folder.
inline void store_profile(const ProfileDef& p) {
  ASSERT_TRUE(write_profile_file(profile_path(p.id), p.to_pretty_json()).has_value());
}

}  // namespace qb::profiles::testing

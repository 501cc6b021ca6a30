#pragma once

// plugin.json: the manifest at the top of every installed plugin's directory. The program only
// reads manifests; of their records only the capability record is ever written out (inside the
// plugin summaries).
//
// Reading is strict: one JSON object, keys compared exactly, a repeated known key is an error
// ("kind" and its alternative spelling "type" count as one key), a value of the wrong type is an
// error, unknown keys are skipped whatever their value. Texts are kept exactly as written.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::plugins {

enum class TopicScope { Chat, Topic };

struct PluginAuthCapabilities {
  std::vector<std::string> methods;  // sign-in methods in the plugin's order of preference

  bool operator==(const PluginAuthCapabilities&) const = default;
};

struct PluginCapabilities {
  bool interactive_cards = false;
  bool streaming = false;
  bool reactions = false;
  bool edit_message = false;
  bool media = false;
  std::optional<PluginAuthCapabilities> auth;
  TopicScope topic_scope = TopicScope::Topic;

  bool operator==(const PluginCapabilities&) const = default;
};

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string kind;  // "channel", "search", ...
  std::string runtime;
  std::string entry;  // relative to the plugin directory
  std::optional<std::string> build;
  std::optional<std::string> min_host_version;
  std::optional<json::Json> config_schema;  // member order as in the file
  PluginCapabilities capabilities;
};

// Reads the whole text of a plugin.json. The error names the fault and ends with
// " at line L column C".
std::expected<PluginManifest, std::string> parse_manifest(std::string_view text);

// The capability record in its written form: every key present, in a fixed order.
json::Json capabilities_to_json(const PluginCapabilities& caps);

}  // namespace qb::plugins

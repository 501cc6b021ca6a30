#pragma once

// settings.json read as the raw document, as its revision, and as the typed `Settings` record
// served from a process-wide cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace qb::config {

enum class TunnelProvider { none, localtunnel, ngrok, cloudflare, tailscale };

struct NgrokSettings {
  std::optional<std::string> auth_token;  // secret: never logged
  std::optional<std::string> domain;
  bool operator==(const NgrokSettings&) const = default;
};

struct CloudflareSettings {
  std::optional<std::string> tunnel_token;  // secret: never logged
  std::optional<std::string> hostname;
  bool operator==(const CloudflareSettings&) const = default;
};

struct Retry429Settings {
  bool enabled = true;
  std::optional<std::uint64_t> max_retries = 10;  // absent: no limit
  std::uint64_t delay_seconds = 10;               // never 0
  bool operator==(const Retry429Settings&) const = default;
};

struct ApiBridgeSettings {
  Retry429Settings retry_429;
  bool replace_provider_web_search = false;
  bool operator==(const ApiBridgeSettings&) const = default;
};

struct LocalAgentApiSettings {
  bool enabled = false;
  std::set<std::string> agents;
  bool operator==(const LocalAgentApiSettings&) const = default;
};

struct SearchSourceSettings {
  std::optional<std::string> api_key;  // secret: never logged
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  bool enabled = false;
  bool operator==(const SearchSourceSettings&) const = default;
};

struct SearchToolSettings {
  std::optional<std::filesystem::path> stdio_path;
  std::optional<std::uint64_t> max_results;
  std::optional<std::string> search_context_size;  // "low", "medium" or "high"
  std::map<std::string, SearchSourceSettings> sources;
  bool operator==(const SearchToolSettings&) const = default;
};

struct ImageInputSettings {
  bool enabled = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> api_type;
  std::optional<std::string> model;
  bool operator==(const ImageInputSettings&) const = default;
};

struct ServiceSideSettings {
  ImageInputSettings image_input;
  bool operator==(const ServiceSideSettings&) const = default;
};

struct RemoteChannelSettings {
  std::optional<std::string> agent_id;  // a catalog agent id
  std::optional<std::string> profile_id;
  bool operator==(const RemoteChannelSettings&) const = default;
};

struct ProxySettings {
  std::optional<std::string> http_proxy;
  std::optional<std::string> no_proxy;
  bool enabled = false;
  bool operator==(const ProxySettings&) const = default;
};

// The ports of the two preview listeners ("preview": {"pages_port", "proxy_port"}); absent: the
// daemon's port + 1 and + 2. 0 picks a free port.
struct PreviewListenerSettings {
  std::optional<std::uint16_t> pages_port;
  std::optional<std::uint16_t> proxy_port;
  bool operator==(const PreviewListenerSettings&) const = default;
};

// The typed, immutable view of settings.json. Built leniently: a missing, null or wrongly typed
// key gives that field's default; nothing in the document makes the record fail.
struct Settings {
  TunnelProvider tunnel_provider = TunnelProvider::none;
  NgrokSettings ngrok;
  CloudflareSettings cloudflare;
  bool toolchain_mode = false;  // true: the managed toolchain
  bool portable_toolchain = false;
  json::Json channels = json::Json::object();
  std::filesystem::path default_workspace;
  std::vector<std::filesystem::path> workspaces;
  bool tmux_detach_others = true;
  std::string default_agent = "claude";
  std::vector<std::string> enabled_agents;
  ApiBridgeSettings api_bridge;
  LocalAgentApiSettings local_agent_api;
  SearchToolSettings search_tool;
  ServiceSideSettings service_side;
  std::map<std::string, RemoteChannelSettings> remote_channels;
  ProxySettings proxy;
  PreviewListenerSettings preview;
  // Whether pages of the web UI's development server (http://localhost:5181) may call the server
  // ("ui_dev_origin": true); off unless set.
  bool ui_dev_origin = false;

  // Reads every key of `document`; a document that is not an object gives defaults().
  static Settings from_value(const json::Json& document);
  // Every field at its default; equals from_value of an empty object.
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

// A settings document with its revision: the SHA-256 of its compact JSON text, 64 lower-case
// hexadecimal digits.
struct SettingsSnapshot {
  json::Json settings;
  std::string revision;
};

// The default workspace and the listed workspaces of a document.
struct WorkspaceSettings {
  std::filesystem::path default_workspace;
  std::vector<std::filesystem::path> workspaces;
};

// The text of the settings file at `path`: the default settings text when the file does not
// exist, else its content, or "read <path>: <OS error text>" (also for content that is not
// UTF-8). The shared first step of every reader and of the settings update.
std::expected<std::string, std::string> read_settings_text(const std::filesystem::path& path);

// Parses `text` strictly as one JSON document, refusing nesting from json::kMaxDepth levels on
// (json::parse); the error is the JSON reader's message.
std::expected<json::Json, std::string> parse_settings_text(const std::string& text);

// settings.json as a JSON document of any type (a missing file gives the default document).
std::expected<json::Json, std::string> read_settings_value();

// read_settings_value, or an empty object when it fails.
json::Json read_settings_value_or_empty();

std::expected<SettingsSnapshot, std::string> settings_snapshot(const json::Json& document);

std::expected<SettingsSnapshot, std::string> read_settings_snapshot();

WorkspaceSettings workspace_settings(const json::Json& document);

// The file at `path` read as Settings; any failure (a missing file included) gives defaults().
Settings read_settings_file(const std::filesystem::path& path);

// The shared current Settings from the cache, filling it when empty (after the data directory
// set-up). Never fails.
std::shared_ptr<const Settings> load_settings();

// Runs the set-up, reads the file and replaces the cached value with it.
std::shared_ptr<const Settings> reload_settings();

// Empties the cache; values handed out earlier stay valid.
void clear_settings_cache();

// The default workspace, then the built-in workspace, then the listed workspaces, leaving out
// every path that is component-equal to one already taken. No file-system access.
std::vector<std::filesystem::path> workspace_roots(const Settings& settings);

}  // namespace qb::config

/*
 * Turns the settings document into a typed record and keeps the current record in a process-wide
 * cache. Text is read, checked as UTF-8 and parsed; Settings::from_value then reads field by
 * field, so a missing or mistyped value falls back to that field's default. read_settings_value
 * and the snapshot functions report errors, while read_settings_file, which fills the cache,
 * answers a failure with defaults. Readers share an immutable record through a shared_ptr, so a
 * reload swaps the slot without changing what they hold.
 */
#include "core/config/settings.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/platform/error.h"
#include "core/resources/agents.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::config {
namespace {

using json::Json;

// ---- lenient key readers --------------------------------------------------------------------

const Json* member(const Json* parent, std::string_view key) {
  // A null parent gives null, so lookups can be chained through missing sections without a check
  // at each level.
  return parent == nullptr ? nullptr : json::find_member(*parent, key);
}

// The member when it is an object, else null (a parent that is not an object counts as missing).
const Json* object_member(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<bool> bool_member(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  // Nothing is converted: 1 or "true" counts as absent, and the caller's default applies.
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const std::string* string_member(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  // The pointer leads into the document and is valid only while that document lives unchanged.
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A string that is not empty, exactly as written.
std::optional<std::string> non_empty_member(const Json* parent, std::string_view key) {
  const std::string* text = string_member(parent, key);
  // Nothing is trimmed, so a token made of spaces counts as a value, whereas non_blank would drop
  // it.
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// A string that is not empty once trimmed, in its trimmed form.
std::optional<std::string> non_blank(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return text::non_blank(value.get_ref<const std::string&>());
}

std::optional<std::string> non_blank_member(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  return value == nullptr ? std::nullopt : non_blank(*value);
}

// A non-negative integer. Documents parsed from text hold these as unsigned; a document built in
// code may hold a signed integer that is not negative, which counts too.
std::optional<std::uint64_t> unsigned_value(const Json& value) {
  // Floating-point numbers fail both tests: 3 is accepted, -1 and 3.0 are not.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  return value == nullptr ? std::nullopt : unsigned_value(*value);
}

// ---- the rules that need more than one line -------------------------------------------------

TunnelProvider read_tunnel_provider(const Json* tunnel) {
  const std::string* text = string_member(tunnel, "provider");
  if (text == nullptr) return TunnelProvider::none;
  const std::string name = text::lower_for_ascii_match(text::trim_unicode_whitespace(*text));
  if (name == "localtunnel") return TunnelProvider::localtunnel;
  if (name == "ngrok") return TunnelProvider::ngrok;
  if (name == "cloudflare") return TunnelProvider::cloudflare;
  if (name == "tailscale") return TunnelProvider::tailscale;
  return TunnelProvider::none;
}

bool managed_toolchain(const Json* startkit) {
  const std::string* text = string_member(startkit, "toolchain_mode");
  if (text == nullptr) return false;
  const std::string mode = text::ascii_lower(text::trim_unicode_whitespace(*text));
  return mode == "managed" || mode == "quillbay" || mode == "quillbay_managed";
}

// The user's order comes first, with each known element replaced by its catalog id and unknown
// ones dropped; built-in agents not listed follow in catalog order. So an empty array gives just
// the built-in agents, while a missing key or a value that is not an array enables the whole
// catalog.
std::vector<std::string> read_enabled_agents(const Json* value) {
  std::vector<std::string> ids;
  const auto catalog = resources::agent_defs();
  if (value != nullptr && value->is_array()) {
    for (const Json& element : *value) {
      if (!element.is_string()) continue;
      if (const resources::AgentDef* agent =
              resources::find_agent_def(element.get_ref<const std::string&>())) {
        ids.push_back(agent->id);
      }
    }
  } else {
    for (const auto& agent : catalog) ids.push_back(agent.id);
  }
  for (const auto& agent : catalog) {
    if (agent.built_in && std::find(ids.begin(), ids.end(), agent.id) == ids.end()) {
      ids.push_back(agent.id);
    }
  }
  return ids;
}

Retry429Settings retry_429(const Json* retry) {
  Retry429Settings out;
  out.enabled = bool_member(retry, "enabled").value_or(true);
  // Three outcomes: null clears the limit, a non-negative integer sets it, and anything else, such
  // as -1 or "5", keeps the value the record starts with.
  if (const Json* max = member(retry, "max_retries")) {
    if (max->is_null()) {
      out.max_retries.reset();
    } else if (auto n = unsigned_value(*max)) {
      out.max_retries = *n;
    }
  }
  // A delay of 0 is raised to 1, so a configured value cannot remove the delay.
  if (auto delay = unsigned_member(retry, "delay_seconds"))
    out.delay_seconds = *delay == 0 ? 1 : *delay;
  return out;
}

// Ids are trimmed but not looked up in the catalog, unlike those of read_enabled_agents. The set
// folds duplicates: [" a ", "a", 3] gives one entry.
std::set<std::string> local_agents(const Json* value) {
  std::set<std::string> agents;
  if (value == nullptr || !value->is_array()) return agents;
  for (const Json& element : *value) {
    if (auto id = non_blank(element)) agents.insert(std::move(*id));
  }
  return agents;
}

std::optional<std::string> context_size(const Json* search) {
  const std::string* text = string_member(search, "search_context_size");
  if (text == nullptr) return std::nullopt;
  std::string size = text::ascii_lower(text::trim_unicode_whitespace(*text));
  if (size == "low" || size == "medium" || size == "high") return size;
  return std::nullopt;
}

std::map<std::string, SearchSourceSettings> search_sources(const Json* sources) {
  std::map<std::string, SearchSourceSettings> out;
  if (sources == nullptr) return out;
  for (const auto& [key, value] : sources->items()) {
    // Keys that differ only in case or padding meet here, and the later one replaces the whole
    // earlier record: "A" and " a " both become "a".
    const std::string name = text::ascii_lower(text::trim_unicode_whitespace(key));
    if (name.empty() || !value.is_object()) continue;
    SearchSourceSettings source;
    source.api_key = non_blank_member(&value, "api_key");
    source.api_key_env = non_blank_member(&value, "api_key_env");
    source.base_url = non_blank_member(&value, "base_url");
    // Without an explicit flag a source is on when api_key or api_key_env has a value, so base_url
    // alone leaves it off. Both fields must be read before this line.
    source.enabled = bool_member(&value, "enabled")
                         .value_or(source.api_key.has_value() || source.api_key_env.has_value());
    out[name] = std::move(source);
  }
  return out;
}

std::map<std::string, RemoteChannelSettings> read_remote_channels(const Json* channels) {
  std::map<std::string, RemoteChannelSettings> out;
  if (channels == nullptr) return out;
  for (const auto& [key, value] : channels->items()) {
    const std::string name(text::trim_unicode_whitespace(key));
    if (name.empty() || !value.is_object()) continue;
    RemoteChannelSettings channel;
    if (auto agent = non_blank_member(&value, "agent_id")) {
      // An agent the catalog does not know is not stored, but the channel itself is kept.
      if (const resources::AgentDef* def = resources::find_agent_def(*agent))
        channel.agent_id = def->id;
    }
    channel.profile_id = non_blank_member(&value, "profile_id");
    out[name] = std::move(channel);
  }
  return out;
}

std::optional<std::filesystem::path> expanded_path(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto text = non_blank(*value);
  if (!text) return std::nullopt;
  std::filesystem::path path = expand_tilde(*text);
  // This happens for "~" when no home directory is known.
  if (path.empty()) return std::nullopt;
  return path;
}

// ---- the cache ------------------------------------------------------------------------------

// One slot per process, guarded by a reader/writer lock. Function-local so that it is ready
// whenever the first reader arrives.
struct Cache {
  util::SharedMutex mutex;
  // Null until the first load and again after clear_settings_cache. The record is const, so
  // readers can use it without the lock.
  std::shared_ptr<const Settings> slot GUARDED_BY(mutex);
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

Settings Settings::from_value(const Json& document) {
  Settings s;
  // A document that is not an object leaves root null, and through the chained lookups the fields
  // then fall back to their defaults.
  const Json* root = document.is_object() ? &document : nullptr;

  const Json* tunnel = object_member(root, "tunnel");
  s.tunnel_provider = read_tunnel_provider(tunnel);
  const Json* ngrok = object_member(tunnel, "ngrok");
  s.ngrok.auth_token = non_empty_member(ngrok, "auth_token");
  s.ngrok.domain = non_blank_member(ngrok, "domain");
  const Json* cloudflare = object_member(tunnel, "cloudflare");
  s.cloudflare.tunnel_token = non_empty_member(cloudflare, "tunnel_token");
  s.cloudflare.hostname = non_blank_member(cloudflare, "hostname");

  const Json* startkit = object_member(root, "startkit");
  s.toolchain_mode = managed_toolchain(startkit);
  s.portable_toolchain = bool_member(startkit, "portable_toolchain").value_or(false);

  if (const Json* channels = member(root, "channels")) s.channels = *channels;

  WorkspaceSettings ws = workspace_settings(document);
  s.default_workspace = std::move(ws.default_workspace);
  s.workspaces = std::move(ws.workspaces);

  s.tmux_detach_others = bool_member(object_member(root, "tmux"), "detach_others").value_or(true);
  s.ui_dev_origin = bool_member(root, "ui_dev_origin").value_or(false);
  if (auto agent = non_blank_member(root, "default_agent")) s.default_agent = std::move(*agent);
  s.enabled_agents = read_enabled_agents(member(root, "enabled_agents"));

  const Json* bridge = object_member(root, "api_bridge");
  s.api_bridge.retry_429 = retry_429(object_member(bridge, "retry_429"));
  s.api_bridge.replace_provider_web_search =
      bool_member(bridge, "replace_provider_web_search").value_or(false);

  const Json* local_api = object_member(root, "local_agent_api");
  s.local_agent_api.enabled = bool_member(local_api, "enabled").value_or(false);
  s.local_agent_api.agents = local_agents(member(local_api, "agents"));

  const Json* search = object_member(root, "search_tool");
  s.search_tool.stdio_path = expanded_path(member(search, "stdio_path"));
  s.search_tool.max_results = unsigned_member(search, "max_results");
  s.search_tool.search_context_size = context_size(search);
  s.search_tool.sources = search_sources(object_member(search, "sources"));

  const Json* image = object_member(object_member(root, "service_side"), "image_input");
  s.service_side.image_input.enabled = bool_member(image, "enabled").value_or(false);
  s.service_side.image_input.profile_id = non_blank_member(image, "profile_id");
  s.service_side.image_input.api_type = non_blank_member(image, "api_type");
  s.service_side.image_input.model = non_blank_member(image, "model");

  s.remote_channels =
      read_remote_channels(object_member(object_member(root, "remote"), "channels"));

  const Json* proxy = object_member(root, "proxy");
  s.proxy.http_proxy = non_blank_member(proxy, "http_proxy");
  s.proxy.no_proxy = non_blank_member(proxy, "no_proxy");
  // Must follow the http_proxy line: a proxy value turns the proxy on unless enabled says
  // otherwise.
  s.proxy.enabled = bool_member(proxy, "enabled").value_or(s.proxy.http_proxy.has_value());

  const Json* preview = object_member(root, "preview");
  for (auto [key, field] : {std::pair{"pages_port", &s.preview.pages_port},
                            std::pair{"proxy_port", &s.preview.proxy_port}}) {
    const auto port = unsigned_member(preview, key);
    // Without the range check the cast would cut 65536 to 0. A port that is too large leaves the
    // field at its initial value.
    if (port && *port <= 65535) *field = static_cast<std::uint16_t>(*port);
  }
  return s;
}

Settings Settings::defaults() {
  // Running an empty document through from_value keeps the defaults in one place. The result is
  // not constant: it depends on the agent catalog and, through workspaces_dir, on the environment.
  return from_value(Json::object());
}

WorkspaceSettings workspace_settings(const Json& document) {
  WorkspaceSettings out;
  const Json* root = document.is_object() ? &document : nullptr;
  if (const std::string* text = string_member(root, "default_workspace")) {
    out.default_workspace = expand_tilde(text::trim_unicode_whitespace(*text));
  }
  // Covers a missing key, blank text and "~" without a home. It must be settled before the loop,
  // which compares against it.
  if (out.default_workspace.empty()) out.default_workspace = workspaces_dir();
  if (const Json* list = member(root, "workspaces"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_string()) continue;
      std::filesystem::path path =
          expand_tilde(text::trim_unicode_whitespace(element.get_ref<const std::string&>()));
      // The comparison does not follow links, so a link to the default folder stays in the list.
      // Duplicates among the listed folders stay too; workspace_roots removes them.
      if (path.empty() || components_equal(path, out.default_workspace)) continue;
      out.workspaces.push_back(std::move(path));
    }
  }
  return out;
}

// The default comes first, then the built-in folder, then the listed ones, and the first spelling
// of a folder wins. With default /w and the list /srv/a, /srv/a/ the result is /w, the built-in
// folder and /srv/a.
std::vector<std::filesystem::path> workspace_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots{settings.default_workspace};
  auto add = [&roots](const std::filesystem::path& path) {
    for (const auto& root : roots) {
      if (components_equal(root, path)) return;
    }
    roots.push_back(path);
  };
  add(workspaces_dir());
  for (const auto& path : settings.workspaces) add(path);
  return roots;
}

// ---- reading the file -----------------------------------------------------------------------

std::expected<std::string, std::string> read_settings_text(const std::filesystem::path& path) {
  auto failure = [&path](const std::string& cause) {
    return std::unexpected("read " + text::path_display(path) + ": " + cause);
  };
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // A missing file is an ordinary state and reads as the default document; other causes, such as
    // denied permission, are reported.
    if (bytes.error().cause == std::errc::no_such_file_or_directory)
      return std::string(kDefaultSettingsText);
    return failure(platform::os_error_text(bytes.error().cause));
  }
  if (!text::is_valid_utf8(*bytes)) return failure("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::expected<Json, std::string> parse_settings_text(const std::string& text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error().message());
  return std::move(*document);
}

std::expected<Json, std::string> read_settings_value() {
  auto text = read_settings_text(settings_path());
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_settings_text(*text);
}

Json read_settings_value_or_empty() {
  // An unreadable or malformed file becomes an empty object here, so a caller that must tell the
  // two apart needs read_settings_value.
  return read_settings_value().value_or(Json::object());
}

std::expected<SettingsSnapshot, std::string> settings_snapshot(const Json& document) {
  std::string compact;
  try {
    // The digest covers the compact text, not the bytes of the file, so a change of spacing alone
    // leaves it the same.
    compact = json::to_compact(document);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(compact.data(), compact.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 digest failed"));
  }
  return SettingsSnapshot{document, hex_lower(digest, length)};
}

std::expected<SettingsSnapshot, std::string> read_settings_snapshot() {
  auto document = read_settings_value();
  if (!document) return std::unexpected(std::move(document.error()));
  return settings_snapshot(*document);
}

Settings read_settings_file(const std::filesystem::path& path) {
  auto text = read_settings_text(path);
  // A missing file gives defaults directly; the default text would give the same record.
  if (!text) return Settings::defaults();
  auto document = parse_settings_text(*text);
  if (!document) return Settings::defaults();
  return Settings::from_value(*document);
}

// ---- the cache ------------------------------------------------------------------------------

std::shared_ptr<const Settings> load_settings() {
  Cache& c = cache();
  {
    util::ReaderLock lock(c.mutex);
    if (c.slot) return c.slot;
  }
  // The set-up runs outside the cache lock: it takes the settings file lock.
  ensure_data_dirs();
  const std::filesystem::path path = settings_path();
  {
    // Another thread may have filled the slot during the set-up; this check then spares the
    // exclusive lock.
    util::ReaderLock lock(c.mutex);
    if (c.slot) return c.slot;
  }
  util::WriterLock lock(c.mutex);
  // Checked once more because several threads can miss both earlier tests: the first to get the
  // exclusive lock reads the file, and the rest take its record.
  if (!c.slot) c.slot = std::make_shared<const Settings>(read_settings_file(path));
  return c.slot;
}

std::shared_ptr<const Settings> reload_settings() {
  ensure_data_dirs();
  const std::filesystem::path path = settings_path();
  Cache& c = cache();
  // The file is read with the lock held, so of two reloads the one that stores last also read
  // last; readers wait meanwhile. A file that cannot be read or parsed puts defaults in the slot,
  // and the former record is not kept.
  util::WriterLock lock(c.mutex);
  c.slot = std::make_shared<const Settings>(read_settings_file(path));
  return c.slot;
}

void clear_settings_cache() {
  Cache& c = cache();
  // Locals are destroyed in reverse order, so this has to be declared before the lock for the
  // record to be freed outside it.
  std::shared_ptr<const Settings> dropped;  // released after the lock
  util::WriterLock lock(c.mutex);
  dropped = std::move(c.slot);
}

}  // namespace qb::config

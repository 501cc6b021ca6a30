/*
 * Produces a checked LaunchProfile from either of two sources. For a file, load_path reads the
 * bytes, parse_text decodes them, and check_schema_version settles the version and the id. For a
 * stored model profile, load_named picks an agent, resolves its connection, renders environment
 * and arguments, and fills the record itself without passing through the file checks. Each step
 * stops at the first failure and returns it as a ChainError.
 */
#include "launcher/launch_profile.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/fs/read.h"
#include "core/platform/error.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/render_files.h"
#include "core/profiles/render_launch_prep.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::launcher {

using errors::ChainError;
using terminal::TerminalKind;

std::string_view launch_terminal_name(TerminalKind kind) {
  return terminal::terminal_kind_name(kind);
}

std::optional<TerminalKind> terminal_from_name(std::string_view name) {
  // Several names may share one kind ("pwsh" and "powershell7" both give Powershell7), so a name
  // read here can come back from launch_terminal_name in another spelling.
  for (const auto& v : json::Describe<TerminalKind>::values) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

namespace launch_profile {

std::expected<LaunchProfile, ChainError> check_schema_version(
    LaunchProfile profile, std::optional<std::string> fallback_id) {
  // A profile without a version counts as version 1.
  const std::uint32_t version = profile.schema_version.value_or(1);
  if (version != 1) {
    return std::unexpected(
        ChainError(fmt::format("unsupported launch profile schemaVersion {}", version)));
  }
  profile.schema_version = 1;
  // Presence decides, not content: a file b.json with id "a" and no profileId gets "a", and an id
  // that is present but empty still wins over the file name. With no source at all, profile_id
  // stays unset.
  if (!profile.profile_id) profile.profile_id = profile.id ? profile.id : std::move(fallback_id);
  profile.id.reset();
  return profile;
}

std::optional<std::string> fallback_id(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  // Cuts at the last dot, so "a.b.json" gives "a.b", while ".json" keeps its whole name because
  // the dot comes first.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  // File names can hold arbitrary bytes, so the stem is checked before it may become an id.
  if (!text::is_valid_utf8(stem) || text::trim_unicode_whitespace(stem).empty()) {
    return std::nullopt;
  }
  return stem;
}

std::expected<LaunchProfile, ChainError> parse_text(std::string_view bytes, std::string_view path) {
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(ChainError("stream did not contain valid UTF-8",
                                      std::make_error_code(std::errc::illegal_byte_sequence))
                               .with_context(fmt::format("read launch profile {}", path)));
  }
  // A byte order mark is valid UTF-8 and passes the check above, but it is not part of the JSON
  // text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto profile = json::read_record_traced<LaunchProfile>(bytes);
  if (!profile) {
    return std::unexpected(ChainError(profile.error().error.text)
                               .with_context(fmt::format("parse launch profile {}", path)));
  }
  return check_schema_version(std::move(*profile), fallback_id(path));
}

std::expected<LaunchProfile, ChainError> load_path(std::string_view path) {
  auto bytes = fs::read_file(std::filesystem::path(path));
  if (!bytes) {
    return std::unexpected(qb::platform::io_error(bytes.error().cause)
                               .with_context(fmt::format("read launch profile {}", path)));
  }
  return parse_text(*bytes, path);
}

std::expected<void, ChainError> validate_name(std::string_view name, std::string_view kind) {
  // ".." is refused anywhere, so "a..b" fails while "v1.2" passes. The lone "." needs its own
  // test, as it holds no "..".
  const bool bad = text::trim_unicode_whitespace(name).empty() ||
                   name.find_first_of("/\\") != std::string_view::npos || name == "." ||
                   name.find("..") != std::string_view::npos;
  if (bad) return std::unexpected(ChainError(fmt::format("invalid {} name '{}'", kind, name)));
  return {};
}

namespace {

// The cause becomes the inner error and the context its outer message; without a cause the context
// stands alone.
ChainError render_error(const profiles::render::RenderError& error) {
  ChainError out(error.cause.value_or(error.context));
  if (error.cause) out = std::move(out).with_context(error.context);
  return out;
}

}  // namespace

std::expected<LaunchProfile, ChainError> load_named(std::string_view name,
                                                    std::optional<std::string> agent) {
  namespace prefs = agents::preferences;
  namespace render = profiles::render;
  // Comes first so that a name with path parts never reaches load_profile.
  if (auto valid = validate_name(name, "profile"); !valid) return std::unexpected(valid.error());
  auto profile = profiles::load_profile(name);
  if (!profile) return std::unexpected(ChainError(fmt::format("profile '{}' not found", name)));
  const auto [settings, agent_prefs] = prefs::load_settings_with_prefs();

  // An agent named by the caller is used or refused, never swapped for another. Otherwise the
  // default agent is tried, then the enabled agents in their listed order.
  if (agent) {
    if (!profiles::agent_can_use_profile(*profile, *agent))
      return std::unexpected(
          ChainError(fmt::format("profile '{}' cannot launch '{}'", profile->id, *agent)));
  } else if (auto fallback = prefs::resolve_agent_id(agent_prefs, settings);
             profiles::agent_can_use_profile(*profile, fallback)) {
    agent = std::move(fallback);
  } else {
    const auto& enabled = settings.enabled_agents;
    auto it = std::find_if(enabled.begin(), enabled.end(), [&](const std::string& id) {
      return profiles::agent_can_use_profile(*profile, id);
    });
    if (it != enabled.end()) agent = *it;
  }
  if (!agent) {
    return std::unexpected(
        ChainError(fmt::format("profile '{}' has no enabled launch target", profile->id)));
  }
  auto connection = profiles::resolve_agent_connection(*profile, *agent);
  if (!connection) {
    return std::unexpected(
        ChainError(fmt::format("profile '{}' cannot launch '{}'", profile->id, *agent)));
  }
  auto rendered = render::render_launch(*profile, *agent, *connection);
  if (!rendered) return std::unexpected(render_error(rendered.error()));
  // Copied now because the next statement moves `rendered` away.
  std::vector<std::string> args = rendered->args;
  auto env_list = render::write_settings_files(profile->id, std::move(*rendered));
  if (!env_list) return std::unexpected(render_error(env_list.error()));
  // Runs before the list is copied into out.env, so any change it makes to the list reaches the
  // launch.
  if (auto proxied = render::proxy_env(*profile, *env_list); !proxied) {
    return std::unexpected(render_error(proxied.error()));
  }

  // Fields not set below, such as command, terminal and executable_path, stay empty.
  LaunchProfile out;
  out.schema_version = 1;
  out.agent = *agent;
  out.profile_id = profile->id;
  out.launch_target = *agent;
  out.workspace = prefs::agent_workspace(agent_prefs, settings, *agent).string();
  out.window_label = profile->label;
  // A name produced twice keeps the value that came last.
  for (auto& [key, value] : *env_list) out.env.insert_or_assign(key, value);
  out.args.native = std::move(args);
  return out;
}

}  // namespace launch_profile

}  // namespace qb::launcher

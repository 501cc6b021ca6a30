/*
 * Turns environment variables and parsed options into the inputs of a connection, and formats the
 * one-shot summary. Both from_env readers pass their QUILLBAY_ values through env_value, so a
 * blank or malformed variable looks the same to them as an unset one. resolve_start_connection
 * then merges options and environment and hands the result to the client layer.
 */
#include "tui/app/startup.h"

#include <filesystem>
#include <system_error>

#include "core/text/unicode.h"

namespace qb::tui::app {

std::optional<std::string> env_value(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!qb::text::is_valid_utf8(value)) return std::nullopt;
  value = qb::text::trim_unicode_whitespace(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

EnvConfig EnvConfig::from_env(EnvLookup lookup) {
  EnvConfig out;
  out.base_url = env_value(lookup("QUILLBAY_BASE_URL"));
  out.token = env_value(lookup("QUILLBAY_TOKEN"));
  // A blank first token counts as unset too: "   " beside a QUILLBAY_AUTH_TOKEN of " b " gives
  // "b".
  if (!out.token) out.token = env_value(lookup("QUILLBAY_AUTH_TOKEN"));
  out.auth_file = env_value(lookup("QUILLBAY_AUTH_FILE"));
  out.data_dir = env_value(lookup("QUILLBAY_DATA_DIR"));
  // The home path is taken raw, spaces included, and an empty HOME still keeps USERPROFILE from
  // being read.
  if (const char* home = lookup("HOME")) {
    out.home = std::string(home);
  } else if (const char* profile = lookup("USERPROFILE")) {
    out.home = std::string(profile);
  }
  return out;
}

LaunchContext LaunchContext::from_env(EnvLookup lookup) {
  LaunchContext out;
  out.launch_target = env_value(lookup("QUILLBAY_LAUNCH_TARGET"));
  if (!out.launch_target) return out;
  out.profile_id = env_value(lookup("QUILLBAY_PROFILE_ID"));
  if (out.profile_id == "direct") out.profile_id.reset();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An unreadable working directory leaves the workspace absent; the rest of the context is still
  // filled.
  if (!ec) out.workspace = qb::text::to_utf8_lossy(cwd.string());
  out.session_id = env_value(lookup("QUILLBAY_SESSION_ID"));
  return out;
}

std::expected<std::shared_ptr<client::ConnectionState>, client::TransportError>
resolve_start_connection(const Args& args, const EnvConfig& env) {
  client::StartupInputs inputs;
  // Presence decides, not content: an option given as an empty string still wins.
  inputs.base_url = args.base_url ? args.base_url : env.base_url;
  inputs.token = args.token ? args.token : env.token;
  // Both auth file paths go on separately, so the choice between them falls in
  // resolve_startup_connection.
  inputs.auth_file = args.auth_file;
  inputs.env_auth_file = env.auth_file;
  inputs.data_dir = env.data_dir;
  inputs.home = env.home;
  return client::resolve_startup_connection(inputs);
}

std::string once_summary(const client::ConnectionSnapshot& connection,
                         const client::RuntimeSnapshot& snapshot) {
  const auto& s = snapshot.service;
  return "endpoint: " + connection.base_url + "\n" + "service: " + s.service + " " + s.version +
         " mode=" + s.mode + " port=" + std::to_string(s.port) + "\n" +
         "channels: " + std::to_string(snapshot.channels.size()) +
         " tunnels: " + std::to_string(snapshot.tunnels.size()) +
         " agents: " + std::to_string(snapshot.agents.size()) +
         " sessions: " + std::to_string(snapshot.sessions.size()) + "\n";
}

}  // namespace qb::tui::app

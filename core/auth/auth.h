#pragma once
// auth.json: the port of the local web server and its four bearer tokens (main, MCP, API bridge,
// local agent API), with fallbacks to the older one-token files. Tokens are secrets: they never
// appear in log lines or error texts, and auth.json is readable by its owner only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/atomic.h"

namespace qb::auth {

struct AuthFile {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> mcp_token;
  std::optional<std::string> bridge_token;
  std::optional<std::string> agent_token;

  friend bool operator==(const AuthFile&, const AuthFile&) = default;
};

// Older files, read only as fallbacks; each carries one token in its `token` field.
inline constexpr std::string_view kMcpAuthFileName = "auth-mcp.json";
inline constexpr std::string_view kLocalApiAuthFileName = "local-api-auth.json";
inline constexpr std::string_view kLocalAgentApiAuthFileName = "local-agent-api-auth.json";

// 64 lower-case hexadecimal digits from 32 bytes of the system's secure random source. Fails
// with "failed to generate random bytes: <OS error>" when the source fails.
std::expected<std::string, std::string> new_token();

// Parses the text of an auth file: one JSON object (or the array of the five values, the last
// three optional) followed only by white space. Absent for anything invalid, silently.
std::optional<AuthFile> parse_auth_file(std::string_view text);

// The AuthFile in `path`; absent when missing, unreadable, not UTF-8 or invalid. Never logs.
std::optional<AuthFile> read_auth_path(const std::filesystem::path& path);

// read_auth_path on auth.json in the data directory.
std::optional<AuthFile> read_auth_file();

// The data directory's auth.json.
std::filesystem::path auth_file_path();

// Writes auth.json (pretty form, all five members) atomically with mode 0600, creating the data
// directory (mode 0700) when missing; after success removes the three older files. The error
// names the failed step and path, never a token.
std::expected<void, fs::ContextError> write_auth_file(std::uint16_t port, std::string_view token,
                                                      std::string_view mcp_token,
                                                      std::string_view bridge_token,
                                                      std::string_view agent_token);

// One token with the port: the field of auth.json when present (even empty), else the older
// file as read. The other three fields of the result are absent.
std::optional<AuthFile> read_mcp_token();
std::optional<AuthFile> read_local_api_token();
std::optional<AuthFile> read_stored_agent_token();

// The agent token stored in the data directory `dir` (the agent_token of its auth.json, else the
// token of its local-agent-api-auth.json, as read_stored_agent_token picks them) when it is,
// trimmed of white space, 64 hexadecimal digits; returned in lower case. None otherwise.
std::optional<std::string> valid_stored_agent_token(const std::filesystem::path& dir);

// The stored agent token when it is, trimmed of white space, 64 hexadecimal digits (returned in
// lower case); otherwise a new token (failing as new_token does). Writes nothing.
std::expected<std::string, std::string> load_or_create_agent_token();

// The compact JSON handed to the desktop UI: null when absent; else "port", "token" and each
// present optional token in order (absent ones are left out).
std::string to_ui_json(const std::optional<AuthFile>& auth);

}  // namespace qb::auth

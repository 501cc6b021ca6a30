/*
 * Keeps the local server's port and tokens in one JSON file, reads them back and makes new tokens.
 * Reading goes from the file's bytes through a UTF-8 check to the record parser, and a failure at
 * any stage gives an absent result instead of an error. The single-token readers share one helper
 * that tries auth.json first and an older file second. Writing makes the folder, replaces the
 * whole file and only then removes the older files, so a failed write leaves the fallbacks in
 * place. Nothing is cached, so each read looks at the disk again.
 */
#include "core/auth/auth.h"

#include <array>
#include <tuple>

#include "core/config/paths.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"

// parse_auth_file reads through this table, but write_auth_file and to_ui_json build their
// documents by hand, so a new or renamed member must be changed in all three places.
template <>
struct qb::json::Describe<qb::auth::AuthFile> {
  using A = qb::auth::AuthFile;
  static constexpr std::string_view name = "AuthFile";
  // The array form holds the same values in this order; the last three may be left off.
  static constexpr auto fields = std::tuple{
      field("port", &A::port),
      field("token", &A::token),
      optional_field("mcp_token", &A::mcp_token).may_end_array(),
      optional_field("bridge_token", &A::bridge_token).may_end_array(),
      optional_field("agent_token", &A::agent_token).may_end_array(),
  };
};

namespace qb::auth {
namespace {

// Plain range checks also reject the bytes of non-ASCII characters, which can be negative as char
// and must not be passed to std::isxdigit unconverted.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Creates the data directory and its missing ancestors, private (mode 0700).
std::expected<void, fs::ContextError> create_data_dir(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected(fs::ContextError{"create " + text::path_display(dir), made.error()});
  return {};
}

// The token of one field of the data directory's auth.json with its port, else the older file
// as read.
std::optional<AuthFile> read_one_token(const std::filesystem::path& dir,
                                       std::optional<std::string> AuthFile::*field,
                                       std::string_view older_file) {
  // This tests presence, not content: an empty string in the field still wins over the older file.
  // A null or missing field, or an auth.json that does not parse, leads to the fallback.
  if (auto auth = read_auth_path(dir / "auth.json"); auth && ((*auth).*field).has_value()) {
    return AuthFile{auth->port, *((*auth).*field), std::nullopt, std::nullopt, std::nullopt};
  }
  // The older file is returned whole, so its secret sits in the token field and its other fields
  // pass through.
  return read_auth_path(dir / older_file);
}

}  // namespace

std::expected<std::string, std::string> new_token() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = platform::secure_random_bytes(bytes); !filled)
    return std::unexpected(platform::random_bytes_error_text(filled.error()));
  std::string token;
  token.reserve(64);
  // The high half of a byte comes first: 0xA7 becomes a7, and 32 bytes make 64 digits.
  for (auto b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  return token;
}

std::optional<AuthFile> parse_auth_file(std::string_view text) {
  auto parsed = json::read_record<AuthFile>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<AuthFile> read_auth_path(const std::filesystem::path& path) {
  const auto content = fs::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return parse_auth_file(*content);
}

std::filesystem::path auth_file_path() {
  return config::data_dir() / "auth.json";
}

std::optional<AuthFile> read_auth_file() {
  return read_auth_path(auth_file_path());
}

std::expected<void, fs::ContextError> write_auth_file(std::uint16_t port, std::string_view token,
                                                      std::string_view mcp_token,
                                                      std::string_view bridge_token,
                                                      std::string_view agent_token) {
  const auto dir = config::data_dir();
  if (auto created = create_data_dir(dir); !created) return created;

  json::Json doc = json::Json::object();
  doc["port"] = port;
  doc["token"] = token;
  doc["mcp_token"] = mcp_token;
  doc["bridge_token"] = bridge_token;
  doc["agent_token"] = agent_token;
  // Through a temporary sibling and a rename: a reader never sees a half-written file.
  if (auto written = fs::write_atomic(dir / "auth.json", json::to_pretty(doc), 0600); !written) {
    return written;
  }

  // Errors can be ignored because a leftover file cannot win: auth.json now holds all three
  // optional fields, so read_one_token stops there.
  for (auto name : {kMcpAuthFileName, kLocalApiAuthFileName, kLocalAgentApiAuthFileName}) {
    std::error_code ignored;
    std::filesystem::remove(dir / name, ignored);
  }
  return {};
}

std::optional<AuthFile> read_mcp_token() {
  return read_one_token(config::data_dir(), &AuthFile::mcp_token, kMcpAuthFileName);
}

std::optional<AuthFile> read_local_api_token() {
  return read_one_token(config::data_dir(), &AuthFile::bridge_token, kLocalApiAuthFileName);
}

std::optional<AuthFile> read_stored_agent_token() {
  return read_one_token(config::data_dir(), &AuthFile::agent_token, kLocalAgentApiAuthFileName);
}

std::optional<std::string> valid_stored_agent_token(const std::filesystem::path& dir) {
  auto stored = read_one_token(dir, &AuthFile::agent_token, kLocalAgentApiAuthFileName);
  if (!stored) return std::nullopt;
  // The trimmed text is a view into stored, which must stay alive and unchanged until the copy
  // below is made.
  const auto trimmed = text::trim_unicode_whitespace(stored->token);
  bool valid = trimmed.size() == 64;
  for (char c : trimmed) valid = valid && is_hex_digit(c);
  if (!valid) return std::nullopt;
  std::string token(trimmed);
  for (char& c : token) {
    // For example C is moved to c; digits and lower-case letters stay as they are.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return token;
}

// A new token is not stored, so unless the caller writes it, the next call makes a different one.
std::expected<std::string, std::string> load_or_create_agent_token() {
  if (auto stored = valid_stored_agent_token(config::data_dir())) return *std::move(stored);
  return new_token();
}

// The result holds the tokens in clear, so it must stay out of log lines.
std::string to_ui_json(const std::optional<AuthFile>& auth) {
  if (!auth) return "null";
  json::Json doc = json::Json::object();
  doc["port"] = auth->port;
  doc["token"] = auth->token;
  if (auth->mcp_token) doc["mcp_token"] = *auth->mcp_token;
  if (auth->bridge_token) doc["bridge_token"] = *auth->bridge_token;
  if (auth->agent_token) doc["agent_token"] = *auth->agent_token;
  return json::to_compact(doc);
}

}  // namespace qb::auth

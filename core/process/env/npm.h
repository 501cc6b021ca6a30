#pragma once

// npm and package commands: the npm command (node plus npm's own npm-cli.js, found beside the
// node of the child search path), the registry npm runs use, and the JavaScript file behind a
// command that npm installed under a folder's node_modules.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors/error.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"

namespace qb::process::env {

inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";
inline constexpr std::string_view kMirrorNpmRegistry = "https://registry.npmmirror.com/";

// An I/O failure: its kind, and the text shown for it.
struct IoError {
  std::error_code code;
  std::string text;

  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
};
static_assert(errors::Error<IoError>);

// The places where npm-cli.js is looked for, in order, given the folder of the node program:
// the folder's node_modules (the layout of the Windows installers), the prefix layout
// <prefix>/bin/node + <prefix>/lib/node_modules, Debian's packaged npm, and /usr/local.
std::vector<std::filesystem::path> npm_cli_candidates(const std::filesystem::path& node_dir);

// The first candidate that exists for the node path `node_output` (node's own answer, trimmed
// here), or a not-found error.
std::expected<std::filesystem::path, IoError> locate_npm_cli(std::string_view node_output);

// The npm command, not yet started: program "node", arguments npm-cli.js then `args`, working
// folder `cwd`, environment a fresh child_path(). The caller pipes standard output and standard
// error and starts it. Asks node (on the child search path) where it lives; the error is the
// failure to start node or a not-found error when npm-cli.js cannot be located.
boost::asio::awaitable<std::expected<ChildSpec, IoError>> resolve_npm_cli(
    std::vector<std::string> args, std::filesystem::path cwd);

// resolve_npm_cli with the given environment in place of child_path().
boost::asio::awaitable<std::expected<ChildSpec, IoError>> resolve_npm_cli_in(
    EnvMap env, std::vector<std::string> args, std::filesystem::path cwd);

// An npm argument as it may be logged: the user information of a URL ("scheme://user:pass@")
// and the value of an npm credential setting ("..._authToken=", "_auth=", "_password=") are
// replaced by "***".
std::string redact_npm_arg(std::string_view arg);

// STARTKIT_NPM_REGISTRY, then QUILLBAY_NPM_REGISTRY (each when not blank, trimmed), then the
// settings file's "startkit"."source": exactly "global" (public registry) or "cn" (mirror).
std::optional<std::string> npm_registry_from(const EnvMap& env,
                                             const std::filesystem::path& settings_file);

// npm_registry_from this program's environment and the data directory's settings.json, read
// anew on each call.
std::optional<std::string> npm_registry();

// {"--registry", url} when npm_registry() gives one, else empty.
std::vector<std::string> npm_registry_args();

// The JavaScript file behind the command `name` installed under folder/node_modules, in its
// canonical form. npm links node_modules/.bin/<name> to that file; when the entry is a launcher
// script instead, its quoted stretches are searched for the ".js" path it runs. The error is a
// text: the "npm binary ... not found" and "could not parse JS entry" messages, or the OS error
// text of reading the launcher or resolving the file.
std::expected<std::filesystem::path, std::string> resolve_package_bin(
    const std::filesystem::path& folder, std::string_view name);

// resolve_package_bin on data directory / "plugins".
std::expected<std::filesystem::path, std::string> plugin_bin(std::string_view name);

// The ordinary written form of a path: "\\?\UNC\x" -> "\\x", "\\?\x" -> "x", others unchanged.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path);

}  // namespace qb::process::env

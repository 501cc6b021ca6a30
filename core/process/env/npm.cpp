/*
 * Works out how to run npm through node, which registry to pass to it, and which script stands
 * behind an installed package's launcher. For a command, resolve_npm_cli obtains the child
 * environment, node reports its own path, locate_npm_cli searches from there, and the caller
 * receives a ChildSpec that has not been started. The registry comes from environment variables
 * first and the settings file second. Launchers are either links, which are resolved, or text
 * files, whose quoted parts are searched for a ".js" path.
 */
#include "core/process/env/npm.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::process::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "common::process::env";
// node answers at once; the bound only guards against a node that never ends.
constexpr std::chrono::seconds kNodeProbeTimeout{30};

// Looks at the entry itself without following links, so a dangling link counts as present. An
// error while looking counts as absent.
bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

IoError not_found(std::string message) {
  return {std::make_error_code(std::errc::no_such_file_or_directory), std::move(message)};
}

// A blank value or one that is not valid UTF-8 is treated as unset, so the caller moves on to its
// next source.
std::optional<std::string> registry_variable(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  std::string_view value = text::trim_unicode_whitespace(it->second);
  if (value.empty() || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The texts between pairs of double quotes on each line, in file order. A quote without a
// partner on its line is ignored together with the rest of the line.
std::vector<std::string> quoted_stretches(std::string_view text) {
  // The results are owned copies, so they may outlive the text. For example, the line
  // "$basedir/x.js" "$@" gives $basedir/x.js and $@.
  std::vector<std::string> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    for (;;) {
      auto open = line.find('"');
      if (open == std::string_view::npos) break;
      auto close = line.find('"', open + 1);
      if (close == std::string_view::npos) break;
      out.emplace_back(line.substr(open + 1, close - open - 1));
      line.remove_prefix(close + 1);
    }
  }
  return out;
}

// The path a launcher's quoted stretch names, when it names a ".js" file. "%dp0%", "%~dp0"
// (Windows launchers) and "$basedir" (npm's shell launchers) stand for the launcher's folder.
std::optional<fs::path> stretch_candidate(const std::string& stretch, const fs::path& bin_dir) {
  // Lower-casing ASCII keeps the length, so the offset found here also fits the original text.
  // Whatever follows the first ".js" is cut off.
  auto js = text::ascii_lower(stretch).find(".js");
  if (js == std::string::npos) return std::nullopt;
  const std::string prefix = stretch.substr(0, js + 3);
  std::string slashed = prefix;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // The markers end in "/", so they are compared with the slashed copy; that way "%~dp0\x.js"
  // matches too.
  for (std::string_view marker : {"%dp0%/", "%~dp0/", "$basedir/"}) {
    if (!slashed.starts_with(marker)) continue;
    fs::path out = bin_dir;
    std::string_view rest = std::string_view(slashed).substr(marker.size());
    while (!rest.empty()) {
      auto slash = rest.find('/');
      auto segment = rest.substr(0, slash);
      // Empty segments are skipped: in "$basedir//x.js" the rest is "/x.js", and appending that
      // whole would replace the launcher's folder with an absolute path. ".." segments stay until
      // canonical_written resolves them.
      if (!segment.empty()) out /= segment;
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return out;
  }
  // Without a marker the path is taken as written, backslashes included; a relative one is looked
  // up from this process's working directory.
  return fs::path(prefix);
}

std::expected<fs::path, std::string> canonical_written(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return strip_verbatim_prefix(std::move(canonical));
}

}  // namespace

// The order is the preference, as locate_npm_cli takes the first entry that exists. The second
// form fits a node in a "bin" folder: /opt/n/bin leads to /opt/n/lib/node_modules.
std::vector<fs::path> npm_cli_candidates(const fs::path& node_dir) {
  return {
      node_dir / "node_modules" / "npm" / "bin" / "npm-cli.js",
      node_dir / "../lib/node_modules/npm/bin/npm-cli.js",
      "/usr/share/nodejs/npm/bin/npm-cli.js",
      "/usr/local/lib/node_modules/npm/bin/npm-cli.js",
  };
}

std::expected<fs::path, IoError> locate_npm_cli(std::string_view node_output) {
  const fs::path node_path(std::string(text::trim_unicode_whitespace(node_output)));
  // Trimming has removed the line feed node prints. Empty output or a bare name has no parent
  // folder to search from.
  if (!node_path.has_parent_path()) {
    return std::unexpected(not_found("cannot determine node install directory"));
  }
  const auto candidates = npm_cli_candidates(node_path.parent_path());
  for (const auto& candidate : candidates) {
    if (has_entry(candidate)) return candidate;
  }
  std::string list;
  for (const auto& candidate : candidates) {
    if (!list.empty()) list += ", ";
    list += text::debug_quote(text::path_display(candidate));
  }
  return std::unexpected(not_found("npm-cli.js not found in any of: [" + list +
                                   "] \xE2\x80\x94 is npm installed with Node.js?"));
}

// The parameters are taken by value because the coroutine uses them after it was suspended;
// references could be dangling by then.
boost::asio::awaitable<std::expected<ChildSpec, IoError>> resolve_npm_cli_in(
    EnvMap env, std::vector<std::string> args, fs::path cwd) {
  // The environment is copied here, since the final command needs it again; both runs of node thus
  // see the same PATH.
  ChildSpec probe{.program = "node", .args = {"-p", "process.execPath"}, .env = env, .cwd = {}};
  auto answer = co_await run_child(std::move(probe), kNodeProbeTimeout);
  if (!answer)
    co_return std::unexpected(IoError{answer.error(), platform::os_error_text(answer.error())});

  auto npm_cli = locate_npm_cli(answer->out);
  if (!npm_cli) co_return std::unexpected(npm_cli.error());

  std::string joined;
  // Only the logged text is redacted; the command receives the arguments unchanged. This has to
  // happen before they are moved into the command below.
  for (const auto& arg : args) joined += " " + redact_npm_arg(arg);
  log::info(kLogTarget, "[npm] node {}{}", npm_cli->string(), joined);

  ChildSpec command{.program = "node", .args = {}, .env = std::move(env), .cwd = std::move(cwd)};
  // The script comes before the caller's arguments, because node treats what follows its script as
  // the script's own.
  command.args.push_back(npm_cli->string());
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  co_return command;
}

boost::asio::awaitable<std::expected<ChildSpec, IoError>> resolve_npm_cli(
    std::vector<std::string> args, fs::path cwd) {
  // Reads the settings on first use and looks for the toolchain folders.
  auto environment = rt::spawn_blocking([] { return child_path(); });
  EnvMap env = co_await std::move(environment);
  co_return co_await resolve_npm_cli_in(std::move(env), std::move(args), std::move(cwd));
}

std::string redact_npm_arg(std::string_view arg) {
  std::string out(arg);
  // The first key found in this order decides, and everything after its "=" is replaced:
  // "//h/:_authToken=abc" becomes "//h/:_authToken=***".
  for (std::string_view key : {"_authToken=", "_auth=", "_password="}) {
    if (auto at = out.find(key); at != std::string::npos) {
      out.replace(at + key.size(), std::string::npos, "***");
      return out;
    }
  }
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto host = scheme + 3;
    const auto end = out.find_first_of("/?#", host);
    const auto userinfo_end = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (userinfo_end != std::string::npos && userinfo_end >= host) {
      out.replace(host, userinfo_end - host, "***");
    }
  }
  return out;
}

std::optional<std::string> npm_registry_from(const EnvMap& env, const fs::path& settings_file) {
  if (auto v = registry_variable(env, "STARTKIT_NPM_REGISTRY")) return v;
  if (auto v = registry_variable(env, "QUILLBAY_NPM_REGISTRY")) return v;

  const auto text = qb::fs::read_file(settings_file);
  if (!text) return std::nullopt;
  // Text that does not parse becomes a null value, which the object check below turns into no
  // registry.
  const auto root = json::parse(*text).value_or(json::Json());
  if (!root.is_object()) return std::nullopt;
  auto startkit = root.find("startkit");
  if (startkit == root.end() || !startkit->is_object()) return std::nullopt;
  auto source = startkit->find("source");
  if (source == startkit->end() || !source->is_string()) return std::nullopt;
  const auto& name = source->get_ref<const std::string&>();
  if (name == "global") return std::string(kPublicNpmRegistry);
  if (name == "cn") return std::string(kMirrorNpmRegistry);
  // An unknown source name gives nothing, so npm_registry_args adds no option.
  return std::nullopt;
}

std::optional<std::string> npm_registry() {
  return npm_registry_from(read_process_env(), config::settings_path());
}

std::vector<std::string> npm_registry_args() {
  if (auto url = npm_registry()) return {"--registry", std::move(*url)};
  return {};
}

std::expected<fs::path, std::string> resolve_package_bin(const fs::path& folder,
                                                         std::string_view name) {
  const fs::path bin_dir = folder / "node_modules" / ".bin";
  const fs::path launcher = bin_dir / name;
  std::error_code ec;
  // The link itself is examined, so a dangling one is not reported as missing; it goes on to
  // canonical_written, which returns the OS error.
  const auto status = fs::symlink_status(launcher, ec);
  if (!fs::exists(status)) {
    return std::unexpected("npm binary '" + std::string(name) + "' not found at " +
                           launcher.string() + ". Run onboarding to install it.");
  }
  // npm's usual form on this platform: a link to the package's script.
  if (fs::is_symlink(status)) return canonical_written(launcher);

  const auto content = qb::fs::read_file(launcher);
  if (!content) return std::unexpected(platform::os_error_text(content.error().cause));

  // Stretches without ".js", such as the one for the node program, yield no candidate. The first
  // candidate that exists ends the search, even if resolving it then fails.
  for (const auto& stretch : quoted_stretches(text::to_utf8_lossy(*content))) {
    auto candidate = stretch_candidate(stretch, bin_dir);
    if (candidate && has_entry(*candidate)) return canonical_written(*candidate);
  }
  return std::unexpected("could not parse JS entry from " + launcher.string());
}

std::expected<fs::path, std::string> plugin_bin(std::string_view name) {
  return resolve_package_bin(config::data_dir() / "plugins", name);
}

fs::path strip_verbatim_prefix(fs::path path) {
  const std::string text = path.string();
  // The longer prefix has to be tested first, since the shorter one matches it too and would leave
  // "UNC\srv\share". Dropping 8 characters and adding two backslashes gives "\\srv\share"; for a
  // drive path, dropping 4 is enough.
  if (text.starts_with(R"(\\?\UNC\)")) return fs::path(R"(\\)" + text.substr(8));
  if (text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
  return path;
}

}  // namespace qb::process::env

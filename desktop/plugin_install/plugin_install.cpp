/*
 * Installs a catalog plugin at its pinned revision. install_plugin_entry picks a staging directory
 * beside the target and clears it after a failure; install_catalog_plugin fills it with git, runs
 * npm in it, checks the manifest and the entry file, and swaps it in as the last step. Each git or
 * npm step runs through run_logged_command, which reports progress and appends to the logs shared
 * by the whole install. The install itself does not check the catalog entry, so it expects one
 * that has passed checked_catalog_entry. The inspect functions tell how far an installed plugin
 * got.
 */
#include "desktop/plugin_install/plugin_install.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/agents/install/install_cli.h"
#include "core/archive/staged_replace.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/plugins/package_source.h"
#include "core/plugins/registry.h"
#include "core/process/env/child_run.h"
#include "core/process/env/npm.h"
#include "core/resources/plugins.h"
#include "core/text/unicode.h"

namespace qb::desktop::plugin_install {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop::onboarding::plugin_install";
constexpr std::string_view kQqbotDependency = "@tencent-connect/openclaw-qqbot";
// In bytes, not characters.
constexpr std::size_t kSectionLimit = 4000;

// Plain ASCII comparisons, so the locale has no influence. Capitals, "." and "/" are left out,
// which keeps a valid name a single path segment.
bool name_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// Non-empty and made of plain names and "." only: no root, no "..".
bool plain_relative(const std::filesystem::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
    // Refused wherever it stands, even in "dist/../main.js", which would stay inside, so no path
    // has to be resolved.
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file gives an empty string, not none: inserting no characters sets failbit on the
  // text stream, which is not looked at.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// For messages only: the arguments are joined without quoting and pass through redact_npm_arg, so
// the result is not a command to run.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += process::env::redact_npm_arg(arg);
  }
  return out;
}

// An environment in the hooks replaces the default one as a whole; the two are not merged.
process::env::EnvMap child_env(const InstallHooks& hooks) {
  return hooks.env ? *hooks.env : process::env::child_path();
}

// The system git must answer before the checkout starts.
asio::awaitable<std::expected<void, InstallError>> check_git(const InstallHooks& hooks) {
  process::env::ChildSpec spec{"git", {"--version"}, child_env(hooks), std::nullopt};
  auto ran = co_await process::env::run_child(std::move(spec), std::chrono::seconds(10));
  // No result means that the child could not be run; a git that ran but failed or took over ten
  // seconds is handled below with its error output.
  if (!ran)
    co_return std::unexpected(
        InstallError("git is required to install plugins").with_context("git --version"));
  if (ran->timed_out || ran->exit_code != 0)
    co_return std::unexpected(InstallError("git --version failed: " + ran->err));
  co_return std::expected<void, InstallError>{};
}

// The message goes to the progress hook and the logs, the label names the step in errors and
// output titles, and the arguments leave out the program.
struct GitStep {
  std::string message;
  std::string label;
  std::vector<std::string> args;
};

}  // namespace

// From 1 to 128 characters, with no hyphen at either end: "a--b" passes, "-a" and "a-" do not. The
// empty check comes first because front() and back() need at least one character.
bool valid_plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    if (!name_char(c)) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

// The folder may differ from the id when the entry has a slug. Install and inspection both ask
// here, so they agree on the folder.
std::string install_dir_name(const resources::PluginDef& entry) {
  return entry.slug.value_or(entry.id);
}

std::expected<resources::PluginDef, std::string> catalog_entry(std::string_view plugin_id) {
  // Checked before the lookup, so a malformed id is told as invalid and not as unknown.
  if (!valid_plugin_name(plugin_id))
    return std::unexpected(fmt::format("invalid plugin id '{}'", plugin_id));
  const auto* entry = resources::plugin_def(plugin_id);
  if (entry == nullptr)
    return std::unexpected(fmt::format("unknown managed plugin '{}'", plugin_id));
  return checked_catalog_entry(*entry);
}

std::expected<resources::PluginDef, std::string> checked_catalog_entry(
    const resources::PluginDef& entry) {
  if (!valid_plugin_name(entry.id))
    return std::unexpected(fmt::format("invalid plugin id '{}'", entry.id));
  // Checked apart from the id because a slug may take its place, and this name is joined to the
  // plugins directory.
  if (!valid_plugin_name(install_dir_name(entry)))
    return std::unexpected(std::string("plugin catalog contains an invalid install directory"));
  if (entry.kind != "channel" && entry.kind != "search")
    return std::unexpected(std::string("plugin catalog contains an unsupported kind"));
  // The URL itself is not used; building it tests the source and the revision, which the install
  // later hands to git.
  if (!plugins::github_archive_url(entry.github, entry.revision))
    return std::unexpected(std::string("plugin catalog contains an invalid source or revision"));
  return entry;
}

std::vector<std::string> install_steps(const resources::PluginDef& entry) {
  // The order of the list has no effect, since the install only asks whether a step is present.
  if (!entry.install_steps.empty()) return entry.install_steps;
  return {"git_clone", "npm_install", "npm_build"};
}

// Called twice during an install, after the checkout and after the npm steps. Id and kind must
// equal those of the catalog, so a repository cannot install itself as another plugin.
std::expected<plugins::PluginManifest, InstallError> read_catalog_manifest(
    const std::filesystem::path& dir, const resources::PluginDef& entry) {
  const auto path = dir / "plugin.json";
  auto text = read_text(path);
  if (!text)
    return std::unexpected(InstallError(std::error_code(errno, std::generic_category()).message())
                               .with_context("reading " + path.string()));
  auto manifest = plugins::parse_manifest(*text);
  if (!manifest)
    return std::unexpected(InstallError(manifest.error()).with_context("parsing " + path.string()));
  if (manifest->id != entry.id)
    return std::unexpected(InstallError(fmt::format(
        "plugin manifest id '{}' does not match catalog id '{}'", manifest->id, entry.id)));
  if (manifest->kind != entry.kind)
    return std::unexpected(InstallError(fmt::format(
        "plugin manifest kind '{}' does not match catalog kind '{}'", manifest->kind, entry.kind)));
  return std::move(*manifest);
}

std::expected<void, InstallError> verify_plugin_entry(const plugins::PluginManifest& manifest,
                                                      const std::filesystem::path& dir) {
  if (manifest.kind != "channel" && manifest.kind != "search") return {};
  const std::filesystem::path entry(manifest.entry);
  // Must come before the join below: with an absolute right operand, operator/ would drop dir and
  // the test would look elsewhere.
  if (!plain_relative(entry))
    return std::unexpected(InstallError("plugin manifest contains an invalid entry path"));
  std::error_code ec;
  if (!std::filesystem::exists(dir / entry, ec))
    return std::unexpected(InstallError(fmt::format(
        "{} plugin install did not produce {}", manifest.kind, entry.lexically_normal().string())));
  return {};
}

std::string inspect_installed_plugin(std::string_view plugin_id) {
  const auto* entry = resources::plugin_def(plugin_id);
  if (entry == nullptr) return "unknown_plugin";
  return inspect_installed_entry(*entry);
}

// Answers with the first state that fits. The registry is asked first; only when it does not find
// the plugin do the files on disk tell why: no manifest, no built entry file, or both there and
// still not found.
std::string inspect_installed_entry(const resources::PluginDef& def) {
  auto entry = checked_catalog_entry(def);
  if (!entry) return "unknown_plugin";
  const std::string& plugin_id = entry->id;
  // The checked entry can only be a search or a channel plugin, so these two lookups cover every
  // kind.
  const bool found = entry->kind == "search" ? plugins::find_plugin(plugin_id).has_value()
                                             : plugins::find_channel_plugin(plugin_id).has_value();
  if (found) return "ready";
  const auto dir = plugins::plugins_dir() / install_dir_name(*entry);
  std::error_code ec;
  (void)std::filesystem::status(dir / "plugin.json", ec);
  if (ec || !std::filesystem::exists(dir / "plugin.json", ec)) return "not_installed";
  // This default stays when the manifest cannot be parsed, has no string "entry", or names a path
  // that is not plain. An entry of " dist/index.js " is trimmed and used; one of spaces only
  // becomes an empty path and is refused.
  std::filesystem::path file = dir / "dist/main.js";
  if (auto text = read_text(dir / "plugin.json")) {
    if (auto doc = json::parse(*text); doc && doc->is_object()) {
      const json::Json* value = json::find_member(*doc, "entry");
      if (value != nullptr && value->is_string()) {
        const std::filesystem::path written(
            std::string(text::trim_unicode_whitespace(value->get<std::string>())));
        if (plain_relative(written)) file = dir / written;
      }
    }
  }
  if (!std::filesystem::exists(file, ec)) return "installed_not_built";
  return "installed_not_discoverable";
}

std::vector<std::string> npm_install_args(const std::filesystem::path& dir) {
  std::error_code ec;
  // npm ci needs a lock file, so install is used without one. This word must stay first: the
  // caller reads it to name the step.
  std::vector<std::string> args{std::filesystem::exists(dir / "package-lock.json", ec) ? "ci"
                                                                                       : "install"};
  auto text = read_text(dir / "package.json");
  if (!text) return args;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return args;
  for (const std::string_view section :
       {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    const json::Json* deps = json::find_member(*doc, section);
    // One section with the dependency is enough; the break below keeps the flags from being added
    // twice.
    if (deps == nullptr || !deps->is_object() ||
        json::find_member(*deps, kQqbotDependency) == nullptr)
      continue;
    log::info(kTarget, "[install_plugin] detected {} dependency; skipping npm scripts",
              kQqbotDependency);
    args.push_back("--legacy-peer-deps");
    // Only the install gets this flag; a later "npm run build" is started with its own arguments.
    args.push_back("--ignore-scripts");
    break;
  }
  return args;
}

std::optional<std::string> format_output_section(std::string_view title, std::string_view bytes) {
  // Decoded before the cut, so the cut works on valid UTF-8. The trimmed view points into this
  // string, which must outlive it.
  const std::string decoded = text::to_utf8_lossy(bytes);
  std::string_view text = text::trim_unicode_whitespace(decoded);
  // Output of whitespace only adds no section to the logs.
  if (text.empty()) return std::nullopt;
  std::string body;
  if (text.size() > kSectionLimit) {
    // Keeps the end of the output. With 4500 bytes the cut starts at 500; if bytes 500 and 501
    // continue a character, it moves on to 502 and 3998 bytes are kept, so no character is split.
    std::size_t cut = text.size() - kSectionLimit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    body = "..." + std::string(text.substr(cut));
  } else {
    body = std::string(text);
  }
  return fmt::format("{}:\n{}", title, body);
}

// The logs and the hooks are held by reference while the child runs, so the caller must await the
// result while both exist.
asio::awaitable<std::expected<void, InstallError>> run_logged_command(
    std::string message, std::string label, process::env::ChildSpec command,
    std::vector<std::string>& logs, const InstallHooks& hooks) {
  // Before the push below, which moves the message away.
  if (hooks.progress) hooks.progress(message);
  logs.push_back(std::move(message));
  const agents::install::RunLabel run_label{"plugin-install", label};
  auto ran = co_await agents::install::run_streamed_command(
      std::move(command), hooks.progress, hooks.cancel, hooks.command_limit, run_label);
  if (!ran) {
    // A cancel is told as itself, not as the step it stopped.
    if (ran.error().code() == std::errc::interrupted)
      co_return std::unexpected(std::move(ran.error()));
    co_return std::unexpected(std::move(ran.error()).with_context(label));
  }
  // Both sections are added before the exit code is looked at, so a failed step leaves its output
  // in the logs too.
  if (auto out = format_output_section(label + " stdout", ran->stdout_bytes)) logs.push_back(*out);
  if (auto err = format_output_section(label + " stderr", ran->stderr_bytes)) logs.push_back(*err);
  // A failed install returns this error and not the logs, so the error output is put into it
  // uncut.
  if (ran->exit_code != 0)
    co_return std::unexpected(
        InstallError(fmt::format("{} failed: {}", label, text::to_utf8_lossy(ran->stderr_bytes))));
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<void, InstallError>> install_catalog_plugin(
    resources::PluginDef entry, std::filesystem::path staging, std::filesystem::path target,
    std::vector<std::string>& logs, InstallHooks hooks) {
  const auto steps = install_steps(entry);
  auto has = [&](std::string_view step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  // The checkout is what fills the staging directory, so the other steps have nothing to work on
  // without it.
  if (!has("git_clone"))
    co_return std::unexpected(InstallError("plugin catalog entry must include git_clone"));
  if (auto git = co_await check_git(hooks); !git) co_return std::unexpected(std::move(git.error()));

  std::error_code ec;
  // The git children below use this as their working directory, so it must exist before the first
  // one starts.
  std::filesystem::create_directories(staging, ec);
  if (ec)
    co_return std::unexpected(
        InstallError(ec.message()).with_context("creating " + staging.string()));
  // The order is fixed: fetch needs the remote, and FETCH_HEAD names the commit that fetch has
  // just brought. Depth 1 leaves out the history behind the pinned revision.
  std::vector<GitStep> git_steps;
  git_steps.push_back({"Preparing plugin checkout", "git init", {"init", "--quiet", "."}});
  git_steps.push_back(
      {"Configuring catalog source", "git remote add", {"remote", "add", "origin", entry.github}});
  git_steps.push_back({"Fetching catalog revision " + entry.revision,
                       "git fetch",
                       {"fetch", "--depth", "1", "origin", entry.revision}});
  git_steps.push_back({"Checking out pinned plugin revision",
                       "git checkout",
                       {"checkout", "--quiet", "--detach", "FETCH_HEAD"}});
  for (const auto& step : git_steps) {
    process::env::ChildSpec command{"git", step.args, child_env(hooks), staging};
    auto ran =
        co_await run_logged_command(step.message, step.label, std::move(command), logs, hooks);
    if (!ran) co_return ran;
  }
  // Checked before npm starts, so a checkout with the wrong id or kind ends here and none of its
  // scripts run.
  if (auto manifest = read_catalog_manifest(staging, entry); !manifest)
    co_return std::unexpected(std::move(manifest.error()));

  // Captures by reference, and a coroutine lambda reads its captures from the closure, so each
  // call must be awaited while run_npm is in scope, as both uses below do.
  auto run_npm = [&](std::vector<std::string> args, std::string message,
                     std::string label) -> asio::awaitable<std::expected<void, InstallError>> {
    auto node =
        co_await agents::install::ensure_node_toolchain(hooks.progress, hooks.cancel, hooks.node);
    if (!node) co_return std::unexpected(std::move(node.error()));
    auto command = co_await process::env::resolve_npm_cli_in(child_env(hooks), args, staging);
    if (!command) co_return std::unexpected(InstallError(command.error().text));
    co_return co_await run_logged_command(std::move(message), std::move(label), std::move(*command),
                                          logs, hooks);
  };
  if (has("npm_install")) {
    auto args = npm_install_args(staging);
    // Appended at the end, so the first argument still tells "ci" from "install".
    for (auto& arg : process::env::npm_registry_args()) args.push_back(std::move(arg));
    // The label and the message are taken from the arguments before these are moved into the call.
    const std::string label = args.front() == "ci" ? "npm ci" : "npm install";
    std::string message = "Running: npm " + joined(args);
    auto installing = run_npm(std::move(args), std::move(message), label);
    auto installed = co_await std::move(installing);
    if (!installed) co_return installed;
  }
  if (has("npm_build")) {
    std::vector<std::string> build_args{"run", "build"};
    auto building = run_npm(std::move(build_args), "Running: npm run build", "npm run build");
    auto built = co_await std::move(building);
    if (!built) co_return built;
  }
  // Read again because the npm steps ran in this directory and may have changed the file; what
  // counts is the manifest that gets installed.
  auto manifest = read_catalog_manifest(staging, entry);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Placed after the build, which may be the step that creates the entry file.
  if (auto verified = verify_plugin_entry(*manifest, staging); !verified) co_return verified;
  // No step above is given the target, so until here a failure or a cancel leaves the installed
  // version as it was.
  if (auto swapped = archive::replace_dir_with_backup(staging, target); !swapped)
    co_return std::unexpected(InstallError(swapped.error().chained()));
  logs.push_back("Installed catalog revision " + entry.revision);
  co_return std::expected<void, InstallError>{};
}

json::Json to_json(const PluginInstallResult& result) {
  json::Json out = json::Json::object();
  // Fixed, because a failed install comes back as an InstallError and has no result to convert.
  out["success"] = true;
  out["message"] = result.message;
  out["actualPluginId"] = result.plugin_id;
  out["logs"] = result.logs;
  return out;
}

asio::awaitable<std::expected<PluginInstallResult, InstallError>> install_plugin_entry(
    resources::PluginDef entry, InstallHooks hooks) {
  const auto dir = plugins::plugins_dir();
  const auto target = dir / install_dir_name(entry);
  auto staging = archive::suffixed_sibling_path(target, "plugin");
  if (!staging) co_return std::unexpected(InstallError(staging.error().chained()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    co_return std::unexpected(
        InstallError(ec.message()).with_context("creating plugins directory"));
  // Leftovers under this name would otherwise mix with the new checkout.
  std::filesystem::remove_all(*staging, ec);

  PluginInstallResult result{
      fmt::format("Plugin '{}' installed successfully", entry.id), entry.id, {}};
  auto installed =
      co_await install_catalog_plugin(entry, *staging, target, result.logs, std::move(hooks));
  if (!installed) {
    // An early failure, such as a missing git, comes before the directory is created, so there may
    // be nothing to remove.
    if (std::filesystem::exists(*staging, ec)) {
      std::filesystem::remove_all(*staging, ec);
      // A failed cleanup is only logged; the caller still gets the error that stopped the install.
      if (ec)
        log::write(log::Level::Warn, kTarget, "could not remove failed plugin staging directory",
                   {{"path", staging->string()}, {"error", ec.message()}});
    }
    co_return std::unexpected(std::move(installed.error()));
  }
  co_return result;
}

}  // namespace qb::desktop::plugin_install

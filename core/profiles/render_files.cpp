/*
 * Puts rendered settings files on disk below a profile's state directory and completes the
 * environment that goes with them. Paths meet two separate checks: validate_rel_path looks at the
 * text alone, while write_settings_files resolves the real folders after creating them and so also
 * notices symbolic links. proxy_env is an independent step that edits an environment already
 * built, reading the proxy from the program's settings.
 */
#include "core/profiles/render_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/platform/error.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::profiles::render {
namespace {

namespace stdfs = std::filesystem;

// These are the names proxy_env removes. The names it adds are spelled out there again, so a new
// proxy variable has to be entered in both places.
constexpr std::array<std::string_view, 6> kProxyVars = {"HTTP_PROXY",  "HTTPS_PROXY", "http_proxy",
                                                        "https_proxy", "NO_PROXY",    "no_proxy"};

// Keeps the system's error text as the cause; the refusals built in place in this code carry no
// cause.
RenderError io_error(std::string message, const std::error_code& ec) {
  return RenderError{std::move(message), platform::os_error_text(ec)};
}

// Whether `inner` equals `outer` or lies below it, component by component.
bool starts_with_components(const stdfs::path& inner, const stdfs::path& outer) {
  // Whole components are compared, not characters, so "/s/work2" does not count as lying below
  // "/s/work". If inner runs out first, as with "/s" against "/s/work", the answer is false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

stdfs::path profile_state_dir(std::string_view profile_id) {
  return config::data_dir() / "profile-state" / stdfs::path(std::string(profile_id));
}

RenderResult<void> validate_rel_path(std::string_view rel_path) {
  if (rel_path.empty()) return std::unexpected(RenderError{"rel_path is empty", std::nullopt});
  if (rel_path.front() == '/' || rel_path.front() == '\\') {
    return std::unexpected(
        RenderError{fmt::format("rel_path must not be absolute: '{}'", rel_path), std::nullopt});
  }
  std::size_t start = 0;
  // Pieces end at either slash. For "a/.." the first piece is "a", start becomes 2, the next piece
  // is ".." and the path is refused. The bound includes size() because a trailing separator leaves
  // start there, where substr still gives an empty piece; one further would throw.
  while (start <= rel_path.size()) {
    const std::size_t sep = rel_path.find_first_of("/\\", start);
    const std::size_t end = sep == std::string_view::npos ? rel_path.size() : sep;
    if (rel_path.substr(start, end - start) == "..") {
      return std::unexpected(
          RenderError{fmt::format("rel_path must not contain '..': '{}'", rel_path), std::nullopt});
    }
    start = end + 1;
  }
  return {};
}

RenderResult<EnvList> write_settings_files(std::string_view profile_id,
                                           RenderedAgentConfig config) {
  EnvList env = std::move(config.env);
  const stdfs::path state_dir = profile_state_dir(profile_id);
  for (auto& file : config.settings_files) {
    std::string rel = file.rel_path;
    // Backslashes become folder separators here too, in line with how validate_rel_path splits a
    // path.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const stdfs::path target = state_dir / stdfs::path(rel);
    const stdfs::path parent = target.parent_path();
    if (!parent.empty()) {
      if (auto made = fs::create_private_dirs(parent); !made) {
        return std::unexpected(io_error(fmt::format("create {}", parent.string()), made.error()));
      }
      std::error_code ec;
      // canonical needs an existing path, so this must follow the folder creation. Both sides are
      // resolved because the state directory may itself be reached through a link, and a resolved
      // path would then not match an unresolved one.
      const stdfs::path real_parent = stdfs::canonical(parent, ec);
      if (ec) return std::unexpected(io_error(fmt::format("canonicalize {}", parent.string()), ec));
      const stdfs::path real_state = stdfs::canonical(state_dir, ec);
      if (ec) {
        return std::unexpected(io_error(fmt::format("canonicalize {}", state_dir.string()), ec));
      }
      if (!starts_with_components(real_parent, real_state)) {
        return std::unexpected(RenderError{
            fmt::format("rendered settings_file escapes profile-state dir: {}", target.string()),
            std::nullopt});
      }
    }
    if (auto written = fs::write_atomic(target, std::move(file.contents), 0600); !written) {
      const bool renaming = written.error().kind() == fs::ContextError::Kind::Replace;
      return std::unexpected(
          io_error(fmt::format("{} {}", renaming ? "rename to" : "write", target.string()),
                   written.error().cause));
    }
  }
  if (config.state_file_env) {
    env.emplace_back(config.state_file_env->var,
                     text::path_display(state_dir / config.state_file_env->file_name));
  }
  return env;
}

RenderResult<void> proxy_env(const ProfileDef& profile, EnvList& env) {
  if (!profile.use_settings_proxy) return {};
  const auto settings = config::load_settings();
  if (!settings->proxy.enabled) return {};
  const auto url = text::non_blank(settings->proxy.http_proxy);
  if (!url) {
    return std::unexpected(RenderError{
        fmt::format("profile '{}' uses Settings proxy but HTTP proxy URL is empty", profile.id),
        std::nullopt});
  }
  // Runs after the URL check, so the failing return leaves env as it came. Old no-proxy entries go
  // as well, even when the settings offer none to replace them.
  std::erase_if(env, [](const auto& entry) {
    return std::find(kProxyVars.begin(), kProxyVars.end(), entry.first) != kProxyVars.end();
  });
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    env.emplace_back(std::string(name), *url);
  }
  if (const auto no_proxy = text::non_blank(settings->proxy.no_proxy)) {
    env.emplace_back("NO_PROXY", *no_proxy);
    env.emplace_back("no_proxy", *no_proxy);
  }
  return {};
}

}  // namespace qb::profiles::render

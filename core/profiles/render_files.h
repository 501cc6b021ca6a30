#pragma once

// The per-profile state directory ("profile-state/<profile id>" in the data directory), the
// checked relative paths of rendered settings files, writing those files, and the HTTP proxy
// variables of the program's settings for profiles that ask for them.
//
// Rendered files may hold keys: each is written atomically (unique temporary sibling, flush,
// rename) with mode 0600, and every folder created for them is made with mode 0700.

#include <filesystem>
#include <string_view>

#include "core/profiles/profile.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/render.h"

namespace qb::profiles::render {

using profiles::is_valid_profile_id;

// The data directory joined with "profile-state" and `profile_id`. Creates nothing.
std::filesystem::path profile_state_dir(std::string_view profile_id);

// Refuses "rel_path is empty", a path that begins with "/" or "\" ("rel_path must not be
// absolute: '<path>'") and a path with a ".." piece ("rel_path must not contain '..':
// '<path>'"). "." and empty pieces pass.
RenderResult<void> validate_rel_path(std::string_view rel_path);

// Writes every settings file of `config` below the profile's state directory, in order, and
// returns the rendered environment followed by the state-file variable (set to the full path of
// its file) when there is one. Stops at the first failing file; files written before it stay.
// Errors: "create <dir>", "canonicalize <dir>", "write <file>" and "rename to <file>" with the
// operating system's error as cause, and "rendered settings_file escapes profile-state dir:
// <file>".
RenderResult<EnvList> write_settings_files(std::string_view profile_id, RenderedAgentConfig config);

// For a profile with `use_settings_proxy` while the settings proxy is enabled: replaces every
// HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy, NO_PROXY and no_proxy entry (exact names)
// by the settings' proxy URL (four entries) and, when set, its no-proxy list (two entries).
// Fails, changing nothing, with "profile '<id>' uses Settings proxy but HTTP proxy URL is
// empty" when the settings give no URL.
RenderResult<void> proxy_env(const ProfileDef& profile, EnvList& env);

}  // namespace qb::profiles::render

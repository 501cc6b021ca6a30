#pragma once

// Classification and ranking of found agent executables: canonical text, install source, label,
// package and rank, and the launcher key and kind that merge npm's side-by-side launchers.
// Paths are judged as text (invalid UTF-8 shown as U+FFFD); nothing here fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/detection/catalog.h"

namespace qb::agents::detection {

// The canonical form of `path` (links resolved) as text; none when it does not resolve.
std::optional<std::string> canonical_text(const std::filesystem::path& path);

// The text that stands for `path` when duplicates are compared: its canonical text, else its own.
std::string path_identity(const std::filesystem::path& path);

// Whether `path` lies at or below `dir`, comparing path components (not text prefixes).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The install source of a found executable, first rule that matches:
// "npm_managed" (path or realpath inside the data directory), "bun_global", "homebrew_formula",
// "homebrew_cask", "app_bundled", "npm_global", "native", else "path".
std::string classify_source(std::string_view path, const std::optional<std::string>& realpath);

// Whether path or realpath begins with "/opt/homebrew/" or "/usr/local/".
bool under_homebrew_prefix(std::string_view path, const std::optional<std::string>& realpath);

// index + the offset of the candidate's group (app_bundled 20000, npm_managed 10000, found on
// PATH 0, Homebrew 1000, native 3000, npm/Bun global 2000, else 4000).
std::uint32_t candidate_rank(std::uint32_t index, bool found_on_path, std::string_view source,
                             std::string_view path, const std::optional<std::string>& realpath);

// The label shown for a candidate's source.
std::string source_label(const AgentCommandSpec& spec, std::string_view source,
                         std::string_view path, const std::optional<std::string>& realpath);

// Kinds of launcher files, in the order they are preferred when launchers are merged.
enum class LauncherKind { Cmd, Bat, Ps1, Bare, Other };

LauncherKind launcher_kind(const std::filesystem::path& path);

// The key shared by the launchers (bare, .cmd, .bat, .ps1) of `program` in one folder; none
// for any other file.
std::optional<std::string> launcher_key(const std::filesystem::path& path,
                                        std::string_view program);

}  // namespace qb::agents::detection

/*
 * Decides where a found executable came from and how it ranks among others, mainly by looking for
 * known folder names in its path and its resolved path. The source name from classify_source is
 * what candidate_rank and source_label take as input, so the three must agree on its spelling. The
 * launcher functions compare file names without regard to ASCII case and give the launchers of one
 * program in one folder a common key. File system access is limited to resolving links, and a path
 * that does not resolve falls back to its own text or to none.
 */
#include "core/agents/detection/classify.h"

#include "core/agents/detection/detection_file.h"
#include "core/config/paths.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

namespace {

// Stem and extension of a file name by the rule: the extension follows the last ".", unless that
// "." is the first character; a name ending in "." has an empty extension.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::string& name) {
  auto dot = name.rfind('.');
  // ".codex" is all stem with no extension, while "codex." has the stem "codex" and an extension
  // that is present but empty; the launcher functions treat the two differently.
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::optional<std::string> canonical_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing file or a link loop through ec instead of throwing,
  // so a path that does not exist gives none.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return text::path_display(canonical);
}

std::string path_identity(const std::filesystem::path& path) {
  if (auto canonical = canonical_text(path)) return std::move(*canonical);
  return text::path_display(path);
}

// Normalizing is purely textual and resolves no links, so callers that care about links must pass
// the resolved path as well. With dir "/a/b", "/a/b/c" and "/a/b" itself are inside, while "/a/bc"
// and "/a/b/../c" are not.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // the trailing separator of a folder text
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

std::string classify_source(std::string_view path, const std::optional<std::string>& realpath) {
  const std::string_view p = path;
  // Without a realpath, r is the path itself, so the rules that test only r still apply.
  const std::string_view r = realpath ? std::string_view(*realpath) : path;
  auto has = [](std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  };
  // The data directory comes first because paths inside it can also contain folder names that
  // later rules look for, such as "/lib/node_modules/".
  const std::filesystem::path data = config::data_dir();
  if (path_within(std::filesystem::path(std::string(p)), data) ||
      path_within(std::filesystem::path(std::string(r)), data)) {
    return "npm_managed";
  }
  if (has(p, ".bun/bin") || has(r, ".bun/install/global")) return "bun_global";
  if (has(r, "/Cellar/") || has(r, "\\Cellar\\")) return "homebrew_formula";
  if (has(r, "/Caskroom/") || has(r, "\\Caskroom\\")) return "homebrew_cask";
  if (has(p, ".app\\Contents\\") || has(r, ".app\\Contents\\")) return "app_bundled";
  if (has(r, "/lib/node_modules/") || has(r, "\\node_modules\\")) return "npm_global";
  if (has(p, ".local/bin") || has(r, ".local/share")) return "native";
  return "path";
}

bool under_homebrew_prefix(std::string_view path, const std::optional<std::string>& realpath) {
  for (std::string_view prefix : {"/opt/homebrew/", "/usr/local/"}) {
    if (path.starts_with(prefix) || (realpath && realpath->starts_with(prefix))) return true;
  }
  return false;
}

// The lowest rank is preferred within these weights: at index 1, an executable found on PATH gets
// 1, a Homebrew one 1001 and a native one 3001. Groups stay apart while the index is below 1000.
std::uint32_t candidate_rank(std::uint32_t index, bool found_on_path, std::string_view source,
                             std::string_view path, const std::optional<std::string>& realpath) {
  std::uint32_t offset = 4000;
  // These two sources are tested before found_on_path, so being on PATH does not lift them: a
  // bundled app at index 2 still gets 20002.
  if (source == "app_bundled") {
    offset = 20000;
  } else if (source == "npm_managed") {
    offset = 10000;
  } else if (found_on_path) {
    offset = 0;
  } else if (source == "homebrew_cask" || source == "homebrew_formula" ||
             under_homebrew_prefix(path, realpath)) {
    offset = 1000;
  } else if (source == "native") {
    offset = 3000;
  } else if (source == "npm_global" || source == "bun_global") {
    offset = 2000;
  }
  return index + offset;  // unsigned wrap-around, as the rank is a 32-bit weight
}

std::string source_label(const AgentCommandSpec& spec, std::string_view source,
                         std::string_view path, const std::optional<std::string>& realpath) {
  // Tested before the catalog label, which would otherwise hide that this npm lives under a
  // Homebrew prefix.
  if (source == "npm_global" && under_homebrew_prefix(path, realpath)) {
    return "npm global (Homebrew prefix)";
  }
  if (auto it = spec.sources.find(std::string(source));
      it != spec.sources.end() && it->second.label) {
    return *it->second.label;
  }
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"npm_managed", "Quillbay npm"},          {"bun_global", "Bun global"},
      {"homebrew_formula", "Homebrew formula"}, {"homebrew_cask", "Homebrew cask"},
      {"app_bundled", "Bundled app"},           {"npm_global", "npm global"},
      {"native", "Native installer"},           {"path", "PATH"},
  };
  for (const auto& [key, label] : kDefaults) {
    if (key == source) return std::string(label);
  }
  // Reached for names missing from the table, such as "manual_path".
  return "PATH";
}

LauncherKind launcher_kind(const std::filesystem::path& path) {
  auto ext = split_name(path.filename().string()).extension;
  // An extension that is not valid UTF-8 counts as no extension; launcher_key treats it the same
  // way.
  if (!ext || !text::is_valid_utf8(*ext)) return LauncherKind::Bare;
  std::string lower = text::ascii_lower(*ext);
  if (lower == "cmd") return LauncherKind::Cmd;
  if (lower == "bat") return LauncherKind::Bat;
  if (lower == "ps1") return LauncherKind::Ps1;
  return LauncherKind::Other;
}

std::optional<std::string> launcher_key(const std::filesystem::path& path,
                                        std::string_view program) {
  std::filesystem::path program_path{std::string(program)};
  std::string program_name = program_path.filename().string();
  if (program_name.empty()) return std::nullopt;
  // Only the file name of the program counts, without its extension, so "codex" and "/x/codex.cmd"
  // look for the same stem.
  std::string stem = text::ascii_lower(split_name(program_name).stem);
  NameParts name = split_name(path.filename().string());
  if (text::ascii_lower(name.stem) != stem) return std::nullopt;
  if (name.extension && text::is_valid_utf8(*name.extension)) {
    std::string lower = text::ascii_lower(*name.extension);
    // An empty extension is refused here too, so "codex." gets no key while plain "codex" does.
    if (lower != "cmd" && lower != "bat" && lower != "ps1") return std::nullopt;
  }
  std::filesystem::path folder = path.parent_path();
  // Resolving the folder rather than the file gives launchers reached through a linked folder the
  // same key, and keeps each launcher's own link target out of it.
  std::string folder_text = canonical_text(folder).value_or(text::path_display(folder));
  return "windows-command-shim:" + text::ascii_lower(folder_text) + "\\" + stem;
}

// Builds the candidate for a path chosen by hand. It skips classification and ranking, and the
// path need not exist: realpath is then left empty.
AgentCandidate AgentCandidate::manual(const std::filesystem::path& path, std::string label) {
  AgentCandidate candidate;
  candidate.path = text::path_display(path);
  candidate.realpath = canonical_text(path);
  candidate.source = "manual_path";
  candidate.source_label = std::move(label);
  candidate.rank = 0;
  candidate.is_user_default = true;
  return candidate;
}

}  // namespace qb::agents::detection

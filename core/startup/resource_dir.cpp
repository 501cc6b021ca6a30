#include "core/startup/resource_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/config/paths.h"
#include "core/log/setup.h"

namespace qb::startup {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The development tree this program was built from.
std::optional<fs::path> build_source_tree() {
  fs::path tree(QB_SOURCE_DIR);
  if (!tree.is_absolute()) return std::nullopt;
  return tree;
}

}  // namespace

std::optional<fs::path> running_exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<std::string> companion_file_names(std::string_view base, bool windows) {
  std::string name(base);
  if (windows) return {name + ".exe", name + "-x86_64-pc-windows-msvc.exe"};
  return {name, name + "-x86_64-unknown-linux-gnu"};
}

std::vector<fs::path> companion_search_dirs(const std::optional<fs::path>& exe_dir,
                                            const std::optional<fs::path>& source_tree) {
  std::vector<fs::path> dirs;
  auto add = [&dirs](fs::path dir) {
    for (const auto& known : dirs) {
      if (config::components_equal(known, dir)) return;
    }
    dirs.push_back(std::move(dir));
  };
  if (exe_dir) {
    const fs::path& d = *exe_dir;
    add(d);
    add(d / "resources");
    add(d / "_up_" / "resources");
    add(d / ".." / "Resources");
    add(d / ".." / "Resources" / "_up_" / "resources");
  }
  if (source_tree) {
    const fs::path& s = *source_tree;
    add(s / "target" / "debug");
    add(s / "target" / "release");
    add(s / "desktop" / "binaries");
  }
  return dirs;
}

std::vector<fs::path> companion_candidates(std::string_view base,
                                           const std::optional<fs::path>& exe_dir,
                                           const std::optional<fs::path>& source_tree,
                                           bool windows) {
  const auto names = companion_file_names(base, windows);
  std::vector<fs::path> out;
  for (const auto& dir : companion_search_dirs(exe_dir, source_tree)) {
    for (const auto& name : names) out.push_back(dir / name);
  }
  return out;
}

std::expected<fs::path, std::string> resolve_companion_executable_in(
    std::string_view base, std::string_view override_var, const std::optional<fs::path>& exe_dir,
    const std::optional<fs::path>& source_tree) {
  const std::string var(override_var);
  if (const char* value = std::getenv(var.c_str())) {
    fs::path path(value);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::unexpected(var + " is not a file: " + path.string());
  }
  const auto candidates = companion_candidates(base, exe_dir, source_tree, kWindows);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  std::string listed;
  for (const auto& candidate : candidates) {
    if (!listed.empty()) listed += ", ";
    listed += candidate.string();
  }
  return std::unexpected(std::string(base) + " binary not found; searched: " + listed +
                         "; build it or set " + var);
}

std::expected<fs::path, std::string> resolve_companion_executable(std::string_view base,
                                                                  std::string_view override_var) {
  return resolve_companion_executable_in(base, override_var, running_exe_dir(),
                                         build_source_tree());
}

std::filesystem::path log_dir() {
  return config::data_dir() / "logs" / "runtime";
}

void init_logging() {
  log::init_logging(log_dir());
}

}  // namespace qb::startup

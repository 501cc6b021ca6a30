/*
 * Finds the window module on disk, loads it and calls its one entry symbol to get a WindowShell.
 * Each step that fails returns its own reason, and the display is checked first so that a run
 * without one never loads GTK.
 */
#include "desktop/shell/window_shell.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace qb::desktop::shell {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// For the program folder /opt/qb/bin the second entry is /opt/qb/bin/../lib/quillbay.
std::vector<std::filesystem::path> window_module_dirs(const std::filesystem::path& program_dir) {
  return {program_dir, program_dir / ".." / "lib" / "quillbay"};
}

std::expected<std::unique_ptr<WindowShell>, std::string> open_window_shell(
    WindowOptions options, const std::vector<std::filesystem::path>& module_dirs) {
  if (!display_named()) return std::unexpected(std::string("no display is set"));
  std::optional<std::filesystem::path> path;
  std::string searched;
  for (const auto& dir : module_dirs) {
    // With the error code overload, a folder that cannot be examined counts as not holding the
    // module instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / kWindowModule, ec)) {
      path = dir / kWindowModule;
      break;
    }
    searched += (searched.empty() ? "" : ", ") + (dir / kWindowModule).string();
  }
  if (!path) return std::unexpected("the window module cannot be loaded: none of " + searched);
  // Kept loaded until the program ends: GTK cannot be unloaded.
  void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("the window module cannot be loaded: " +
                           std::string(why != nullptr ? why : path->string()));
  }
  auto entry =
      reinterpret_cast<WindowModuleEntry>(::dlsym(module, std::string(kWindowModuleEntry).c_str()));
  if (entry == nullptr)
    return std::unexpected("the window module has no " + std::string(kWindowModuleEntry));
  // The module does not link the JSON library, so the picker's functions are handed over here,
  // before the entry call.
  options.picker = {parse_pick_request, pick_answer};
  std::string error;
  // The options live only as long as this call, so the window must copy what it keeps.
  WindowShell* opened = entry(&options, &error);
  if (opened == nullptr) return std::unexpected(std::move(error));
  return std::unique_ptr<WindowShell>(opened);
}

}  // namespace qb::desktop::shell

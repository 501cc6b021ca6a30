// The desktop app records of other programs' making: desktop-apps.detected.json (read for both
// platforms, from the text and from the data folder) and PowerShell's Start app listing. A file
// that reads writes back as JSON that reads to the same record; the listing's options are
// unique by id, never blank, and recommended ones come first.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "desktop/apps/detection.h"
#include "desktop/apps/detection_file.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
namespace apps = desktop::apps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::as_text(data, size);
  fuzz::write_file(fuzz::scratch_dir() / "desktop-apps.detected.json", text);
  const auto linux_file = apps::parse_detection_file(text, apps::Platform::Linux);
  fuzz::check(apps::read_detection_file(apps::Platform::Linux) == linux_file,
              "the data folder's file reads as its text");
  for (const auto& file : {linux_file, apps::parse_detection_file(text, apps::Platform::Windows)}) {
    if (!file) continue;
    const auto platform =
        file->platform == "linux" ? apps::Platform::Linux : apps::Platform::Windows;
    fuzz::check(apps::parse_detection_file(apps::detection_file_to_json(*file), platform) == file,
                "a detection file reads back as written");
  }

  auto options = apps::parse_start_apps(text, "codex-desktop");
  if (options) {
    std::set<std::string> ids;
    bool recommended = true;
    for (const apps::WindowsStartApp& app : *options) {
      fuzz::check(!app.name.empty() && !app.app_id.empty(), "options are never blank");
      fuzz::check(ids.insert(app.app_id).second, "an id is offered once");
      fuzz::check(recommended || !app.recommended, "recommended options come first");
      recommended = app.recommended;
    }
  }
  (void)apps::is_start_app_id(text);
  (void)apps::start_process_target(text);
  return 0;
}

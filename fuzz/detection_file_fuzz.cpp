// agents.detected.json: read for both platforms, straight from the text and from the data
// folder. A file that reads writes back as JSON that reads to the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agents/detection/detection_file.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
namespace detection = agents::detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::as_text(data, size);
  fuzz::write_file(fuzz::scratch_dir() / "agents.detected.json", text);
  const auto from_folder = detection::read_detection_file();
  const auto linux_file = detection::parse_detection_file(text, detection::Platform::Linux);
  fuzz::check(from_folder == linux_file, "the data folder's file reads as its text");
  for (const auto& file :
       {linux_file, detection::parse_detection_file(text, detection::Platform::Windows)}) {
    if (!file) continue;
    const auto platform =
        file->platform == "linux" ? detection::Platform::Linux : detection::Platform::Windows;
    const auto again =
        detection::parse_detection_file(detection::detection_file_to_json(*file), platform);
    fuzz::check(again == file, "a detection file reads back as written");
  }
  return 0;
}

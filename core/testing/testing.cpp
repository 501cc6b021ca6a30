/*
 * Gives tests a temporary folder, whole-file reads and writes, the path of a fake agent script and
 * a polling wait. The folder lives as long as its TempDir object, while the other helpers keep no
 * state between calls.
 */
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::testing {

TempDir::TempDir(std::string_view label) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("qb-" + std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away; give them back so everything can go.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty text, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare name such as "a.txt" has no parent, and create_directories is not called with an empty
  // path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path fake_agent_script() {
  return std::filesystem::path(QB_SOURCE_DIR) / "tests" / "fake_agents" / "acp_agent.mjs";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
    // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms: quick conditions return soon and
    // slow ones cost little CPU.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // One last check catches a condition met during the final pause, and makes a zero limit still
  // test once.
  return condition();
}

}  // namespace qb::testing

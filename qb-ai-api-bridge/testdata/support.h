#pragma once

// Golden files of the library's tests, under qb-ai-api-bridge/testdata/. With QB_UPDATE_GOLDEN
// set in the environment, a comparison writes the file instead of reading it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::testdata {

// The four API kinds under the names of their fixture folders and files.
struct Kind {
  neutral::ApiType type;
  const char* name;
};
inline constexpr Kind kKinds[] = {
    {neutral::ApiType::OpenAiResponses, "openai_responses"},
    {neutral::ApiType::OpenAiChat, "openai_chat"},
    {neutral::ApiType::Anthropic, "anthropic_messages"},
    {neutral::ApiType::Gemini, "gemini_generate_content"},
};

inline std::filesystem::path root() {
  return QB_BRIDGE_TESTDATA;
}

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The regular files of a folder, sorted by name.
inline std::vector<std::filesystem::path> files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The golden text at `path` (empty when there is none); with QB_UPDATE_GOLDEN set, `actual` is
// written there first.
inline std::string golden(const std::filesystem::path& path, const std::string& actual) {
  if (std::getenv("QB_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  return read(path);
}

}  // namespace qb::api_bridge::testdata

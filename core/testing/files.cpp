/*
 * Moves whole files between disk and memory in binary mode, so bytes pass unchanged. The readers
 * build on each other, from lines to parsed JSON, and write_script() goes through write_file()
 * before it sets the mode.
 */
#include "core/testing/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qb::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // A line feed ends a line rather than starting another: "a\nb" and "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::vector<json::Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<json::Json> out;
  for (const std::string& line : read_lines(path)) out.push_back(json::Json::parse(line));
  return out;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // EXPECT_EQ does not stop the function; after a failed stat the zeroed struct makes the result
  // 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare name such as "a.txt" has no parent path, and there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  std::string text = "#!/bin/sh\n";
  text += body;
  if (!text.ends_with('\n')) text += '\n';
  write_file(path, text);
  namespace fs = std::filesystem;
  // Adds to the bits the file already has: 0644 becomes 0754.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
}

}  // namespace qb::testing

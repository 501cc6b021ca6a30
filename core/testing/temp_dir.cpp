/*
 * Creates a uniquely named temporary folder and removes it with its content on destruction. The
 * constructor settles path_, and the helpers resolve their argument against it, create the entry
 * and return the full path. Their argument should be relative, since joining an absolute path
 * would discard path_.
 */
#include "core/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/testing/files.h"

namespace qb::testing {

TempDir::TempDir(std::string_view label) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("qb-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away; give them back so everything can go.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  // The error_code overloads keep file system errors from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::dir(const std::filesystem::path& rest) const {
  std::filesystem::create_directories(path_ / rest);
  return path_ / rest;
}

std::filesystem::path TempDir::file(const std::filesystem::path& rest,
                                    std::string_view content) const {
  write_file(path_ / rest, content);
  return path_ / rest;
}

std::filesystem::path TempDir::script(const std::filesystem::path& rest,
                                      std::string_view body) const {
  write_script(path_ / rest, body);
  return path_ / rest;
}

}  // namespace qb::testing

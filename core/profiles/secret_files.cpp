/*
 * Decides whether a path leads to a secret file by comparing device and inode rather than names.
 * The list of candidates is built anew for a check and not cached, so a profile added later is
 * covered.
 */
#include "core/profiles/secret_files.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "core/auth/auth.h"
#include "core/config/paths.h"
#include "core/profiles/google_oauth/credentials.h"
#include "core/profiles/profile_files.h"

namespace qb::profiles {

namespace {

std::vector<std::filesystem::path> secret_files() {
  const auto data = config::data_dir();
  std::vector<std::filesystem::path> out{
      auth::auth_file_path(),
      data / auth::kMcpAuthFileName,
      data / auth::kLocalApiAuthFileName,
      data / auth::kLocalAgentApiAuthFileName,
      config::settings_path(),
      google_oauth::credentials_path(),
  };
  std::error_code ec;
  // With no profiles folder, ec is set and the loop does not run, which leaves the fixed entries.
  // The error_code forms keep a failed read from throwing.
  for (std::filesystem::directory_iterator it(profiles_dir(), ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(it->path());
  return out;
}

}  // namespace

bool is_data_secret_file(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  for (const auto& secret : secret_files()) {
    struct stat other {};
    if (::stat(secret.c_str(), &other) == 0 && other.st_dev == file.st_dev &&
        other.st_ino == file.st_ino)
      return true;
  }
  return false;
}

}  // namespace qb::profiles

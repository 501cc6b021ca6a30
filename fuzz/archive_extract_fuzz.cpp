// Archives from anywhere, unpacked into a folder of a scratch sandbox: whatever the entries say,
// nothing appears in the sandbox outside the destination, every link below the destination
// resolves inside it, only folders, regular files and links are made, and the path rule keeps
// entry paths relative and free of "..".
//
// The first byte chooses the reader (even: zip, odd: tar.gz); the rest is the archive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/archive/extract.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace stdfs = std::filesystem;

bool is_within(const stdfs::path& root, const stdfs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

void check_path_rule(std::string_view entry) {
  const auto rel = archive::safe_relative_path(entry);
  if (!rel) return;
  fuzz::check(rel->is_relative() && !rel->has_root_path(), "relative entry path");
  for (const auto& part : *rel) {
    fuzz::check(part != ".." && part != "." && !part.empty(), "plain components only");
  }
}

void check_sandbox(const stdfs::path& sandbox, const stdfs::path& dest) {
  std::error_code ec;
  const auto root = stdfs::canonical(dest, ec);
  for (auto it = stdfs::recursive_directory_iterator(sandbox, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (is_within(path, dest)) continue;  // the folders down to the destination
    fuzz::check(is_within(dest, path), "entry outside the destination");
    const auto status = stdfs::symlink_status(path, ec);
    const auto type = status.type();
    fuzz::check(type == stdfs::file_type::regular || type == stdfs::file_type::directory ||
                    type == stdfs::file_type::symlink,
                "only folders, files and links");
    if (type == stdfs::file_type::symlink) {
      const auto resolved = stdfs::weakly_canonical(path, ec);
      fuzz::check(ec || is_within(root, resolved), "link leading out of the destination");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const auto kind = data[0] % 2 == 0 ? archive::ArchiveKind::Zip : archive::ArchiveKind::TarGz;
  check_path_rule(bytes);

  const stdfs::path sandbox = fuzz::scratch_dir() / "sandbox";
  const stdfs::path dest = sandbox / "out" / "dest";
  std::error_code ec;
  stdfs::remove_all(sandbox, ec);
  (void)archive::extract_memory_blocking(bytes, kind, dest);
  check_sandbox(sandbox, dest);
  return 0;
}

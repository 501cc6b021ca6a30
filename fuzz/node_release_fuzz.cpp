// What the release servers send: the Node.js release index, a SHASUMS256.txt list and a Git for
// Windows release record. The readers never fail by crashing, a chosen build is an LTS build that
// lists the token and has no newer rival, a digest read from the list is one piece without white
// space, and a chosen Portable Git asset has the asset name's form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtimes/releases.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

void check_index(std::string_view text) {
  const auto entries = runtimes::read_node_index(text);
  if (!entries) return;
  for (const std::string_view token : {"linux-x64", "win-x64-zip"}) {
    const auto chosen = runtimes::select_node_lts(*entries, token);
    if (!chosen) continue;
    fuzz::check(chosen->is_lts(), "chosen build is LTS");
    fuzz::check(std::find(chosen->files.begin(), chosen->files.end(), token) != chosen->files.end(),
                "chosen build lists the token");
    const auto key = runtimes::parse_version(chosen->version).value_or(runtimes::VersionKey{});
    for (const auto& e : *entries) {
      if (!e.is_lts() || std::find(e.files.begin(), e.files.end(), token) == e.files.end())
        continue;
      fuzz::check(runtimes::parse_version(e.version).value_or(runtimes::VersionKey{}) <= key,
                  "no newer LTS build");
    }
  }
}

void check_shasums(std::string_view text) {
  const auto digest = runtimes::node_checksum(text, "node-v22.12.0-linux-x64.tar.gz");
  if (!digest) return;
  fuzz::check(!digest->empty(), "digest not empty");
  fuzz::check(digest->find_first_of(" \t\r\n\v\f") == std::string::npos, "digest is one piece");
}

void check_git_release(std::string_view text) {
  const auto release = runtimes::read_git_for_windows_release(text);
  if (!release) return;
  fuzz::check(!release->draft && !release->prerelease, "stable release");
  if (const auto asset = release->select_64bit_asset()) {
    const std::string name = text::ascii_lower(asset->name);
    fuzz::check(name.starts_with("portablegit-") && name.ends_with(".7z.exe") &&
                    name.find("64-bit") != std::string::npos,
                "Portable Git asset name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_index(text);
  check_shasums(text);
  check_git_release(text);
  (void)runtimes::parse_version(text);
  return 0;
}

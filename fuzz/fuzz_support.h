#pragma once

// Shared set-up of the fuzz programs: a private data folder, files written from the input,
// log lines formatted but dropped, and checks whose failure is reported as a crash.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "core/log/filter.h"
#include "core/log/setup.h"

namespace qb::fuzz {

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process, removed when the process exits, made the data folder of the program
// (QUILLBAY_DATA_DIR) on first use. It lies below TMPDIR when that is set, else in memory
// (/dev/shm) where the machine has that: the targets rewrite a file per input, which a disk
// makes many times slower.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec) &&
        ::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    }
    std::string pattern = (base / "qb-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("QUILLBAY_DATA_DIR", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Replaces the file at `path` with exactly `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

// Every log line is formatted (so the formatting sees the input too) and then dropped.
inline void quiet_logging() {
  static const bool installed =
      log::install(*log::Filter::parse("trace"), {std::make_shared<spdlog::sinks::null_sink_mt>()});
  (void)installed;
}

// A broken property of the code under test: reported with `what`, then a crash for libFuzzer.
inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace qb::fuzz

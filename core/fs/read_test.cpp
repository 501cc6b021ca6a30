/*
 * Checks read_file on real files: contents come back byte for byte, and a failure carries both the
 * step with its path and the system's error code.
 */
#include "core/fs/read.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/error.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(FsReadFile, ReturnsEveryByteUnchanged) {
  qb::testing::TempDir tmp("read-file");
  std::string large;
  // The pattern repeats every 251 bytes, and 16384 is no multiple of 251, so blocks of one read
  // that were swapped would change the result.
  for (int i = 0; i < 100000; ++i) large.push_back(static_cast<char>(i * 7 % 251));
  // The binary row gives its length as 7, because a plain literal would end at the NUL byte.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"binary", std::string("a\0b\r\n\xff\xfe", 7)},
      {"larger than one read", large},
  };
  for (const auto& c : cases) {
    const stdfs::path path = tmp / c.name;
    qb::testing::write_file(path, c.bytes);
    const auto read = read_file(path);
    ASSERT_TRUE(read) << c.name << ": " << read.error().chained();
    EXPECT_EQ(*read, c.bytes) << c.name;
  }

  // A symbolic link is read through.
  stdfs::create_symlink(tmp / "binary", tmp / "link");
  EXPECT_EQ(read_file(tmp / "link").value_or(""), cases[1].bytes);
}

TEST(FsReadFile, FailsWithTheStepThePathAndTheOsError) {
  qb::testing::TempDir tmp("read-file");
  const stdfs::path missing = tmp / "missing.json";
  const auto absent = read_file(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(absent.error().context, "read " + missing.string());
  // chained() joins the context and the cause's text with ": ".
  EXPECT_EQ(absent.error().chained(),
            "read " + missing.string() + ": " + platform::os_error_text(absent.error().cause));

  const auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().cause, std::errc::is_a_directory);
}

}  // namespace
}  // namespace qb::fs

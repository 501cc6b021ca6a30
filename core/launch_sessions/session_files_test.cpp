/*
 * Pins down the helpers that the session readers build on: turning time stamps into Unix seconds,
 * matching extensions and stems, reading a first line, splitting text into lines, walking a tree
 * for *.jsonl files and hashing. Tests that need files build them in a temporary folder of their
 * own, so they share no state and can run in any order. Many cases check where input is refused,
 * because the readers take an empty optional as the sign to skip a file.
 */
#include "core/launch_sessions/session_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::launch_sessions {
namespace {

// The offset is subtracted from the local time: 10:00 at +02:00 is 08:00 UTC, and midnight at
// -01:30 becomes 01:30 UTC, which is 1709164800 + 5400 = 1709170200. Fractions of a second are cut
// off, not rounded, so .999999 still gives 1714550400.
TEST(SessionFiles, Rfc3339Seconds) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"2024-05-01T08:00:00Z", 1714550400},
      {"2024-05-01T10:00:00+02:00", 1714550400},
      {"2024-05-01t08:00:00z", 1714550400},
      {"2024-05-01 08:00:00.999999Z", 1714550400},
      {"2025-01-02T00:00:00+02:00", 1735768800},
      {"2024-02-29T00:00:00-01:30", 1709170200},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},  // before the epoch
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2024-05-01T08:00:00", std::nullopt},   // no offset
      {"2024-05-01T08:00Z", std::nullopt},
      {"2024-05-01T08:00:00.Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:00:00+0200", std::nullopt},
      {"2024-05-01T08:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_secs(c.text), c.secs) << c.text;
}

// A dot at the very start of a name does not begin an extension, so ".jsonl" has none, while
// "..jsonl" is the stem "." followed by the extension. The match is case-sensitive and looks at
// the last extension only.
TEST(SessionFiles, ExtensionsAndStems) {
  const struct {
    std::string_view name;
    bool jsonl;
  } cases[] = {{"a.jsonl", true}, {"a.b.jsonl", true}, {".jsonl", false},      {"a.JSONL", false},
               {"a.json", false}, {"jsonl", false},    {"a.jsonl.bak", false}, {"..jsonl", true}};
  for (const auto& c : cases) EXPECT_EQ(has_extension(c.name, "jsonl"), c.jsonl) << c.name;
  EXPECT_EQ(utf8_stem("/x/abc.jsonl"), "abc");
  // The byte 0xff cannot occur in UTF-8, so there is no stem to give, even though the file system
  // may accept such a name.
  EXPECT_EQ(utf8_stem(std::string("/x/a\xff.jsonl")), std::nullopt);
}

TEST(SessionFiles, FirstLine) {
  qb::testing::TempDir dir;
  // At 20,008 bytes the line is meant to outgrow a modest read buffer, so a reader that stops
  // after one chunk would fail here.
  const std::string long_line = "{\"k\":\"" + std::string(20'000, 'x') + "\"}";
  qb::testing::write_file(dir / "long", long_line + "\nsecond\n");
  qb::testing::write_file(dir / "crlf", "first\r\nsecond");
  qb::testing::write_file(dir / "no-lf", "only");
  qb::testing::write_file(dir / "empty", "");
  qb::testing::write_file(dir / "bad", "ab\xff\n");
  // The line terminator stays part of the result, both LF and CRLF; callers must cope with it.
  EXPECT_EQ(read_first_line(dir / "long"), long_line + "\n");
  EXPECT_EQ(read_first_line(dir / "crlf"), "first\r\n");
  EXPECT_EQ(read_first_line(dir / "no-lf"), "only");
  // An empty file is a successful read of an empty line, unlike the missing or undecodable files
  // below, which give no value.
  EXPECT_EQ(read_first_line(dir / "empty"), "");
  EXPECT_EQ(read_first_line(dir / "bad"), std::nullopt);
  EXPECT_EQ(read_first_line(dir / "missing"), std::nullopt);
  // A FIFO named like a session file is skipped instead of blocking the listing.
  ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
  // Nothing opens the write end of this pipe, so an ordinary blocking open for reading would hang
  // the test.
  EXPECT_EQ(read_first_line(dir / "pipe.jsonl"), std::nullopt);
  EXPECT_EQ(read_first_line(dir.path()), std::nullopt);
}

TEST(SessionFiles, LinesSplitAtLineFeeds) {
  std::vector<std::string> lines;
  // One CR directly before an LF is dropped with it, and an empty line is still reported. The last
  // piece has no LF, so its CR is kept as content.
  for_each_line("a\r\nb\n\nc\r", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\r"}));
}

TEST(SessionFiles, WalkFindsNestedFilesFollowsLinksAndStopsAtCycles) {
  qb::testing::TempDir dir;
  qb::testing::write_file(dir / "root/a.jsonl", "");
  qb::testing::write_file(dir / "root/deep/er/b.jsonl", "");
  qb::testing::write_file(dir / "root/x.jsonl/c.jsonl", "");  // a folder named *.jsonl is walked
  qb::testing::write_file(dir / "root/d.json", "");
  qb::testing::write_file(dir / "outside/e.jsonl", "");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "root/link");
  // The link leads back to the root from inside it. Without cycle detection the walk would report
  // root/deep/loop/a.jsonl and so on, ever deeper.
  std::filesystem::create_directory_symlink(dir / "root", dir / "root/deep/loop");
  std::vector<std::string> seen;
  const auto error = walk_jsonl_files(dir / "root", [&](const std::filesystem::path& p) {
    seen.push_back(p.lexically_relative(dir.path()).string());
  });
  EXPECT_FALSE(error);
  // Directory iteration has no specified order, so the paths are sorted before they are compared.
  std::ranges::sort(seen);
  // A file reached through a link is reported under the link's path, root/link/e.jsonl, not under
  // the folder the link points to.
  EXPECT_EQ(seen, (std::vector<std::string>{"root/a.jsonl", "root/deep/er/b.jsonl",
                                            "root/link/e.jsonl", "root/x.jsonl/c.jsonl"}));
  EXPECT_TRUE(walk_jsonl_files(dir / "none", [](const auto&) {}));
}

TEST(SessionFiles, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The limit itself still counts as seconds; one more is taken as milliseconds and divided by
  // 1000, dropping the remainder.
  EXPECT_EQ(seconds_from_secs_or_millis(1'000'000'000'000), 1'000'000'000'000u);
  EXPECT_EQ(seconds_from_secs_or_millis(1'000'000'000'001), 1'000'000'000u);
}

}  // namespace
}  // namespace qb::launch_sessions

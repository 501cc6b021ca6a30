/*
 * Checks that a log's in-memory projection folds just the lines added since the last refresh,
 * starts again when the file under it changes, and reports torn, unreadable and refused lines as
 * expected. The fixture holds a temporary log and a cache whose apply callback counts its calls,
 * which tells an incremental fold from a full one. Each test changes the file, refreshes and
 * compares texts, counts or error messages. The cache keeps its position between refreshes, so the
 * order of steps within a test matters.
 */
#include "core/storage/jsonl_projection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/storage/jsonl.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::storage::jsonl {

struct Entry {
  std::uint8_t schema_version = 1;
  std::string text;
};

}  // namespace qb::storage::jsonl

// Reading and appending an Entry go through this description, and its field names must match the
// JSON keys that the helper below writes by hand.
template <>
struct qb::json::Describe<qb::storage::jsonl::Entry> {
  using E = qb::storage::jsonl::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{field("schema_version", &E::schema_version), field("text", &E::text)};
};

namespace qb::storage::jsonl {
namespace {

namespace stdfs = std::filesystem;
using Texts = std::vector<std::string>;

// The text goes in unescaped, so it must not need JSON escaping. No line feed is added, which lets
// a test leave the last line open.
std::string line(const std::string& text) {
  return R"({"schema_version":1,"text":")" + text + "\"}";
}

// A projection of the texts in order; the text "refused" is refused. Counts what it folds.
class CachedProjectionTest : public ::testing::Test {
 protected:
  using Cache = CachedProjection<Entry, Texts, std::string>;

  std::expected<void, Cache::RefreshError> refresh() {
    return cache_.refresh(log_,
                          [this](Texts& texts, const Entry& e) -> std::expected<void, std::string> {
                            // Counted before the refusal check, so a refused record counts as
                            // well. The refusal comes before the push, because apply must leave
                            // the projection unchanged when it refuses.
                            ++folded_;
                            if (e.text == "refused") return std::unexpected("refused record");
                            texts.push_back(e.text);
                            return {};
                          });
  }
  // Refreshes, expecting success; yields the texts and how many records were folded for it.
  std::pair<Texts, int> fold() {
    const int before = folded_;
    auto done = refresh();
    EXPECT_TRUE(done.has_value());
    return {cache_.projection(), folded_ - before};
  }
  void put(const std::string& text) { qb::testing::write_file(log_, text); }
  void add(const std::string& text) {  // another writer appending bytes
    std::ofstream(log_, std::ios::binary | std::ios::app) << text;
  }
  // Each call runs a refresh of its own, so calling it twice shows whether an error repeats.
  std::string error_text() {
    auto done = refresh();
    if (done) return "<no error>";
    return std::visit(
        [](const auto& e) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, JsonlError>)
            return e.message();
          else
            return e;
        },
        done.error());
  }

  qb::testing::TempDir tmp_{"jsonl-tail"};
  // Must stay declared after tmp_, whose path its initializer uses.
  const stdfs::path log_ = tmp_.path() / "events.jsonl";
  Cache cache_;
  int folded_ = 0;
};

TEST_F(CachedProjectionTest, FoldsOnlyTheLinesAddedSinceTheLastRefresh) {
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{}, 0}));  // no file yet
  put(line("a") + "\n\n" + line("b") + "\n");
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a", "b"}, 2}));
  EXPECT_EQ(fold().second, 0);

  ASSERT_TRUE(append_event(log_, Entry{1, "c"}).has_value());  // this process
  add(line("d") + "\r\n");                                     // another one
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a", "b", "c", "d"}, 2}));

  // A last line without its line feed is taken, and its line feed added later is not a line.
  add(line("e"));
  // Appending f finds e unterminated but readable, so it writes a line feed first. The next
  // refresh steps over that byte without counting a line.
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a", "b", "c", "d", "e"}, 1}));
  ASSERT_TRUE(append_event(log_, Entry{1, "f"}).has_value());
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a", "b", "c", "d", "e", "f"}, 1}));
  add("{\"schema\n");
  EXPECT_EQ(error_text(), "failed to parse jsonl event at " + log_.string() +
                              ":8: EOF while parsing a string at line 1 column 8");
}

TEST_F(CachedProjectionTest, AFileThatIsNotTheOneReadIsFoldedAgain) {
  const std::string ab = line("a") + "\n" + line("b") + "\n";
  struct Case {
    const char* what;
    std::function<void()> change;
    Texts want;
  };
  // The cached position stands at byte 64, two lines of 32 bytes. The shortened file has 32 bytes,
  // fewer than that offset, while an in-place rewrite of 64 bytes or more shows in the saved bytes
  // before it.
  const Case cases[] = {
      {"rewritten in place, longer",
       [&] { put(line("x") + "\n" + line("yy") + "\n" + line("z") + "\n"); },
       {"x", "yy", "z"}},
      {"rewritten in place, same length",
       [&] { put(line("b") + "\n" + line("a") + "\n"); },
       {"b", "a"}},
      {"shortened", [&] { put(line("a") + "\n"); }, {"a"}},
      {"replaced by another file",
       [&] {
         // The new file starts with the same 64 bytes, so its content up to the offset matches and
         // only the file's identity differs.
         const stdfs::path other = tmp_.path() / "other.jsonl";
         qb::testing::write_file(other, ab + line("c") + "\n");
         stdfs::rename(other, log_);
       },
       {"a", "b", "c"}},
      {"removed", [&] { stdfs::remove(log_); }, {}},
  };
  for (const auto& c : cases) {
    put(ab);
    // A fresh cache makes each case start from its own full read of the two lines.
    cache_ = Cache{};
    ASSERT_EQ(fold().first, (Texts{"a", "b"})) << c.what;
    c.change();
    EXPECT_EQ(fold().first, c.want) << c.what;
  }
}

TEST_F(CachedProjectionTest, TornLastLineWaitsUntilItIsComplete) {
  put(line("a") + "\n" + R"({"schema_version":1,"te)");
  log::CaptureSink logs;
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a"}, 1}));
  // The torn line fails to parse before apply is called, so the count is 0, and the offset stays
  // at its start for the next read.
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a"}, 0}));
  int warnings = 0;
  for (const auto& r : logs.records())
    warnings += r.message == "dropped a torn last line of a jsonl log";
  EXPECT_EQ(warnings, 1);  // one warning for one torn line, however often it is read

  add(R"(xt":"b"})"
      "\n");  // the writer finishes it
  EXPECT_EQ(fold(), (std::pair<Texts, int>{{"a", "b"}, 1}));
}

TEST_F(CachedProjectionTest, AnUnreadableOrRefusedLineFailsEveryRefreshUntilTheFileChanges) {
  put(line("a") + "\n" + line("refused") + "\n" + line("b") + "\n");
  auto refused = refresh();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<1>(refused.error()), "refused record");
  // Reading stopped before the refused record, so b is not folded although it is readable.
  EXPECT_EQ(cache_.projection(), Texts{"a"});
  EXPECT_EQ(error_text(), "refused record");  // as a fold of the whole file would say

  put(line("a") + "\n\n" + line("b") + "\n" + R"({"schema_version":1})" + "\n");
  const std::string missing =
      "failed to parse jsonl event at " + log_.string() + ":4: missing field `text`";
  EXPECT_EQ(error_text(), missing);
  EXPECT_EQ(error_text(), missing);
  EXPECT_EQ(cache_.projection(), (Texts{"a", "b"}));

  // This file has 64 bytes, but the position stood at 65 (32 for a, 1 for the blank line, 32 for
  // b), so the log is folded from its start.
  put(line("a") + "\n" + line("c") + "\n");
  EXPECT_EQ(fold().first, (Texts{"a", "c"}));
}

}  // namespace
}  // namespace qb::storage::jsonl

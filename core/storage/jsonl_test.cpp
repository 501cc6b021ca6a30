/*
 * Exercises the jsonl reader, appender and rewriter against real files in a temporary folder,
 * comparing file bytes and error texts exactly. Most tests seed the log through the fixture's
 * `put`, run one operation, then check both its result and what `get` finds on disk. The failure
 * cases provoke real system errors, such as a file size limit or a folder in the way, and check
 * that the old content survives. The last test runs many appends at once through copies of one
 * `JsonlLog`.
 */
#include "core/storage/jsonl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/rt/runtime.h"
#include "core/storage/jsonl_log.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::storage::jsonl {

// Declared in the named namespace, outside the anonymous one, so that the `Describe`
// specialization below can name it. The defaulted comparison is what lets `EXPECT_EQ` compare
// whole vectors of notes.
struct Note {
  std::uint8_t schema_version = 1;
  std::string text;
  std::optional<std::string> extra;
  friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace qb::storage::jsonl

template <>
struct qb::json::Describe<qb::storage::jsonl::Note> {
  using N = qb::storage::jsonl::Note;
  static constexpr std::string_view name = "Note";
  // The order here is the key order of a written line, which the byte comparisons with `kA` and
  // `kB` depend on. `extra` is left out of the line when it is empty, and may be missing on
  // reading.
  static constexpr auto fields =
      std::tuple{field("schema_version", &N::schema_version), field("text", &N::text),
                 optional_field("extra", &N::extra)};
};

namespace qb::storage::jsonl {
namespace {

namespace stdfs = std::filesystem;

const std::string kA = R"({"schema_version":1,"text":"a"})";
const std::string kB = R"({"schema_version":1,"text":"b"})";
const Note kNoteA{1, "a", {}};
const Note kNoteB{1, "b", {}};

class JsonlTest : public ::testing::Test {
 protected:
  void put(const std::string& text) { qb::testing::write_file(log_, text); }
  std::string get() const { return qb::testing::read_file(log_); }
  // Success gives "<no error>", which equals none of the expected texts, so an unexpected success
  // shows up as an ordinary mismatch.
  std::string error_text(const std::string& content) {
    put(content);
    auto read = read_events<Note>(log_);
    return read ? "<no error>" : read.error().message();
  }

  // Must stay declared before `dir_` and `log_`: members are initialized in declaration order, and
  // both paths are derived from it.
  qb::testing::TempDir tmp_{"jsonl"};
  const stdfs::path dir_ = tmp_.path();
  // The fixture does not create the `state` folder, so the first append has to.
  const stdfs::path log_ = dir_ / "state" / "events.jsonl";
};

TEST_F(JsonlTest, AppendCreatesFolderAndWritesOneLinePerRecord) {
  // A log that does not exist yet reads as an empty list, not as an error.
  EXPECT_EQ(read_events<Note>(log_).value(), std::vector<Note>{});
  ASSERT_TRUE(append_event(log_, kNoteA).has_value());
  EXPECT_EQ(get(), kA + "\n");
  // 255 is the largest `schema_version` and must come out as a number, not a character. The line
  // feed must be escaped, or the record would span two lines; the two bytes of é and the slash are
  // written unchanged.
  const Note odd{255, "line\nbreak \"q\" \xC3\xA9/", "x"};
  ASSERT_TRUE(append_event(log_, odd).has_value());
  EXPECT_EQ(
      get(),
      kA + "\n" + R"({"schema_version":255,"text":"line\nbreak \"q\" é/","extra":"x"})" + "\n");
  EXPECT_EQ(read_events<Note>(log_).value(), (std::vector<Note>{kNoteA, odd}));
  struct stat st {};
  ASSERT_EQ(::stat(log_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a folder made in the data folder is private
}

TEST_F(JsonlTest, ReadToleratesLineEndsAndBlankLines) {
  const std::string cases[] = {
      kA + "\r\n" + kB + "\r\n",
      "\n  \t\n" + kA + "\n\xE3\x80\x80\n" + kB,  // blank lines, U+3000, no final line feed
      kA + "  \r\n" + kB + "\n\n",
  };
  for (const auto& c : cases) {
    put(c);
    EXPECT_EQ(read_events<Note>(log_).value(), (std::vector<Note>{kNoteA, kNoteB})) << c;
  }
}

TEST_F(JsonlTest, ReadFailuresNameTheLine) {
  const std::string p = log_.string();
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {kA + "\n\n  \n\n" + R"({"schema_version":1})" + "\n" + kB + "\n",
       "failed to parse jsonl event at " + p + ":5: missing field `text`"},
      {kA + kB + "\n",
       "failed to parse jsonl event at " + p + ":1: trailing characters at line 1 column 32"},
      {"\xEF\xBB\xBF" + kA + "\n",
       "failed to parse jsonl event at " + p + ":1: expected value at line 1 column 1"},
      {kA + "\n{\"schema_version\":1,\"te\n" + kB + "\n",
       "failed to parse jsonl event at " + p +
           ":2: EOF while parsing a string at line 1 column 23"},
      {kA + "\n\"a\xFF\"\n", "jsonl io error at " + p + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.content), c.want);
}

TEST_F(JsonlTest, TornLastLineIsDroppedAndTruncatedBeforeTheNextAppend) {
  // Neither tail ends in a line feed, which sets them apart from the failures above: the same cut
  // followed by a line feed is a parse error.
  const std::string torn_tails[] = {
      R"({"schema_version":1,"te)",
      "{\"schema_version\":1,\"text\":\"\xC3",  // cut inside a two-byte character
  };
  for (const auto& tail : torn_tails) {
    put(kA + "\n" + tail);
    {
      // Lives in its own block so that it is gone before the append, and the count of one warning
      // covers the read alone.
      log::CaptureSink sink;
      EXPECT_EQ(read_events<Note>(log_).value(), std::vector<Note>{kNoteA});
      const auto records = sink.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      ASSERT_FALSE(records[0].fields.empty());
      EXPECT_EQ(records[0].fields[0].key, "path");
      EXPECT_EQ(records[0].fields[0].value, log_.string());
    }
    ASSERT_TRUE(append_event(log_, kNoteB).has_value());
    // Had the tail stayed, the new record would have been glued to it and both would be
    // unreadable.
    EXPECT_EQ(get(), kA + "\n" + kB + "\n");
  }
}

TEST_F(JsonlTest, CompleteLastLineWithoutLineFeedIsKeptByTheNextAppend) {
  // Without an added line feed the next record would land on the same line, which the reader
  // rejects as trailing characters.
  put(kA);
  ASSERT_TRUE(append_event(log_, kNoteB).has_value());
  EXPECT_EQ(get(), kA + "\n" + kB + "\n");
}

TEST_F(JsonlTest, FailedAppendLeavesTheFileAsItWas) {
  put(kA + "\n");
  const auto size = stdfs::file_size(log_);
  // A file size limit a few bytes above the current size makes the write stop part-way.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The record and its line feed need 32 bytes but only 5 fit. Only the soft limit is lowered, so
  // the old value can be set again without privileges.
  small.rlim_cur = size + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto appended = append_event(log_, kNoteB);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  // Checked only after the limit and signal are restored, because a failing ASSERT returns at once
  // and would leave the small limit on later tests.
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(),
            "jsonl io error at " + log_.string() + ": File too large (os error 27)");
  EXPECT_EQ(get(), kA + "\n");
}

TEST_F(JsonlTest, IoFailuresNameThePathOfTheFailingStep) {
  stdfs::create_directories(log_);  // the log's path is taken by a folder
  auto read = read_events<Note>(log_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "jsonl io error at " + log_.string() + ": Is a directory (os error 21)");

  std::ofstream(dir_ / "plain") << "x";
  // The parent folder cannot be made below a plain file, so the error names that folder and not
  // the log path.
  auto appended = append_event(dir_ / "plain" / "sub" / "e.jsonl", kNoteA);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), "jsonl io error at " + (dir_ / "plain" / "sub").string() +
                                            ": Not a directory (os error 20)");
}

TEST_F(JsonlTest, RewriteReplacesTheWholeFile) {
  put(kA + "\n" + kB + "\n");
  ASSERT_TRUE(rewrite_events(log_, std::vector<Note>{kNoteB}).has_value());
  EXPECT_EQ(get(), kB + "\n");
  // An empty list leaves an empty file behind; the log is not deleted.
  ASSERT_TRUE(rewrite_events(log_, std::vector<Note>{}).has_value());
  EXPECT_TRUE(stdfs::exists(log_));
  EXPECT_EQ(get(), "");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(log_.parent_path()), {}), 1);  // no leftovers
}

TEST_F(JsonlTest, RewriteWithoutRandomBytesLeavesTheFileAsItWas) {
  put(kA + "\n");
  // The random bytes go into the temporary file's name. The failure comes before such a file
  // exists, so the error names the log itself, and the folder still holds one entry.
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
  auto rewritten = rewrite_events(log_, std::vector<Note>{kNoteB});
  ASSERT_FALSE(rewritten.has_value());
  EXPECT_EQ(rewritten.error().message(),
            "jsonl io error at " + log_.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(get(), kA + "\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(log_.parent_path()), {}), 1);
}

TEST_F(JsonlTest, RewriteRefusesAnExistingTemporaryFile) {
  const auto temp = detail::temp_path(dir_ / "route-attachments.jsonl").value();
  // The suffix has the form of a random (version 4) UUID: the third group starts with 4, the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(temp.filename().string(),
                               std::regex("route-attachments\\.jsonl\\.tmp-[0-9a-f]{8}-[0-9a-f]{4}-"
                                          "4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << temp;

  put(kA + "\n");
  const auto taken = dir_ / "events.jsonl.tmp-fixed";
  std::ofstream(taken) << "someone else's";
  // Passes the temporary path explicitly to force a collision. The rewrite must neither overwrite
  // nor remove a file it did not create.
  auto rewritten = detail::rewrite_lines(log_, taken, 1, [](std::size_t) { return kB; });
  ASSERT_FALSE(rewritten.has_value());
  EXPECT_EQ(rewritten.error().message(),
            "jsonl io error at " + taken.string() + ": File exists (os error 17)");
  EXPECT_EQ(get(), kA + "\n");
  EXPECT_EQ(qb::testing::read_file(taken), "someone else's");
}

TEST_F(JsonlTest, FailedRewriteRemovesItsTemporaryFile) {
  const auto target_folder = dir_ / "taken.jsonl";
  stdfs::create_directories(target_folder / "inner");  // a folder cannot be replaced by a file
  struct Case {
    const char* name;
    stdfs::path target;
    detail::LineAt line_at;
    std::string error;
  };
  // The two cases fail at different stages: the first at the second of three records, the second
  // only at the final rename, after all three were produced.
  const Case cases[] = {
      {"record not written", log_,
       [](std::size_t i) -> std::expected<std::string, std::string> {
         if (i == 1) return std::unexpected(std::string("bad value"));
         return kB;
       },
       "failed to serialize jsonl event: bad value"},
      {"rename refused", target_folder,
       [](std::size_t) -> std::expected<std::string, std::string> { return kB; },
       "jsonl io error at " + target_folder.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    put(kA + "\n");
    const auto temp = detail::temp_path(c.target).value();
    auto rewritten = detail::rewrite_lines(c.target, temp, 3, c.line_at);
    ASSERT_FALSE(rewritten.has_value()) << c.name;
    EXPECT_EQ(rewritten.error().message(), c.error) << c.name;
    EXPECT_FALSE(stdfs::exists(temp)) << c.name;
    EXPECT_EQ(get(), kA + "\n") << c.name;
    EXPECT_TRUE(stdfs::is_directory(target_folder / "inner")) << c.name;
  }
}

TEST_F(JsonlTest, ErrorTextsAndDebugForms) {
  const JsonlError io{JsonlError::Io{"/d/a.jsonl", std::error_code(2, std::system_category())}};
  const JsonlError ser{JsonlError::Serialize{"bad value"}};
  const JsonlError de{JsonlError::Deserialize{"/d/a.jsonl", 12, "missing field `event`"}};
  EXPECT_EQ(io.message(), "jsonl io error at /d/a.jsonl: No such file or directory (os error 2)");
  EXPECT_EQ(ser.message(), "failed to serialize jsonl event: bad value");
  EXPECT_EQ(de.message(), "failed to parse jsonl event at /d/a.jsonl:12: missing field `event`");
  EXPECT_EQ(de.cause(), "missing field `event`");
  // The message already holds the cause, so the chain adds nothing.
  EXPECT_EQ(io.chained(), io.message());
  EXPECT_EQ(de.chained(), de.message());
  EXPECT_EQ(io.kind(), JsonlError::Kind::Io);
  EXPECT_EQ(ser.kind(), JsonlError::Kind::Serialize);
  EXPECT_EQ(de.kind(), JsonlError::Kind::Deserialize);
  // The raw string needs the `x` delimiter because the text itself contains `)"`, which would end
  // a plain one.
  EXPECT_EQ(io.debug(),
            R"x(Io { path: "/d/a.jsonl", source: "No such file or directory (os error 2)" })x");
  EXPECT_EQ(ser.debug(), R"(Serialize("bad value"))");
  EXPECT_EQ(de.debug(),
            R"(Deserialize { path: "/d/a.jsonl", line: 12, source: "missing field `event`" })");
}

TEST_F(JsonlTest, ConcurrentLockedAppendsAllLandWhole) {
  rt::Runtime runtime;
  JsonlLog log(log_);
  constexpr int kTasks = 40;
  // The captures live in the lambda object, not in the coroutine, so `all` has to outlive the
  // `block_on` call.
  auto all = [&]() -> boost::asio::awaitable<int> {
    // All appends are spawned before the first join, so they can compete for the lock.
    std::vector<rt::JoinHandle<std::expected<void, JsonlError>>> handles;
    for (int i = 0; i < kTasks; ++i) {
      // Each copy is destroyed at the end of its iteration, possibly before its append has run, so
      // the append must not depend on it staying alive.
      JsonlLog copy = log;  // every copy shares the one lock
      Note note{1, std::string(20000, static_cast<char>('a' + i % 26)), {}};
      auto append = copy.append_event(std::move(note));
      handles.push_back(rt::spawn(co_await boost::asio::this_coro::executor, std::move(append)));
    }
    int ok = 0;
    for (auto& h : handles) {
      auto r = co_await h.join();
      // The outer result tells whether the task was joined, the inner whether the append
      // succeeded; both must hold to count as 1.
      ok += r.has_value() && r->has_value();
    }
    co_return ok;
  };
  EXPECT_EQ(runtime.block_on(all()), kTasks);
  // Interleaved writes would break a line and make this read fail, or change the number of
  // records.
  auto read = runtime.block_on(log.read_events<Note>());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
}  // namespace qb::storage::jsonl

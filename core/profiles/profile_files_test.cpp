/*
 * Exercises validating, listing, reading, loading and writing profile files. The first test works
 * in memory and compares validate_profile with serialize_profile. The others use a temporary data
 * directory whose "profiles" folder appears once a test first puts or writes a file there. They
 * lay down raw text, call the functions under test and compare results, captured log records or
 * whole error values, so the exact wording of messages is part of what is fixed here.
 */
#include "core/profiles/profile_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"

namespace qb::profiles {
namespace {

namespace stdfs = std::filesystem;

ProfileDef valid_profile() {
  ProfileDef p;
  p.id = "work";
  p.label = "Work";
  p.provider = "moonshot";
  p.api_configs["anthropic"].enabled = true;
  return p;
}

TEST(ProfilesValidation, FirstFailingCheckGivesItsMessage) {
  const std::string bad_id_tail = "': must match ^[a-z0-9_-]{1,64}$";
  struct Case {
    std::string id;
    std::string label;
    std::vector<std::pair<std::string, bool>> kinds;  // API kind, enabled
    std::string error;                                // empty: valid
  };
  // Lengths 64 and 65 sit on either side of the id limit. Kind names are not checked, so
  // "anything" counts once it is enabled, while two disabled kinds count as none. "Bad" comes with
  // a blank label and no kinds, which shows that checking stops at the first failure. U+3000 is
  // the ideographic space, so blankness reaches beyond ASCII.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), "L", {{"anthropic", true}}, ""},
      {"a_0-z", "L", {{"openai-chat", false}, {"anything", true}}, ""},
      {std::string(65, 'a'),
       "L",
       {{"anthropic", true}},
       "invalid profile id '" + std::string(65, 'a') + bad_id_tail},
      {"", "L", {{"anthropic", true}}, "invalid profile id '" + bad_id_tail},
      {"Work", "L", {{"anthropic", true}}, "invalid profile id 'Work" + bad_id_tail},
      {"a.b", "L", {{"anthropic", true}}, "invalid profile id 'a.b" + bad_id_tail},
      {"a b", "L", {{"anthropic", true}}, "invalid profile id 'a b" + bad_id_tail},
      {"caf\u00e9", "L", {{"anthropic", true}}, "invalid profile id 'caf\u00e9" + bad_id_tail},
      {"Bad", " ", {}, "invalid profile id 'Bad" + bad_id_tail},  // the id is reported first
      {"a", " \t\n", {{"anthropic", true}}, "profile label must not be empty"},
      {"a", "\u3000\u3000", {{"anthropic", true}}, "profile label must not be empty"},
      {"a", "L", {}, "profile must declare at least one api kind"},
      {"a",
       "L",
       {{"anthropic", false}, {"gemini", false}},
       "profile must declare at least one api kind"},
  };
  for (const auto& c : cases) {
    ProfileDef p = valid_profile();
    p.id = c.id;
    p.label = c.label;
    // valid_profile brings an enabled "anthropic"; left in place, it would satisfy the kind check
    // in the cases that list no enabled kind.
    p.api_configs.clear();
    for (const auto& [kind, enabled] : c.kinds) p.api_configs[kind].enabled = enabled;
    auto valid = validate_profile(p);
    // Must agree with validate_profile case by case: pretty JSON for a valid profile, otherwise
    // the same message without a cause, since no file operation failed.
    auto text = serialize_profile(p);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.id << ": " << valid.error();
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, p.to_pretty_json());
    } else {
      ASSERT_FALSE(valid) << c.id;
      EXPECT_EQ(valid.error(), c.error);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), (ProfileFileError{c.error, std::nullopt}));
    }
  }
}

class ProfilesFiles : public config::testing::TempDataDirTest {
 protected:
  stdfs::path dir() const { return root() / "profiles"; }
  void put(const std::string& name, const std::string& text) const {
    stdfs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  // Id and label are pasted in unescaped, so they must already fit inside a JSON string unless a
  // broken file is wanted. No API kind is declared: validate_profile would refuse such a profile,
  // yet reading and listing accept it.
  static std::string profile_text(const std::string& id, const std::string& label) {
    return R"({"id":")" + id + R"(","label":")" + label +
           R"(","provider":"p","auth_mode":"api_key"})";
  }
  static std::string q(const stdfs::path& p) { return "\"" + p.string() + "\""; }
};

TEST_F(ProfilesFiles, ListingSortsByLowerCasedLabelAndWarnsOfSkippedFiles) {
  // Lower-casing has to reach beyond ASCII. Left as U+00C4, the label of upper-a would sort before
  // the U+00E0 of grave-a, and "Same" would come before "beta".
  put("beta.json", profile_text("beta", "beta"));
  put("upper-a.json", profile_text("upper-a", "\u00c4b"));  // Ä lower-cases to ä, after à
  put("grave-a.json", profile_text("grave-a", "\u00e0c"));
  put("s1.json", profile_text("s1", "Same"));
  put("s2.json", profile_text("s2", "same"));
  put("extra.json",
      R"({"id":"extra","label":"extra","notes":[1],"provider":"p","auth_mode":"api_key"})");
  // From here on the files are skipped, for different reasons: an id that differs from the stem in
  // case, a byte order mark, a repeated key, a byte that is not UTF-8, and a directory with a
  // fitting name. The bad byte counts as a read failure, not a parse failure.
  put("Work.json", profile_text("work", "W"));
  put("bom.json", "\xEF\xBB\xBF" + profile_text("bom", "B"));
  put("dup.json", R"({"id":"dup","id":"dup","label":"D","provider":"p","auth_mode":"api_key"})");
  put("latin1.json", profile_text("latin1", "\xE9"));
  stdfs::create_directories(dir() / "old.json");
  // None of these has the exact extension ".json". Their content does not parse, so opening one
  // would add a warning that the expected set lacks.
  for (const char* ignored : {"notes.txt", "work.JSON", ".work.json.lock", "x.json.bak", "json"}) {
    put(ignored, "{");
  }

  // Equal lower-cased labels keep the order in which the folder lists them.
  std::vector<std::string> same;
  for (const auto& entry : stdfs::directory_iterator(dir())) {
    std::string name = entry.path().filename().string();
    if (name == "s1.json" || name == "s2.json") same.push_back(name.substr(0, 2));
  }

  log::CaptureSink sink;
  std::vector<std::string> ids;
  for (const auto& p : schema::load_profile_dir()) ids.push_back(p.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"beta", "extra", same[0], same[1], "grave-a", "upper-a"}));

  std::set<std::string> warnings;
  for (const auto& r : sink.records()) {
    if (r.target == "common::profiles::schema" && r.level == log::Level::Warn) {
      warnings.insert(r.message);
    }
  }
  // The warnings stop at the failing step and path; the underlying cause that chained() would
  // append is absent.
  EXPECT_EQ(
      warnings,
      (std::set<std::string>{
          "[profiles] skipping " + q(dir() / "Work.json") + ": id 'work' != filename stem 'Work'",
          "[profiles] skipping " + q(dir() / "bom.json") + ": parse " + q(dir() / "bom.json"),
          "[profiles] skipping " + q(dir() / "dup.json") + ": parse " + q(dir() / "dup.json"),
          "[profiles] skipping " + q(dir() / "latin1.json") + ": read " + q(dir() / "latin1.json"),
          "[profiles] skipping " + q(dir() / "old.json") + ": read " + q(dir() / "old.json"),
      }));
}

TEST_F(ProfilesFiles, MissingFolderListsNothingQuietly) {
  log::CaptureSink sink;
  EXPECT_TRUE(schema::load_profile_dir().empty());
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(ProfilesFiles, ReadErrorsNameTheQuotedPathAndKeepTheirCause) {
  put("bad.json", "{\"id\":\"bad\"}");
  // The object takes 62 characters and the space is the 63rd, so the "x" is reported at column 64.
  put("tail.json", profile_text("tail", "T") + " x");
  // Not created, so reading it fails. Its name holds a quote and a backslash, which the message
  // must escape; q() does not do that, so the case spells the text out.
  const stdfs::path odd = dir() / "q\"b\\s.json";
  struct Case {
    stdfs::path path;
    ProfileFileError error;
  };
  const std::vector<Case> cases = {
      {odd,
       {"read \"" + dir().string() + "/q\\\"b\\\\s.json\"",
        "No such file or directory (os error 2)"}},
      {dir(), {"read " + q(dir()), "Is a directory (os error 21)"}},
      {dir() / "bad.json", {"parse " + q(dir() / "bad.json"), "missing field `label`"}},
      {dir() / "tail.json",
       {"parse " + q(dir() / "tail.json"), "trailing characters at line 1 column 64"}},
  };
  for (const auto& c : cases) {
    auto read = read_profile_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error(), c.error);
    // The cause is dereferenced unchecked, so a case added to the table needs one.
    EXPECT_EQ(read.error().chained(), c.error.message() + ": " + *c.error.cause);
  }
}

TEST_F(ProfilesFiles, LoadByIdChecksTheIdButNotTheStoredId) {
  // The listing would skip this file because its id differs from the stem; loading by id returns
  // it with the stored id.
  put("work.json", profile_text("other", "Stored"));
  put("Work.json", profile_text("Work", "Upper"));
  put("broken.json", "{");
  auto found = load_profile("work");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "other");
  EXPECT_EQ(found->label, "Stored");
  // "Work" and "../profiles/work" lead to files that exist and parse, so it is the id check that
  // turns them down. An absent or unparsable file gives the same empty result.
  for (const char* id : {"Work", "missing", "broken", "", "../profiles/work", "work.json"}) {
    EXPECT_FALSE(load_profile(id)) << id;
  }
}

TEST_F(ProfilesFiles, WritingIsPrivateAndReplacesTheWholeFile) {
  // remove() deletes a directory just when it is empty, so this must come before the first write.
  stdfs::remove(root());  // the data directory itself is created too
  ProfileDef profile = valid_profile();
  profile.credentials["api_key"] = "sk-secret";
  auto text = serialize_profile(profile);
  ASSERT_TRUE(text);
  const stdfs::path path = profile_path(profile.id);
  EXPECT_EQ(path, dir() / "work.json");
  // Succeeds although "old" is not JSON: the writer does not check its text. The second write then
  // has a file to replace.
  ASSERT_TRUE(write_profile_file(path, "old"));
  ASSERT_TRUE(write_profile_file(path, *text));

  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits but keeps the set-id and sticky bits, so a stray special bit would
    // show up too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root()), 0700u);
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"work.json"});
  auto read = read_profile_file(path);
  ASSERT_TRUE(read) << read.error().chained();
  EXPECT_EQ(*read, profile);
}

}  // namespace
}  // namespace qb::profiles

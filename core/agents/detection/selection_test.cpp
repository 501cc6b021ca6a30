/*
 * Checks the choice of executable at two levels. The AgentSelection tests feed hand-made
 * candidates and detections to the selection and conversion functions, so their paths need not
 * exist. The AgentSelectionFiles fixture instead stores a real cache and preference in the
 * temporary data directory, then resolves them against files and links created in the work folder,
 * step by step in one test whose later parts rely on the cache written earlier.
 */
#include "core/agents/detection/selection.h"

#include <gtest/gtest.h>

#include "core/agents/detection/classify.h"
#include "core/agents/detection/test_support.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;

AgentCandidate candidate(std::string path, std::string source, std::uint32_t rank = 0) {
  AgentCandidate c;
  c.path = std::move(path);
  c.source = std::move(source);
  c.source_label = c.source;
  c.rank = rank;
  return c;
}

TEST(AgentSelection, PrecedenceOfPreferenceModeAndDetection) {
  const AgentCandidate npm = candidate("/n/codex", "npm_global", 1);
  const AgentCandidate managed = candidate("/d/codex", "npm_managed", 2);
  const AgentCandidate native = candidate("/usr/local/bin/codex", "native", 3);
  const AgentCandidate bundled = candidate("/opt/App/codex", "app_bundled", 0);
  const AgentCandidate mine = candidate("/mine/codex", "manual_path");
  // The managed candidate has the higher rank number and is neither the default nor the system
  // choice, so only its source can get it selected.
  AgentDetection both{
      .default_candidate = npm, .system_selected = npm, .candidates = {npm, managed}};
  // The native candidate is there to show that no substitute is taken when the system choice is a
  // bundled one.
  AgentDetection app{
      .default_candidate = bundled, .system_selected = bundled, .candidates = {bundled, native}};
  // Holds no npm_managed candidate, so managed mode gives none for both agents that use it below.
  AgentDetection cursor_native{
      .default_candidate = native, .system_selected = native, .candidates = {native}};

  struct Case {
    const char* name;
    const char* agent;
    std::optional<AgentCandidate> preferred;
    AgentDetection detection;
    const char* mode;
    bool force_system;
    std::optional<AgentCandidate> selected;
  };
  const Case cases[] = {
      {"preference wins over an empty detection", "codex", mine, {}, "managed", false, mine},
      {"preference wins with force_system", "codex", mine, both, "system", true, mine},
      {"managed takes npm_managed whatever the ranks",
       "codex",
       {},
       both,
       "managed",
       false,
       managed},
      {"managed mode, any case and blanks", "codex", {}, both, " MaNaGeD\t", false, managed},
      {"managed without an npm package: none", "cursor", {}, cursor_native, "managed", false, {}},
      {"managed without an npm_managed candidate",
       "gemini",
       {},
       cursor_native,
       "managed",
       false,
       {}},
      {"system takes systemSelected", "codex", {}, both, "system", false, npm},
      {"unknown mode text is system", "codex", {}, both, "managed2", false, npm},
      {"empty mode is system", "codex", {}, both, "", false, npm},
      {"system never takes app_bundled", "codex", {}, app, "system", false, {}},
      {"force_system ignores managed mode", "codex", {}, both, "managed", true, npm},
      {"force_system excludes app_bundled", "codex", {}, app, "managed", true, {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, and EXPECT lets the remaining cases run.
    EXPECT_EQ(select_executable(c.agent, c.preferred, c.detection, c.mode, c.force_system),
              c.selected)
        << c.name;
  }
}

class AgentSelectionFiles : public testing::DetectionTest {
 protected:
  void cache(const std::string& agent, AgentDetection detection) {
    AgentDetectionFile file;
    file.agents[agent] = std::move(detection);
    // A failing ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_TRUE(write_detection_file(file).has_value());
  }
  void prefer(const std::string& agent, const fs::path& path) {
    agents::preferences::AgentExecutablePreference exe;
    exe.path = path;
    // Differs from the versions in the cache and in the fake scripts, so a result tells which
    // source its version came from.
    exe.version = "9.9";
    ASSERT_TRUE(agents::preferences::set_agent_executable(agent, exe).has_value());
  }
};

TEST_F(AgentSelectionFiles, PreferenceResolution) {
  // No preference, no cache.
  EXPECT_EQ(resolve_agent_executable("codex"), std::nullopt);
  // With nothing stored, the resolution equals a default-constructed one: empty detection, no
  // preference, no selection.
  EXPECT_EQ(executable_resolution("codex", "system", false),
            agents::detection::AgentAvailability{});

  // A preference naming a folder or a missing file counts as none, even with a cache entry.
  AgentCandidate cached = candidate((work() / "link").string(), "native", 4);
  // The file named here is written only further down. Its real path, not the "link" path, is what
  // the cache lookup compares.
  cached.realpath = (work() / "bin" / "codex").string();
  cached.version = "0.1";
  cache("codex", {.default_candidate = cached, .system_selected = cached, .candidates = {cached}});
  fs::create_directories(work() / "dir");
  // One path exists but is a folder, the other does not exist; both fail the regular-file check
  // before the cache is asked.
  for (const fs::path& p : {work() / "dir", work() / "gone"}) {
    prefer("codex", p);
    EXPECT_EQ(resolve_agent_executable("codex"), std::nullopt) << p;
  }

  // A preference reaching the cached file through another link: the cached candidate, as cached.
  testing::write_fake_cli(work() / "bin" / "codex", "0.2");
  fs::create_symlink(work() / "bin" / "codex", work() / "other-link");
  prefer("codex", work() / "other-link");
  // other-link resolves to bin/codex, the cached realpath. The whole cached candidate comes back,
  // with path "link" and version "0.1", not the preference's "9.9".
  EXPECT_EQ(resolve_agent_executable("codex"), cached);

  // Not in the cache: built from the preference, realpath resolved, marked as the user's.
  testing::write_fake_cli(work() / "own" / "codex", "0.3");
  prefer("codex", work() / "own" / "codex");
  auto own = resolve_agent_executable("codex");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->path, (work() / "own" / "codex").string());
  EXPECT_EQ(own->realpath, canonical_text(work() / "own" / "codex"));
  EXPECT_EQ(own->version, "9.9");
  // prefer sets no source; "manual_path" is what a preference carries without one.
  EXPECT_EQ(own->source, "manual_path");
  EXPECT_TRUE(own->is_user_default);

  auto resolution = executable_resolution("codex", "managed", false);
  // The one candidate is the cached entry from above; the preferred file is not added to the
  // detection.
  EXPECT_EQ(resolution.detection.candidates.size(), 1u);
  // The cached list has no npm_managed candidate, so managed mode alone would select nothing; the
  // preference wins before the mode is looked at.
  EXPECT_EQ(resolution.selected, own);
  EXPECT_FALSE(resolution.scanned);
}

TEST(AgentSelection, PreferenceAndCandidateConversions) {
  agents::preferences::AgentExecutablePreference pref;
  pref.path = "/no/such/dir/codex";
  pref.rank = 7;
  pref.package = "@openai/codex";
  const AgentCandidate c = candidate_from_preference(pref);
  // The preference has no realpath and its path does not exist, so nothing can be resolved.
  EXPECT_EQ(c.realpath, std::nullopt);
  EXPECT_EQ(c.source_label, "Manual path");
  EXPECT_EQ(c.rank, 7u);
  EXPECT_EQ(c.package, "@openai/codex");
  EXPECT_TRUE(c.is_user_default);

  AgentCandidate found = candidate("/a/codex", "npm_global", 2);
  found.realpath = "/real/codex";
  found.version = "1.0";
  found.is_user_default = true;
  const auto stored = executable_preference_from(found, "~/typed");
  // The typed text is stored, not the candidate's /a/codex, while the realpath still points at the
  // real file.
  EXPECT_EQ(stored.path, "~/typed");
  EXPECT_EQ(stored.realpath, "/real/codex");
  EXPECT_EQ(stored.source_label, "npm_global");
  EXPECT_EQ(stored.rank, 2u);
  // The stored realpath is used as it is; resolving "~/typed" could not give this value.
  EXPECT_EQ(candidate_from_preference(stored).realpath, "/real/codex");

  // Matched by realpath else path, byte for byte with the path's identity.
  AgentCandidate by_path = candidate("/no/such/x", "path");
  AgentDetection d;
  d.candidates = {found, by_path};
  // This candidate has no realpath, so its path is compared.
  EXPECT_EQ(candidate_for_path(d, "/no/such/x"), by_path);
  EXPECT_EQ(candidate_for_path(d, "/real/codex"), found);
  // `found` has this path, but its realpath takes precedence in the comparison.
  EXPECT_EQ(candidate_for_path(d, "/a/codex"), std::nullopt);
  // For a path that does not exist, the trailing slash remains part of the identity, so the bytes
  // differ.
  EXPECT_EQ(candidate_for_path(d, "/no/such/x/"), std::nullopt);
}

}  // namespace
}  // namespace qb::agents::detection

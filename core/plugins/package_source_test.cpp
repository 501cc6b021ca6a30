/*
 * Pins down which repository URLs and revisions are accepted, and the exact text of the URLs built
 * from them. No network is used: the functions under test only work on strings.
 */
#include "core/plugins/package_source.h"

#include <gtest/gtest.h>

namespace qb::plugins {
namespace {

// Forty hexadecimal digits, the one accepted length; the bad revisions below are derived from it.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

TEST(AgentInstallPackageSource, AcceptsOnlyPinnedRepositoriesOnTheWebHost) {
  using Repo = std::optional<std::pair<std::string, std::string>>;
  const Repo owner_repo = std::pair<std::string, std::string>{"owner", "repo"};
  // The accepted URLs are spellings that normalise to the same owner and repository: letter case,
  // the default port, dot segments, repeated ".git". The rejected ones mostly break one rule each.
  // A bare "?" or "#" is enough to fail, and a trailing slash counts as a third segment. "..git"
  // and "...git" shrink to "." and "..", and the last URL has no scheme.
  const std::pair<std::string, Repo> cases[] = {
      {"https://github.com/owner/repo", owner_repo},
      {"https://github.com/owner/repo.git", owner_repo},
      {"https://github.com/owner/repo.git.git", owner_repo},
      {"HTTPS://GitHub.COM/owner/repo", owner_repo},
      {"https://github.com:443/owner/repo", owner_repo},
      {"https://github.com/x/../owner/./repo", owner_repo},
      {"https://github.com:8443/owner/repo", std::nullopt},
      {"http://github.com/owner/repo", std::nullopt},
      {"https://user@github.com/owner/repo", std::nullopt},
      {"https://github.com/owner/repo?x=1", std::nullopt},
      {"https://github.com/owner/repo?", std::nullopt},
      {"https://github.com/owner/repo#", std::nullopt},
      {"https://github.com/owner/repo/", std::nullopt},
      {"https://github.com/owner/repo/tree", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://api.github.com/owner/repo", std::nullopt},
      {"https://github.com/owner/.git", std::nullopt},
      {"https://github.com/owner/..git", std::nullopt},
      {"https://github.com/owner/...git", std::nullopt},
      {"https://github.com//repo", std::nullopt},
      {"github.com/owner/repo", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(pinned_github_repo(url, kRev), want) << url;

  const std::string url = "https://github.com/owner/repo";
  // These have 39 digits, 41 digits, and the right length with a letter that is not hexadecimal.
  for (const std::string& rev : {kRev.substr(1), kRev + "0", "g" + kRev.substr(1)})
    EXPECT_EQ(pinned_github_repo(url, rev), std::nullopt) << rev;
}

TEST(AgentInstallPackageSource, ArchiveAndRawUrlsKeepTheRevisionAsGiven) {
  // Upper-case digits are valid, and must come out unchanged in both URLs.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(github_archive_url("https://github.com/owner/repo.git", upper),
            "https://github.com/owner/repo/archive/" + upper + ".zip");
  EXPECT_EQ(raw_github_url("https://github.com/owner/repo", upper, "plugin.json"),
            "https://raw.githubusercontent.com/owner/repo/" + upper + "/plugin.json");
  // The builders must pass on a rejection of the repository.
  EXPECT_EQ(github_archive_url("https://github.com/owner/repo/", kRev), std::nullopt);
  // An empty name, a slash and a space each fail the file check, while the repository and revision
  // are valid.
  for (const char* file : {"", "a/plugin.json", "plugin .json"})
    EXPECT_EQ(raw_github_url("https://github.com/owner/repo", kRev, file), std::nullopt) << file;
  EXPECT_EQ(raw_github_url("https://github.com/owner/repo", "short", "plugin.json"), std::nullopt);
}

}  // namespace
}  // namespace qb::plugins

#pragma once

// Pinned package sources of catalog plugins: a repository URL on the Git hosting service and a
// full commit id. From a valid pair come the repository's owner and name, the URL of the zip
// archive at that commit, and the URL of a single root-level file at that commit. Every check
// fails silently: a rejected source gives nothing, and the caller chooses the message.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qb::plugins {

inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubRawHost = "raw.githubusercontent.com";

// (owner, repository) when `revision` is 40 hexadecimal digits and `repo_url` is
// "https://<web host>/<owner>/<repository>[.git]" without user, port (other than 443), query,
// fragment or further path segments. Every trailing ".git" is removed from the repository.
std::optional<std::pair<std::string, std::string>> pinned_github_repo(std::string_view repo_url,
                                                                      std::string_view revision);

// "https://<web host>/<owner>/<repository>/archive/<revision>.zip".
std::optional<std::string> github_archive_url(std::string_view repo_url, std::string_view revision);

// "https://<raw host>/<owner>/<repository>/<revision>/<file>"; `file` must be a non-empty name of
// ASCII letters, digits, "-", "." and "_".
std::optional<std::string> raw_github_url(std::string_view repo_url, std::string_view revision,
                                          std::string_view file);

}  // namespace qb::plugins

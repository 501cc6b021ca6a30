#pragma once

// The data folder's files that hold secrets: auth.json and the older token files beside it,
// settings.json, the model profiles and the Google sign-in file. Nothing that serves files from
// a user's folders (file previews) may hand one of them out, also not under another name: a hard
// link or a symbolic link inside a workspace is the same file.

#include <filesystem>

namespace qb::profiles {

// Whether `path` (links followed) is the same file, by device and inode, as one of the data
// folder's secret files. A path that cannot be looked at is none of them. Blocking.
bool is_data_secret_file(const std::filesystem::path& path);

}  // namespace qb::profiles

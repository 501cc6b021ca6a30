#pragma once

// The private folders of one channel plugin instance under the data directory: a cache the
// plugin is told about when it connects, and the state folder it gets in its environment.

#include <filesystem>
#include <string_view>

namespace qb::channels {

struct ChannelInstanceDirs {
  std::filesystem::path cache_dir;  // data directory / ".cache" / "channels" / "instance-<id>"
  std::filesystem::path state_dir;  // data directory / "state" / "channels" / "instance-<id>"
};

// The folders of `instance_id`, its text form-urlencoded (letters, digits and "*-._" kept, a
// space as "+", every other byte as "%XX"), so that no id can leave the two parents. Only
// computes the paths; creates nothing.
ChannelInstanceDirs channel_instance_dirs(std::string_view instance_id);

}  // namespace qb::channels

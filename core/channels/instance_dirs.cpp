/*
 * Derives both folders from one encoded leaf name, so an instance's cache and state always match;
 * an empty id still gives the leaf "instance-".
 */
#include "core/channels/instance_dirs.h"

#include <string>

#include "core/config/paths.h"
#include "core/http/form.h"

namespace qb::channels {

ChannelInstanceDirs channel_instance_dirs(std::string_view instance_id) {
  const std::string leaf = "instance-" + http::form_urlencode(instance_id);
  const auto data = config::data_dir();
  return ChannelInstanceDirs{.cache_dir = data / ".cache" / "channels" / leaf,
                             .state_dir = data / "state" / "channels" / leaf};
}

}  // namespace qb::channels

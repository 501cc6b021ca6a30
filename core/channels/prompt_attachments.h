#pragma once
// Inbound channel attachments turned into ACP resource link content blocks that the agent can
// open: a web URL stays a URL, a plain cache file key becomes a file:// URI under the attachment
// cache (the data folder's ".cache"), and a file:// URI is accepted only when the file it names
// lies inside the attachment cache or the route's workspace. Anything else is dropped with a
// warning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::channels::prompt {

inline constexpr std::string_view kLogTarget = "common::channels::prompt";

struct ChannelAttachment {
  std::string file_key;  // a URL or a cache file key
  std::string name;
  std::string mime_type;  // may be blank
  std::optional<std::uint64_t> size;
};

// The folders a file:// attachment may point into.
struct AttachmentRoots {
  std::filesystem::path cache;                     // the attachment cache, data folder/.cache
  std::optional<std::filesystem::path> workspace;  // the route's workspace folder

  // The attachment cache of the data folder in use, and `workspace`.
  static AttachmentRoots of_data_dir(std::optional<std::filesystem::path> workspace);
};

// Whether a cache file key is a single plain file name: not empty, not "." or "..", and without
// "/", "\" or ":".
bool is_safe_file_key(std::string_view key);

// The URI an agent opens for one attachment, or nothing when it is dropped: a web URL as it is,
// an allowed file:// URI as it is, a safe cache file key as a file:// URI under the cache.
// Blocking (a file:// URI is resolved on disk).
std::optional<std::string> attachment_uri(const ChannelAttachment& attachment,
                                          const AttachmentRoots& roots);

// The resource link block of one attachment, or nothing when it is dropped. Blocking (a file://
// URI is resolved on disk): run it on the blocking-work offload.
std::optional<json::Json> prepare_attachment(const ChannelAttachment& attachment,
                                             const AttachmentRoots& roots);

// prepare_attachment over a message's attachments, in order, keeping the blocks it returns.
// Blocking, like prepare_attachment.
std::vector<json::Json> prepare_attachments(const std::vector<ChannelAttachment>& attachments,
                                            const AttachmentRoots& roots);

}  // namespace qb::channels::prompt

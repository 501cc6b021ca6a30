#pragma once

// The content blocks of a browser or terminal chat message: its text, then one resource link per
// attachment the agent may open. A cache file key becomes a file:// URI under the data folder's
// .cache, a web URL stays as it is, and a file:// key is kept only when the file lies inside the
// cache or the route's workspace; anything else is dropped with a warning.

#include <optional>
#include <vector>

#include "core/channels/ingress_event.h"
#include "core/channels/prompt_attachments.h"
#include "core/json/json.h"

namespace qb::channels::transport_websocket::ws_chat {

// {"type": "resource_link", "name", "title", "uri", "mimeType", "size"} in this order;
// "mimeType" only when the mime type is not blank, "size" only when known. Nothing (and the
// warning "dropping web attachment with unsafe file key") for a key that is refused. Blocking
// (a file:// key is resolved on disk): run it on the blocking-work offload.
std::optional<json::Json> attachment_resource_link(const prompt::ChannelAttachment& attachment,
                                                   const prompt::AttachmentRoots& roots);

// A text block when the text is not empty, then the resource link of each attachment that
// gives one, in order. Blocking, like attachment_resource_link.
std::vector<json::Json> to_content_blocks(const ChannelInput& input,
                                          const prompt::AttachmentRoots& roots);

}  // namespace qb::channels::transport_websocket::ws_chat

/*
 * Builds the JSON blocks for one chat input. The text goes first, then each attachment passes
 * through attachment_resource_link, which logs and returns nothing for a refused key, so one bad
 * attachment does not cost the rest of the message.
 */
#include "core/channels/transport_websocket/ws_chat.h"

#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qb::channels::transport_websocket::ws_chat {

using json::Json;

std::optional<Json> attachment_resource_link(const prompt::ChannelAttachment& attachment,
                                             const prompt::AttachmentRoots& roots) {
  std::optional<std::string> uri = prompt::attachment_uri(attachment, roots);
  if (!uri) {
    log::write(log::Level::Warn, kLogTarget, "dropping web attachment with unsafe file key",
               {{"file_key", attachment.file_key}});
    return std::nullopt;
  }
  Json block = Json::object();
  // The members are written out in the order they are assigned here, so the sequence matters.
  block["type"] = "resource_link";
  block["name"] = attachment.name;
  block["title"] = attachment.name;
  block["uri"] = std::move(*uri);
  if (!text::trim_unicode_whitespace(attachment.mime_type).empty())
    block["mimeType"] = attachment.mime_type;
  // Tests presence and not the value, so a size of 0 is still written.
  if (attachment.size) block["size"] = *attachment.size;
  return block;
}

std::vector<Json> to_content_blocks(const ChannelInput& input,
                                    const prompt::AttachmentRoots& roots) {
  std::vector<Json> blocks;
  // Text made only of blanks still gives a block.
  if (!input.text.empty()) {
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = input.text;
    blocks.push_back(std::move(text));
  }
  for (const prompt::ChannelAttachment& attachment : input.attachments) {
    if (auto block = attachment_resource_link(attachment, roots))
      blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace qb::channels::transport_websocket::ws_chat

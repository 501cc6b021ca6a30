/*
 * Turns OpenAI-shaped message content into neutral blocks and blocks back into parts. On the way
 * in, content_blocks first tries plain_text_blocks, which reads null, strings and lists of text
 * parts straight from the JSON; what that declines is read as OpenAiContent and passed to
 * to_blocks, which maps part by part on the type. On the way out, block_to_part picks the form for
 * the requested style. The ways in must agree, so a change to how text parts are read belongs in
 * plain_part_text, part_to_block and take_part_block alike.
 */
#include "qb-ai-api-bridge/openai/content.h"

#include <string_view>
#include <utility>

#include "core/json/record.h"
#include "qb-ai-api-bridge/openai/content_blocks.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai {

namespace {

using json::Json;
using neutral::ContentBlock;
using neutral::Extensions;
using neutral::FileBlock;
using neutral::ImageBlock;
using neutral::TextBlock;
using neutral::UnknownBlock;
using wire::Extra;

// Takes `key` out of the object, keeping the order of the others.
std::optional<Json> take(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  Json value = std::move(*it);
  obj.erase(it);
  return value;
}

}  // namespace

bool OpenAiImageUrl::deserialize(const Json& value, OpenAiImageUrl& out, std::string& error) {
  // Cleared first, so an object that is reused keeps nothing from an earlier read, even when this
  // one fails.
  out = {};
  if (value.is_string()) {
    out.url = value.get<std::string>();
    return true;
  }
  if (!value.is_object()) {
    error = "image_url must be a string or object";
    return false;
  }
  // Works on a copy: the named keys are taken out of it and what is left becomes `extra`.
  Json rest = value;
  std::optional<Json> url = take(rest, "url");
  // "image_url" is tried when "url" is absent, not when it has the wrong type:
  // {"url":5,"image_url":"u"} fails. With both as strings, "url" is used and "image_url" stays
  // behind for `extra`.
  if (!url) url = take(rest, "image_url");
  if (!url || !url->is_string()) {
    error = "image_url object must include url";
    return false;
  }
  out.url = url->get<std::string>();
  // A detail that is not a string, such as 3, is taken out and dropped, so it does not reach
  // `extra` either.
  if (auto detail = take(rest, "detail"); detail && detail->is_string()) {
    out.detail = detail->get<std::string>();
  }
  for (auto& [key, v] : rest.items()) out.extra.insert_or_assign(key, v);
  return true;
}

Json OpenAiImageUrl::serialize() const {
  Json out = json::object_with_room(2 + extra.size());
  out["url"] = url;
  if (detail) out["detail"] = *detail;
  // Written last, so an entry named "url" or "detail" would replace the value set above;
  // deserialize leaves no such entries.
  for (const auto& [key, v] : extra) out[key] = v;
  return out;
}

std::expected<OpenAiContentPart, std::string> OpenAiContentPart::deserialize(const Json& value) {
  return wire::read<OpenAiContentPart>(value);
}

Json OpenAiContentPart::serialize() const {
  return json::to_json(*this);
}

OpenAiContent OpenAiContent::deserialize(const Json& value) {
  // The last form takes every value, so this read cannot fail.
  auto read = wire::read<OpenAiContent>(value);
  return read ? std::move(*read) : OpenAiContent(value);
}

Json OpenAiContent::serialize() const {
  return json::to_json(*this);
}

namespace content {

namespace {

// The first of `keys` that is present decides; its value counts only when it is a string.
std::optional<std::string> first_present(const Json& obj,
                                         std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* v = json::find_member(obj, key)) {
      if (v->is_string()) return v->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ImageBlock image_at(std::string url) {
  ImageBlock image;
  image.url = std::move(url);
  return image;
}

// Rebuilds an object from a part's unnamed keys, so that the source readers below treat a flat
// part like one with a nested "input_image" or "file".
Json extra_object(const Extra& extra) {
  Json out = json::object_with_room(extra.size());
  for (const auto& [key, v] : extra) out[key] = v;
  return out;
}

void copy_extension(const Json& from, std::string_view key, Extensions& to) {
  if (const Json* v = json::find_member(from, key)) to.insert_or_assign(std::string(key), *v);
}

ContentBlock image_from_source(const Json& source) {
  if (source.is_string()) return image_at(source.get<std::string>());
  if (!source.is_object()) return UnknownBlock{source};
  ImageBlock image;
  copy_extension(source, "file_id", image.extensions);
  copy_extension(source, "detail", image.extensions);
  image.media_type = wire::string_member(source, "media_type");
  if (const Json* nested = json::find_member(source, "image_url")) {
    if (nested->is_string()) {
      image.url = nested->get<std::string>();
    } else if (nested->is_object()) {
      image.url = wire::string_member(*nested, "url");
    }
  }
  // "image_url", as a string or as an object with a string "url", wins over a plain "url". Data is
  // read in either case, so a block can hold both.
  if (!image.url) image.url = wire::string_member(source, "url");
  image.data = wire::string_member(source, "data");
  return image;
}

ContentBlock file_from_source(const Json& source) {
  if (!source.is_object()) return UnknownBlock{source};
  FileBlock file;
  copy_extension(source, "file_id", file.extensions);
  file.url = first_present(source, {"url", "file_url", "fileUrl"});
  file.data = first_present(source, {"data", "file_data", "fileData"});
  if (!file.url && file.data &&
      (file.data->starts_with("http://") || file.data->starts_with("https://"))) {
    file.url = std::move(file.data);
    // Moving the string out leaves the optional engaged, so without the reset the block would
    // still count as having data.
    file.data.reset();
  }
  file.media_type = wire::string_member(source, "media_type");
  file.filename = first_present(source, {"filename", "name"});
  return file;
}

ContentBlock part_to_block(const OpenAiContentPart& part) {
  const std::string& type = part.type;
  // The key named after the type comes first and "text" is the fallback: an "output_text" part
  // with output_text "o" and text "x" gives "o". With neither, the block holds an empty text.
  auto text_or = [&](const std::optional<std::string>& first) {
    return TextBlock{first ? *first : part.text.value_or(std::string())};
  };
  if (type == "text") return TextBlock{part.text.value_or(std::string())};
  if (type == "input_text") return text_or(part.input_text);
  if (type == "output_text") return text_or(part.output_text);
  // The detail is not carried over here, unlike for "input_image" below. Without an image_url the
  // part falls through to the unknown block at the end.
  if (type == "image_url" && part.image_url) return image_at(part.image_url->url);
  if (type == "input_image") {
    if (part.image_url) {
      ImageBlock image = image_at(part.image_url->url);
      if (part.image_url->detail) image.extensions["detail"] = *part.image_url->detail;
      // Runs after the typed detail is set, so a "detail" beside the image_url replaces the one
      // inside it. Other extra keys are not carried over.
      for (std::string_view key : {"file_id", "detail"}) {
        if (auto it = part.extra.find(key); it != part.extra.end()) {
          image.extensions.insert_or_assign(std::string(key), it->second);
        }
      }
      return image;
    }
    return image_from_source(part.input_image ? *part.input_image : extra_object(part.extra));
  }
  if (type == "file" || type == "input_file") {
    return file_from_source(part.file ? *part.file : extra_object(part.extra));
  }
  // Holds the whole part in its written form, from which block_to_output_part can read it back as
  // a part.
  return UnknownBlock{part.serialize()};
}

// part_to_block for a part given up by its owner: a text part's text is taken over.
ContentBlock take_part_block(OpenAiContentPart& part) {
  auto text_or = [&](std::optional<std::string>& first) {
    return TextBlock{first ? std::move(*first) : std::move(part.text).value_or(std::string())};
  };
  if (part.type == "text") return TextBlock{std::move(part.text).value_or(std::string())};
  if (part.type == "input_text") return text_or(part.input_text);
  if (part.type == "output_text") return text_or(part.output_text);
  // Other kinds are copied rather than moved, which keeps a single mapping for them.
  return part_to_block(part);
}

}  // namespace

std::vector<ContentBlock> parts_to_blocks(const std::vector<OpenAiContentPart>& parts) {
  std::vector<ContentBlock> out;
  out.reserve(parts.size());
  for (const auto& part : parts) out.push_back(part_to_block(part));
  return out;
}

std::vector<ContentBlock> to_blocks(const std::optional<OpenAiContent>& content) {
  if (!content) return {};
  if (const auto* text = std::get_if<std::string>(&*content)) return {TextBlock{*text}};
  if (const auto* parts = std::get_if<std::vector<OpenAiContentPart>>(&*content)) {
    return parts_to_blocks(*parts);
  }
  if (std::holds_alternative<std::monostate>(*content)) return {};
  return {UnknownBlock{std::get<Json>(*content)}};
}

std::vector<ContentBlock> to_blocks(std::optional<OpenAiContent>&& content) {
  if (!content) return {};
  if (auto* text = std::get_if<std::string>(&*content)) return {TextBlock{std::move(*text)}};
  if (auto* other = std::get_if<Json>(&*content)) return {UnknownBlock{std::move(*other)}};
  if (auto* parts = std::get_if<std::vector<OpenAiContentPart>>(&*content)) {
    std::vector<ContentBlock> out;
    out.reserve(parts->size());
    // Leaves the parts with moved-from texts, which is allowed because the caller gave up the
    // content.
    for (auto& part : *parts) out.push_back(take_part_block(part));
    return out;
  }
  return {};
}

namespace {

// The text of a text part read straight from it; none when the part is in any other form.
std::optional<std::string> plain_part_text(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  const std::string* type = nullptr;
  const Json* texts[3] = {nullptr, nullptr, nullptr};  // "text", "input_text", "output_text"
  for (const auto& [member_key, value] : part.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    const Json** text = key == "text"          ? &texts[0]
                        : key == "input_text"  ? &texts[1]
                        : key == "output_text" ? &texts[2]
                                               : nullptr;
    if (text != nullptr || key == "refusal") {
      // A wrong type here, such as "text":5, makes the part unreadable, and the full read then
      // keeps the list whole as one unknown block. Declining leaves that outcome to the full read.
      // Null counts as absent.
      if (!value.is_string() && !value.is_null()) return std::nullopt;
      if (text != nullptr) *text = value.is_string() ? &value : nullptr;
    } else if (key == "type") {
      if (!value.is_string()) return std::nullopt;
      type = &value.get_ref<const std::string&>();
    } else if (key == "image_url") {
      // An image_url can make the read fail even on a text part, for instance when it has no url,
      // so the full reader has to judge it.
      return std::nullopt;
    }
    // "input_image", "file" and keys of no field take any value, which a text part ignores.
  }
  if (type == nullptr) return std::nullopt;
  const std::string_view kind = *type;
  const Json* first = nullptr;
  if (kind == "input_text") {
    first = texts[1];
  } else if (kind == "output_text") {
    first = texts[2];
  } else if (kind != "text") {
    return std::nullopt;
  }
  if (first == nullptr) first = texts[0];
  // A text part without text gives an empty string, not none, since none means that the part has
  // to be read the long way.
  return first != nullptr ? first->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<ContentBlock>> plain_text_blocks(const Json& value) {
  std::vector<ContentBlock> out;
  // An empty list, not none: null has been read and simply has no blocks.
  if (value.is_null()) return out;
  if (value.is_string()) {
    out.emplace_back(TextBlock{value.get<std::string>()});
    return out;
  }
  if (!value.is_array()) return std::nullopt;
  const auto& parts = value.get_ref<const Json::array_t&>();
  out.reserve(parts.size());
  for (const Json& part : parts) {
    auto text = plain_part_text(part);
    // One part of another form discards the texts gathered so far, because the caller then reads
    // the whole value again.
    if (!text) return std::nullopt;
    out.emplace_back(TextBlock{std::move(*text)});
  }
  return out;
}

std::vector<ContentBlock> content_blocks(wire::plain::Ctx& ctx, const Json& value) {
  if (auto blocks = plain_text_blocks(value)) return std::move(*blocks);
  std::optional<OpenAiContent> content;
  wire::plain::read(ctx, value, content);
  // The move selects the overload that takes texts over instead of copying them.
  return to_blocks(std::move(content));
}

namespace {

// The URL an image is sent by: its url, else its data as a URL.
std::optional<std::string> image_link(const ImageBlock& image) {
  if (image.url) return image.url;
  if (image.data) return content::image_url_from_source(image.media_type, *image.data);
  return std::nullopt;
}

OpenAiContentPart image_part(const ImageBlock& image, PartStyle style) {
  OpenAiContentPart part;
  if (style == PartStyle::Chat) {
    part.type = "image_url";
    // A chat image has to carry a url, so one without url or data gets an empty string. Its
    // extensions are dropped.
    part.image_url = OpenAiImageUrl{image_link(image).value_or(std::string()), {}, {}};
    return part;
  }
  part.type = "input_image";
  // Goes into `extra` as a plain string, because the typed image_url field is written as an
  // object.
  if (auto link = image_link(image)) part.extra.emplace("image_url", std::move(*link));
  // Extensions win here: an "image_url" among them replaces the link just set. file_part does the
  // opposite.
  for (const auto& [key, value] : image.extensions) part.extra.insert_or_assign(key, value);
  return part;
}

const std::string* file_id_of(const FileBlock& file) {
  auto it = file.extensions.find("file_id");
  if (it == file.extensions.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

OpenAiContentPart file_part(const FileBlock& file, PartStyle style) {
  OpenAiContentPart part;
  const std::string* file_id = file_id_of(file);
  if (style == PartStyle::Responses) {
    part.type = "input_file";
    // One source is chosen, in the order file id, url, data. The filename is set from the block
    // just for data, and the media type is not written in either style.
    if (file_id != nullptr) {
      part.extra.emplace("file_id", *file_id);
    } else if (file.url) {
      part.extra.emplace("file_url", *file.url);
    } else if (file.data) {
      if (file.filename) part.extra.emplace("filename", *file.filename);
      part.extra.emplace("file_data", *file.data);
    }
    // try_emplace keeps the keys set above and adds the rest. A file_id of 7, which file_id_of
    // passes over as no string, is still written here, beside the url or data.
    for (const auto& [key, value] : file.extensions) part.extra.try_emplace(key, value);
    return part;
  }
  part.type = "file";
  Json object = Json::object();
  if (file.filename) object["filename"] = *file.filename;
  if (file_id != nullptr) {
    object["file_id"] = *file_id;
  } else if (file.data) {
    // Chat prefers data to a url, the reverse of the Responses order above.
    object["file_data"] = *file.data;
  } else if (file.url) {
    // The url travels under "file_data", and file_from_source turns it back into a url when the
    // part is read again.
    object["file_data"] = *file.url;
  }
  for (const auto& [key, value] : file.extensions) {
    if (!object.contains(key)) object[key] = value;
  }
  part.file = std::move(object);
  return part;
}

}  // namespace

OpenAiContentPart block_to_part(const ContentBlock& block, PartStyle style) {
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    OpenAiContentPart part;
    part.type = style == PartStyle::Chat ? "text" : "input_text";
    // Both styles fill "text", so the Responses form is {"type":"input_text","text":"a"}, which
    // text_or reads through its fallback.
    part.text = text->text;
    return part;
  }
  if (const auto* image = std::get_if<ImageBlock>(&block)) return image_part(*image, style);
  if (const auto* file = std::get_if<FileBlock>(&block)) return file_part(*file, style);
  // Unknown blocks, tool calls, tool results and reasoning have no part form of their own.
  return content::block_to_output_part(block);
}

std::vector<OpenAiContentPart> blocks_to_parts(const std::vector<ContentBlock>& blocks,
                                               PartStyle style) {
  std::vector<OpenAiContentPart> out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) out.push_back(block_to_part(block, style));
  return out;
}

}  // namespace content

}  // namespace qb::api_bridge::openai

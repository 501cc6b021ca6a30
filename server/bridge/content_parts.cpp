/*
 * Makes the last in-place changes to an upstream body, chosen by target kind. For chat it walks
 * the messages and their content parts and picks a rewrite by each part's "type". The image
 * rewrites unwrap nested forms through two functions that call each other, and end in one that
 * builds the chat object. An empty optional means no usable image was found, and the part then
 * stays as it was. A detail hint travels along, and the value nearest the URL wins.
 */
#include "server/bridge/content_parts.h"

#include <string>
#include <utility>

#include "qb-ai-api-bridge/providers/gemini_keys.h"

namespace qb::server::bridge {

using api_bridge::neutral::ApiType;
using json::Json;

namespace {

constexpr std::string_view kDefaultMediaType = "image/png";

// The member's value when present, else `fallback`.
std::optional<Json> own_detail_or(const Json& object, const std::optional<Json>& fallback) {
  if (const Json* own = json::find_member(object, "detail")) return *own;
  return fallback;
}

void rewrite_input_text(Json& part) {
  json::set_member(part, "type", Json("text"));
  // An existing "text" wins and "input_text" is dropped, whatever either holds.
  if (json::find_member(part, "text")) {
    part.erase("input_text");
    return;
  }
  auto at = part.find("input_text");
  if (at == part.end()) {
    json::append_member(part, "text", Json(""));
    return;
  }
  // The value is moved out before the erase, which ends the iterator's validity. Appending it
  // afterwards puts "text" behind "type" even where "input_text" came first.
  Json value = std::move(*at);
  part.erase(at);
  json::append_member(part, "text", std::move(value));
}

void rewrite_input_image(Json& part) {
  std::optional<Json> detail;
  if (const Json* d = json::find_member(part, "detail")) detail = *d;
  std::optional<Json> image;
  // The presence of a key picks the branch: an "image_url" that yields no image is not followed by
  // a try of "input_image".
  if (const Json* url = json::find_member(part, "image_url")) {
    image = normalize_image_url(*url, std::move(detail));
  } else if (const Json* input = json::find_member(part, "input_image")) {
    if (input->is_object()) {
      image = image_url_from_source(*input, std::move(detail));
    } else if (input->is_string()) {
      image = image_url_object(input->get_ref<const std::string&>(), std::move(detail));
    }
  } else {
    // With neither key, the part itself is read as the source, with "url" or "data" standing
    // beside "type".
    image = image_url_from_source(part, std::move(detail));
  }
  if (!image) return;
  // The part is replaced whole, so members such as "file_id" do not reach the upstream.
  Json replaced = json::object_with_room(2);
  json::append_member(replaced, "type", Json("image_url"));
  json::append_member(replaced, "image_url", std::move(*image));
  part = std::move(replaced);
}

void rewrite_image_url(Json& part) {
  Json* url = json::find_member(part, "image_url");
  if (!url) return;
  // No detail is passed, so one that stands beside "image_url" in the part is neither moved nor
  // copied into the image object.
  if (auto image = normalize_image_url(*url, std::nullopt)) *url = std::move(*image);
}

void rewrite_chat_parts(Json& body) {
  Json* messages = json::find_member(body, "messages");
  if (!messages || !messages->is_array()) return;
  for (Json& message : *messages) {
    if (!message.is_object()) continue;
    Json* content = json::find_member(message, "content");
    if (!content || !content->is_array()) continue;
    for (Json& part : *content) {
      if (!part.is_object()) continue;
      const Json* type = json::find_member(part, "type");
      if (!type || !type->is_string()) continue;
      // `t` refers to the string inside the part, which a rewrite changes or destroys, so it must
      // not be read after one of the calls below.
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "input_text") {
        rewrite_input_text(part);
      } else if (t == "input_image") {
        rewrite_input_image(part);
      } else if (t == "image_url") {
        rewrite_image_url(part);
      }
    }
  }
}

}  // namespace

void finalize_upstream_body(Json& body, ApiType target) {
  switch (target) {
    case ApiType::OpenAiResponses:
      return;
    case ApiType::Anthropic:
      // Only a missing key gets the default; a "max_tokens" of null counts as present and stays.
      if (body.is_object() && !json::find_member(body, "max_tokens")) {
        json::append_member(body, "max_tokens", Json(kAnthropicDefaultMaxTokens));
      }
      return;
    case ApiType::Gemini:
      api_bridge::providers::gemini::strip_internal_keys(body);
      return;
    case ApiType::OpenAiChat:
      if (body.is_object()) rewrite_chat_parts(body);
      return;
  }
}

std::optional<Json> normalize_image_url(const Json& value, std::optional<Json> detail) {
  const Json* current = &value;
  // Each turn peels off one "image_url" layer. For {"image_url":{"url":"u"},"detail":"high"} the
  // first turn finds no "url", takes "high" as the detail and steps inward; the second finds "u"
  // and gives {"url":"u","detail":"high"}.
  while (current->is_object()) {
    const Json* url = json::find_member(*current, "url");
    if (url && url->is_string()) {
      // The whole object is copied so that its other members survive; `value` itself is not
      // changed.
      Json copy = *current;
      if (detail && !json::find_member(copy, "detail")) {
        json::append_member(copy, "detail", std::move(*detail));
      }
      return copy;
    }
    const Json* nested = json::find_member(*current, "image_url");
    // This cannot recurse without end: the object passed on has no "image_url", so the callee does
    // not call back here.
    if (!nested) return image_url_from_source(*current, std::move(detail));
    detail = own_detail_or(*current, detail);
    current = nested;
  }
  if (current->is_string()) {
    return image_url_object(current->get_ref<const std::string&>(), std::move(detail));
  }
  return std::nullopt;
}

std::optional<Json> image_url_from_source(const Json& source, std::optional<Json> detail) {
  if (!source.is_object()) return std::nullopt;
  const std::optional<Json> chosen = own_detail_or(source, detail);
  if (const Json* nested = json::find_member(source, "image_url")) {
    return normalize_image_url(*nested, chosen);
  }
  if (const Json* url = json::find_member(source, "url"); url && url->is_string()) {
    return image_url_object(url->get_ref<const std::string&>(), chosen);
  }
  const Json* data = json::find_member(source, "data");
  if (!data || !data->is_string()) return std::nullopt;
  const std::string& text = data->get_ref<const std::string&>();
  if (text.starts_with("data:")) return image_url_object(text, chosen);
  std::string_view media_type = kDefaultMediaType;
  // The first key present settles the type, even when its value is not a string; the later keys
  // are then not read and the default stays.
  for (const std::string_view key : {"media_type", "mime_type", "mime"}) {
    if (const Json* found = json::find_member(source, key)) {
      if (found->is_string()) media_type = found->get_ref<const std::string&>();
      break;
    }
  }
  // Base64 "QUJD" with type "image/jpeg" becomes "data:image/jpeg;base64,QUJD". The text is
  // neither decoded nor checked.
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += text;
  return image_url_object(url, chosen);
}

Json image_url_object(std::string_view url, std::optional<Json> detail) {
  Json object = json::object_with_room(detail ? 2 : 1);
  json::append_member(object, "url", Json(std::string(url)));
  if (detail) json::append_member(object, "detail", std::move(*detail));
  return object;
}

}  // namespace qb::server::bridge

/*
 * Turns one text frame from a chat client into a typed WebInput, or into nothing when the frame is
 * unusable. parse_web_message tries the frame as JSON, takes text that does not parse as a plain
 * chat message, and otherwise picks a branch by the "type" string; parse_message handles the
 * largest of these with read_attachment for each listed file. The field readers check the JSON
 * type before reading, so a wrongly typed field counts as absent instead of throwing. Nothing is
 * kept between frames.
 */
#include "server/ws/chat_input.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "core/channels/prompt_attachments.h"
#include "core/log/log.h"
#include "core/text/unicode.h"
#include "core/workspace/manager/manager.h"

namespace qb::server::ws::chat {

namespace {

using json::Json;

// The first key present with a string value decides: its trimmed value, or absent when blank.
std::optional<std::string> text_field(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = json::find_member(object, key);
    // A value of another type does not end the search: {"fileKey":7,"uri":"a.png"} gives a.png. A
    // blank string does: {"fileKey":" ","uri":"a.png"} gives nothing.
    if (value == nullptr || !value->is_string()) continue;
    std::string_view trimmed = text::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Unlike text_field, this neither trims nor refuses an empty string, so an id comes back exactly
// as the client sent it.
std::optional<std::string> exact_string(const Json& object, const char* key) {
  const Json* value = json::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON integer from 0 (or 1 with `positive`) to the largest value of `Max`.
template <class Max>
std::optional<std::uint64_t> unsigned_field(const Json& object, const char* key, bool positive) {
  const Json* value = json::find_member(object, key);
  if (value == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  // Unsigned is tested first because is_number_integer is true for it as well, and a value above
  // the signed 64-bit range must not be read as int64. Fractional numbers such as 12.0 fall to the
  // last branch and count as absent.
  if (value->is_number_unsigned()) {
    n = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(signed_value);
  } else {
    return std::nullopt;
  }
  // For int64_t this refuses 9223372036854775808, one past the maximum; for uint64_t the test can
  // never be true.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<Max>::max())) return std::nullopt;
  if (positive && n == 0) return std::nullopt;
  return n;
}

// A refused entry yields nothing and costs only itself; the caller goes on with the rest of the
// list.
std::optional<WebAttachment> read_attachment(const Json& element, const std::string& message_id) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> key = text_field(element, {"fileKey", "file_key", "uri", "url"});
  if (!key) return std::nullopt;
  if (!classify_file_key(*key)) {
    log::write(log::Level::Warn, kInputLogTarget, "dropping web attachment with unsafe file key",
               {{"file_key", *key}});
    return std::nullopt;
  }
  WebAttachment attachment;
  attachment.message_id = message_id;
  // Without a given name, the part after the last slash is used: docs/a.png gives a.png, and a key
  // with no slash is used whole.
  attachment.name =
      text_field(element, {"fileName", "file_name", "name"})
          .value_or(key->substr(key->rfind('/') == std::string::npos ? 0 : key->rfind('/') + 1));
  attachment.mime_type =
      text_field(element, {"resourceType", "resource_type", "mimeType", "mime_type"})
          .value_or("application/octet-stream");
  // A negative, fractional or oversized size leaves the field unset but keeps the attachment.
  attachment.size = unsigned_field<std::int64_t>(element, "size", false);
  // Moved last, because the fallback name above still reads the key.
  attachment.file_key = std::move(*key);
  return attachment;
}

std::string fresh_message_id() {
  return workspace::manager::new_uuid_text();
}

std::optional<WebInput> parse_message(const Json& frame, const RouteKey& route,
                                      std::string_view sender) {
  WebChannelMessage message;
  message.route = route;
  message.sender = std::string(sender);
  if (const Json* text = json::find_member(frame, "text"); text != nullptr && text->is_string())
    message.text = std::string(text::trim_unicode_whitespace(text->get_ref<const std::string&>()));
  // Settled before the attachments are read, since each of them is stamped with this id. Only a
  // missing or non-string messageId is replaced; an empty string is kept.
  message.message_id = exact_string(frame, "messageId").value_or(fresh_message_id());
  if (const Json* list = json::find_member(frame, "attachments");
      list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      std::optional<WebAttachment> attachment = read_attachment(element, message.message_id);
      if (!attachment) continue;
      // An entry equal to an earlier one is skipped, and the first occurrence keeps its place.
      if (std::find(message.attachments.begin(), message.attachments.end(), *attachment) !=
          message.attachments.end())
        continue;
      message.attachments.push_back(std::move(*attachment));
    }
  }
  // Tested after filtering, so a message with blank text whose only attachment was refused is
  // dropped as a whole.
  if (message.text.empty() && message.attachments.empty()) return std::nullopt;
  message.agent = text_field(frame, {"agent"});

  WebInput::Message input;
  const Json* action = json::find_member(frame, "sessionAction");
  // "new" wins even when a sessionId is present. A missing, non-string or "resume" action resumes
  // if there is a sessionId and otherwise sets no action; another string, say "fork", sets none
  // even with a sessionId.
  if (action != nullptr && action->is_string() && *action == "new") {
    input.session_action =
        SessionAction{SessionAction::New{text_field(frame, {"sessionWorkspace"})}};
  } else if (action == nullptr || !action->is_string() || *action == "resume") {
    if (std::optional<std::string> session = text_field(frame, {"sessionId"})) {
      // The agent is copied here because the message, which still needs it, is moved into the
      // input further down.
      input.session_action = SessionAction{SessionAction::Resume{
          std::move(*session), message.agent, text_field(frame, {"sessionWorkspace"})}};
    }
  }
  // Also read apart from the action, so a workspace sent without one still reaches the caller.
  input.session_workspace = text_field(frame, {"sessionWorkspace"});
  input.profile_id = text_field(frame, {"profileId"});
  input.permission_mode = text_field(frame, {"permissionMode", "modeId", "mode_id"});
  input.message = std::move(message);
  return WebInput{std::move(input)};
}

}  // namespace

bool is_url_reference(std::string_view key) {
  return key.starts_with("file://") || key.starts_with("http://") || key.starts_with("https://");
}

bool classify_file_key(std::string_view key) {
  // A plain name is also refused with a ":" (a drive or a stream name on Windows).
  return is_url_reference(key) || channels::prompt::is_safe_file_key(key);
}

std::optional<WebInput> parse_web_message(const RouteKey& route, std::string_view sender,
                                          std::string_view frame) {
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  Json value = Json::parse(frame, nullptr, false);
  // Typing hello without JSON sends the text hello, and so does a broken object, which arrives as
  // its raw text. Such a message carries no agent, session action or attachments.
  if (value.is_discarded()) {
    std::string_view trimmed = text::trim_unicode_whitespace(frame);
    if (trimmed.empty()) return std::nullopt;
    WebInput::Message input;
    input.message.route = route;
    input.message.sender = std::string(sender);
    input.message.text = std::string(trimmed);
    input.message.message_id = fresh_message_id();
    return WebInput{std::move(input)};
  }
  // Valid JSON that is not an object is ignored, not taken as text: a frame of just 42 yields
  // nothing.
  if (!value.is_object()) return std::nullopt;
  const Json* type_value = json::find_member(value, "type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  const std::string& type = type_value->get_ref<const std::string&>();

  if (type == "message") return parse_message(value, route, sender);
  if (type == "cancel") return WebInput{WebInput::Cancel{route}};
  if (type == "set_mode") {
    std::optional<std::string> mode = text_field(value, {"modeId", "mode_id", "permissionMode"});
    if (!mode) return std::nullopt;
    return WebInput{WebInput::SetMode{std::move(*mode)}};
  }
  if (type == "set_config_option") {
    std::optional<std::string> id = text_field(value, {"configId", "config_id"});
    std::optional<std::string> option = text_field(value, {"value"});
    if (!id || !option) return std::nullopt;
    return WebInput{WebInput::SetConfigOption{std::move(*id), std::move(*option)}};
  }
  if (type == "permission_response") {
    std::optional<std::string> request_id = exact_string(value, "requestId");
    if (!request_id) return std::nullopt;
    const Json* outcome = json::find_member(value, "outcome");
    // A cancelled answer needs no optionId. With any other outcome, or none, the optionId decides
    // and must be there.
    if (outcome != nullptr && outcome->is_string() && *outcome == "cancelled")
      return WebInput{WebInput::PermissionResponse{
          std::move(*request_id), PermissionOutcome{PermissionOutcome::Cancelled{}}}};
    std::optional<std::string> option = exact_string(value, "optionId");
    if (!option) return std::nullopt;
    return WebInput{WebInput::PermissionResponse{
        std::move(*request_id),
        PermissionOutcome{PermissionOutcome::Selected{std::move(*option)}}}};
  }
  if (type == "resume_session") {
    std::optional<std::string> session = text_field(value, {"sessionId"});
    if (!session) return std::nullopt;
    WebInput::ResumeSession resume;
    resume.session_id = std::move(*session);
    resume.agent = text_field(value, {"agent"});
    resume.profile_id = text_field(value, {"profileId"});
    resume.session_workspace = text_field(value, {"sessionWorkspace"});
    // A missing or non-boolean replay leaves the default of ResumeSession in place.
    if (const Json* replay = json::find_member(value, "replay"); replay && replay->is_boolean())
      resume.replay = replay->get<bool>();
    // Zero counts as absent here, as does a negative or fractional value.
    resume.cache_updated_at = unsigned_field<std::uint64_t>(value, "cacheUpdatedAt", true);
    return WebInput{std::move(resume)};
  }
  return std::nullopt;
}

}  // namespace qb::server::ws::chat

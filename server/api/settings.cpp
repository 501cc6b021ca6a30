/*
 * Answers the settings requests by checking the input on the coroutine, handing the work on the
 * settings file to a job and turning the job's outcome into a response. The revision ties the
 * handlers together: GET sends it as an entity tag, PUT must name it in If-Match, and successful
 * PUT and PATCH answers carry the new one. GET masks secrets on the way out; PUT puts them back
 * inside its job, while PATCH refuses a mask.
 */
#include "server/api/settings.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/text/unicode.h"
#include "server/api/answers.h"
#include "server/api/bodies.h"
#include "server/api/settings_secrets.h"

namespace qb::server::api::settings {

namespace {

constexpr std::string_view kOkDocument = R"({"ok":true})";

// The answer with the revision as its entity tag.
web_server::Response with_revision(web_server::Response response, const std::string& revision) {
  // The revision goes into a header line, where a CR or LF would end the line early, so control
  // characters other than tab turn the answer into a 500. The cast matters where char is signed:
  // without it bytes from 0x80 up would be negative and count as below 0x20.
  for (char c : revision) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) {
      return failure_answer(ApiError{500, "invalid settings revision"});
    }
  }
  response.set_header("ETag", "\"" + revision + "\"");
  return response;
}

// A blocking step's result, or 500 with the failure of the task itself.
template <class T>
using Outcome = std::expected<T, ApiError>;

// Turns a text failure into status 500. A step whose failures need different statuses, as in
// patch_settings, builds its ApiError itself.
template <class T>
Outcome<T> service_step(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(ApiError{500, std::move(result.error())});
  return std::move(*result);
}

// Whether a key of any object in the document holds a control character: such a key would be
// stored as sent while every reader of settings sees another.
bool has_control_key(const json::Json& value) {
  // Walks depth first and tests keys, not string values. In {"a":[{"x\ny":1}]} the key "a" passes,
  // the array is entered, and the inner key gives true. Scalars and empty containers give false.
  if (value.is_array()) return std::ranges::any_of(value, has_control_key);
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (text::has_control_character(key) || has_control_key(member)) return true;
  }
  return false;
}

// The same for a JSON Patch: the keys its values carry and the keys its "path" and "from"
// pointers name.
bool patch_has_control_key(const json::Json& patch) {
  if (has_control_key(patch)) return true;
  // A patch that is not an array is let through here, because applying it later refuses it with
  // its own 400 text.
  if (!patch.is_array()) return false;
  return std::ranges::any_of(patch, [](const json::Json& op) {
    if (!op.is_object()) return false;
    // Each pointer is tested as one text without splitting it at "/", since a control character in
    // any segment is enough. The type is tested before get_ref, which needs a string.
    return std::ranges::any_of(std::array{"path", "from"}, [&](const char* key) {
      const auto it = op.find(key);
      return it != op.end() && it->is_string() &&
             text::has_control_character(it->get_ref<const std::string&>());
    });
  });
}

constexpr std::string_view kControlKeyText = "settings keys must not contain control characters";

// Separates a patch that is wrong in itself (400) from one that is well formed but does not fit
// the stored document (409), such as a failed "test" operation.
unsigned patch_failure_status(const config::PatchSettingsError& error) {
  using Kind = config::PatchSettingsError::Kind;
  switch (error.kind()) {
    case Kind::InvalidPatch:
    case Kind::NotAnObject:
      return 400;
    case Kind::Conflict:
      return 409;
    case Kind::Io:
      return 500;
  }
  // Reached just for a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a kind added later.
  return 500;
}

}  // namespace

std::expected<std::string, ApiError> if_match_revision(const web_server::Request& request) {
  auto value = request.header("if-match");
  if (!value) return std::unexpected(ApiError{428, "PUT /api/settings requires If-Match"});
  const ApiError invalid{400, "invalid If-Match header"};
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::unexpected(invalid);
  }
  // 66 is 64 digits plus two quotes. The size is compared first, so front() and back() never see
  // an empty value and substr(1, 64) takes exactly the digits. "*" has size 1 and a weak tag
  // W/"..." has 68, so both stop here.
  if (value->size() != 66 || value->front() != '"' || value->back() != '"') {
    return std::unexpected(invalid);
  }
  std::string revision(value->substr(1, 64));
  for (char& c : revision) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::unexpected(invalid);
    // Revisions are compared as plain strings further on, so the digits are brought to one case
    // here.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return revision;
}

boost::asio::awaitable<web_server::Response> get_settings(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  auto job = [] { return service_step(config::read_settings_snapshot()); };
  auto snapshot = co_await run_blocking(std::move(job));
  if (!snapshot) co_return failure_answer(snapshot.error());
  // The mask is applied to the answer alone; the revision still names the document as stored,
  // which is what lets a later PUT be matched with it.
  web_server::Response response = json_value_answer(mask_secrets(snapshot->settings));
  if (response.status != 200) co_return response;
  co_return with_revision(std::move(response), snapshot->revision);
}

boost::asio::awaitable<web_server::Response> put_settings(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  // The order of the checks decides which failure a client sees: decoding, object, control
  // characters, then If-Match. A bad body is therefore reported even when the header is missing
  // too.
  auto value = decode_json_value(request);
  if (!value) co_return failure_answer(value.error());
  if (!value->is_object()) {
    co_return failure_answer(ApiError{400, "settings body must be a JSON object"});
  }
  if (has_control_key(*value))
    co_return failure_answer(ApiError{400, std::string(kControlKeyText)});
  auto expected = if_match_revision(request);
  if (!expected) co_return failure_answer(expected.error());
  // The lambda is mutable because restoring secrets edits the captured document, which is then
  // moved into replace_settings.
  auto job = [expected = std::move(*expected),
              value = std::move(*value)]() mutable -> Outcome<config::SettingsReplaceOutcome> {
    // The document the client saw (same revision) holds the secrets its mask stands for.
    if (auto current = config::read_settings_snapshot(); current && current->revision == expected) {
      // Skipped when the file cannot be read or its revision differs. replace_settings gets the
      // same expected revision and reports the conflict, so secrets of another document are not
      // mixed into this one.
      restore_masked_secrets(value, current->settings);
    }
    return service_step(config::replace_settings(expected, std::move(value)));
  };
  auto outcome = co_await run_blocking(std::move(job));
  if (!outcome) co_return failure_answer(outcome.error());
  // A conflict arrives as a successful outcome, not as an error. The 412 carries the stored
  // document's revision, so the client learns what it has to catch up with.
  if (outcome->kind == config::SettingsReplaceOutcome::Kind::Conflict) {
    co_return with_revision(
        web_server::text_response(412, "settings changed since the supplied If-Match revision"),
        outcome->snapshot.revision);
  }
  // The new revision in the answer lets the client send its next PUT without another GET.
  co_return with_revision(web_server::json_response(200, std::string(kOkDocument)),
                          outcome->snapshot.revision);
}

boost::asio::awaitable<web_server::Response> patch_settings(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  auto patch = decode_json_value(request);
  if (!patch) co_return failure_answer(patch.error());
  if (patch_has_control_key(*patch))
    co_return failure_answer(ApiError{400, std::string(kControlKeyText)});
  // GET shows secrets masked; a patch that carries the mask back would store it in their place.
  if (patch_writes_mask(*patch)) {
    co_return web_server::text_response(
        400, "invalid settings patch: a secret cannot be set to its masked value");
  }
  // No If-Match is read for a patch. A client that depends on a current value states it as a
  // "test" operation, and a mismatch comes back as 409.
  auto job = [patch = std::move(*patch)]() -> Outcome<config::SettingsSnapshot> {
    auto patched = config::patch_settings(patch);
    if (patched) return std::move(*patched);
    return std::unexpected(
        ApiError{patch_failure_status(patched.error()), patched.error().message()});
  };
  auto snapshot = co_await run_blocking(std::move(job));
  if (!snapshot) co_return failure_answer(snapshot.error());
  co_return with_revision(web_server::json_response(200, std::string(kOkDocument)),
                          snapshot->revision);
}

boost::asio::awaitable<web_server::Response> reload_settings(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  auto job = [] { return config::reload_settings(); };
  // Success answers without an ETag, unlike the other handlers, and failure gives one fixed text.
  const auto reloaded = co_await run_bounded(std::move(job));
  if (reloaded) co_return json_value_answer(json::Json{{"ok", true}});
  co_return failure_answer(ApiError{500, std::string(kBackgroundFailed)});
}

}  // namespace qb::server::api::settings

/*
 * Joins a profile, the process environment and the account check to the envelope functions of the
 * translation library. load_project settles the project first, and its result is what wrap_request
 * takes as project. The library decides the rules; the code here supplies the inputs and turns its
 * errors into a Failure with a status.
 */
#include "server/bridge/code_assist.h"

#include <cstdlib>
#include <utility>

#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::server::bridge::code_assist {

namespace envelope = api_bridge::gemini_generate_content::google_code_assist;

namespace {

// The name is copied because getenv needs a terminated string, and a view does not promise one.
std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The result is a view into the profile's map, so it is valid only while that entry stays
// unchanged.
std::optional<std::string_view> credential(const profiles::ProfileDef& profile,
                                           const std::string& key) {
  auto it = profile.credentials.find(key);
  if (it == profile.credentials.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> resolve_project(const profiles::ProfileDef& profile) {
  return envelope::configured_project(credential(profile, "google_cloud_project"), environment);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> load_project(
    const profiles::ProfileDef& profile, const AccountCheck& check) {
  std::optional<std::string> configured = resolve_project(profile);
  // The configured project is used twice: it goes into the check's body and is then the fallback,
  // so it is moved only in the last step.
  auto answer = co_await check(envelope::account_check_body(configured));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return envelope::project_from_account_check(*answer, std::move(configured));
}

std::expected<json::Json, Failure> wrap_request(json::Json body, std::string_view model,
                                                const std::optional<std::string>& project) {
  // The id is made before the body is looked at, so a failing random source gives 500 even for a
  // body that would get 422.
  auto prompt_id = util::uuid_v4_hyphenated();
  if (!prompt_id) {
    return std::unexpected(Failure{
        500, "failed to make a Gemini Code Assist prompt id: " + prompt_id.error().message()});
  }
  auto wrapped = envelope::wrap_request(std::move(body), model, project, std::move(*prompt_id));
  if (!wrapped) return std::unexpected(Failure{422, std::move(wrapped.error())});
  return std::move(*wrapped);
}

HeaderMap render_custom_headers(const HeaderMap& headers, const profiles::ProfileDef& profile) {
  return envelope::render_custom_headers(headers, credential(profile, "api_key"));
}

}  // namespace qb::server::bridge::code_assist

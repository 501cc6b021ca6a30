/*
 * Carries out the profile commands: reading, saving, deleting and ordering profiles, and signing
 * in to Google. A saved profile arrives as a draft, is parsed by `draft_arg`, becomes a full
 * profile once it has an id, and is written by `store`. Commands that change the stored profiles
 * call `changed` only after the core call has succeeded. The two sign-in commands take no such
 * callback and answer with the same status.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/profiles/google_oauth/credentials.h"
#include "core/profiles/google_oauth/login.h"
#include "core/profiles/profile.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/store.h"
#include "desktop/profiles/args.h"
#include "desktop/profiles/commands.h"
#include "server/api/profiles.h"

namespace qb::desktop::profiles {

namespace pf = ::qb::profiles;
using json::Json;

namespace {

std::expected<pf::ProfileDraft, std::string> draft_arg(const Json& args, std::string_view command) {
  auto draft = pf::ProfileDraft::from_json_value(args.at("draft"));
  if (!draft)
    return std::unexpected(
        fmt::format("invalid args `draft` for command `{}`: {}", command, draft.error().message()));
  return std::move(*draft);
}

// Both create and upsert end here and write through create_profile. They differ in where the id
// comes from and in `answer_profile`, which returns the saved profile in place of null.
Answer store(pf::ProfileDef profile, const Changed& changed, bool answer_profile) {
  if (auto created = pf::create_profile(profile); !created)
    return std::unexpected(created.error().message());
  changed();
  return answer_profile ? json::to_json(profile) : Json(nullptr);
}

Answer google_status() {
  // The core gives the status as JSON text, so it is parsed back into a value for the answer.
  auto parsed = json::parse(pf::google_oauth::status_json(pf::google_oauth::status()));
  if (!parsed) return std::unexpected(std::string("failed to write the Google sign-in status"));
  return std::move(*parsed);
}

}  // namespace

Answer profiles_list(const Json&) {
  return server::api::profiles::model_profile_summaries();
}

Answer profiles_get(const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  auto profile = pf::load_profile(id);
  if (!profile) return std::unexpected(fmt::format("profile '{}' not found", id));
  return json::to_json(*profile);
}

Answer profiles_create(const Json& args, const Changed& changed) {
  auto draft = draft_arg(args, "profiles_create");
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The id is generated from the draft's provider, so this must come before the draft is moved
  // into the profile. The caller does not know the new id, which is why the profile is returned.
  auto id = pf::generate_profile_id(draft->provider);
  if (!id) return std::unexpected(std::move(id.error()));
  return store(std::move(*draft).into_profile(std::move(*id)), changed, true);
}

Answer profiles_upsert(const Json& args, const Changed& changed) {
  auto draft = draft_arg(args, "profiles_upsert");
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The caller supplied the id, so null is answer enough.
  return store(std::move(*draft).into_profile(args.at("id").get<std::string>()), changed, false);
}

Answer profiles_delete(const Json& args, const Changed& changed) {
  if (auto deleted = pf::delete_profile(args.at("id").get<std::string>()); !deleted)
    return std::unexpected(deleted.error().message());
  changed();
  return Json(nullptr);
}

Answer profiles_reorder(const Json& args, const Changed& changed) {
  auto ids = args::text_list(args, "profileIds", "profiles_reorder");
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (auto ordered = pf::reorder_profiles(*ids); !ordered)
    return std::unexpected(ordered.error().message());
  changed();
  return Json(nullptr);
}

Answer profiles_google_oauth_status(const Json&) {
  return google_status();
}

boost::asio::awaitable<Answer> profiles_google_oauth_login(Json) {
  pf::google_oauth::LoginOptions options;
  auto signed_in = co_await pf::google_oauth::login(std::move(options));
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error().text));
  // The status is read again after login has finished, so the answer reflects the new sign-in.
  co_return google_status();
}

}  // namespace qb::desktop::profiles

// These headers name ::qb::profiles unqualified inside qb::server::api; they come before this
// file's own header, whose namespace qb::server::api::profiles would hide it.
#include "server/api/answers.h"
#include "server/api/bodies.h"

#include "server/api/profiles.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/profiles/agent_connection.h"
#include "core/profiles/agent_targets.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_lookups.h"
#include "core/profiles/store.h"
#include "core/text/unicode.h"
#include "server/api/profile_lookup.h"
#include "server/api/settings_secrets.h"

namespace qb::server::api {

struct ModelProfileLaunchTarget {
  std::string id;
  std::string label;
  std::string api_type;
};

// What the model profile list shows of a profile. The three maps are keyed by API kind and hold an
// entry only where something was found, so a reader must allow for a kind in api_types that has no
// entry in them.
struct ModelProfileSummary {
  std::string id;
  std::string label;
  std::string provider;
  std::string provider_label;
  std::optional<std::string> provider_icon;
  ::qb::profiles::AuthMode auth_mode = ::qb::profiles::AuthMode::ApiKey;
  std::vector<std::string> api_types;
  std::vector<ModelProfileLaunchTarget> launch_targets;
  std::map<std::string, std::string> api_type_models;
  std::map<std::string, std::vector<::qb::profiles::ModelDef>> api_type_model_options;
  std::map<std::string, std::map<std::string, std::string>> api_type_headers;
};

struct DeletedAnswer {
  std::string deleted;
};

}  // namespace qb::server::api

namespace qb::json {

// These specialisations have to be declared before the first json::to_json that uses them, so they
// stand ahead of the functions below.
template <>
struct Describe<server::api::ModelProfileLaunchTarget> {
  using R = server::api::ModelProfileLaunchTarget;
  static constexpr std::string_view name = "ModelProfileLaunchTarget";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("apiType", &R::api_type),
  };
};

template <>
struct Describe<server::api::ModelProfileSummary> {
  using R = server::api::ModelProfileSummary;
  static constexpr std::string_view name = "ModelProfileSummary";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("provider", &R::provider),
      field("providerLabel", &R::provider_label),
      optional_field("providerIcon", &R::provider_icon, Absent::Null),
      field("authMode", &R::auth_mode),
      field("apiTypes", &R::api_types),
      field("launchTargets", &R::launch_targets),
      field("apiTypeModels", &R::api_type_models),
      field("apiTypeModelOptions", &R::api_type_model_options),
      field("apiTypeHeaders", &R::api_type_headers),
  };
};

template <>
struct Describe<server::api::DeletedAnswer> {
  using R = server::api::DeletedAnswer;
  static constexpr std::string_view name = "DeletedAnswer";
  static constexpr auto fields = std::tuple{field("deleted", &R::deleted)};
};

}  // namespace qb::json

namespace qb::server::api::profiles {

namespace pf = ::qb::profiles;

namespace {

std::string trimmed(std::string_view text) {
  return std::string(text::trim_unicode_whitespace(text));
}

// The summary of one stored profile (credentials never enter it).
ModelProfileSummary summary_of(const pf::ProfileDef& profile) {
  ModelProfileSummary out;
  out.id = profile.id;
  out.label = profile.label;
  out.provider = profile.provider;
  out.auth_mode = profile.auth_mode;
  // Null when the catalog does not know the provider; the label then falls back to the stored
  // provider name, the icon stays empty and no endpoint defaults apply below.
  const pf::ProviderCatalog* entry = pf::catalog::find_provider(profile.provider);
  out.provider_label = entry != nullptr ? entry->label : profile.provider;
  if (entry != nullptr) out.provider_icon = entry->icon;
  out.api_types = pf::enabled_api_kinds(profile);

  for (const std::string& kind : out.api_types) {
    // at() throws for a missing key, so this relies on enabled_api_kinds naming only kinds that
    // are present in api_configs.
    const pf::ProfileApiConfig& config = profile.api_configs.at(kind);
    const pf::EndpointDef* endpoint = nullptr;
    if (entry != nullptr) {
      // Holds a view into the profile's own string, which outlives the loop; without a stored id,
      // find_endpoint gets nullopt.
      std::optional<std::string_view> endpoint_id;
      if (config.endpoint_id) endpoint_id = *config.endpoint_id;
      endpoint = entry->find_endpoint(kind, endpoint_id);
    }

    const std::string own_model = config.model ? trimmed(*config.model) : std::string();
    std::optional<std::string> model;
    if (!own_model.empty()) model = own_model;
    // The model is chosen in order: the profile's own unless blank, then the first enabled listed
    // one with a non-blank id, then the endpoint's first. With a blank own model, listed a
    // (disabled) and b (enabled), the result is b.
    if (!model) {
      for (const auto& m : config.models) {
        if (m.enabled && !trimmed(m.id).empty()) {
          model = trimmed(m.id);
          break;
        }
      }
    }
    if (!model && endpoint != nullptr && !endpoint->models.empty()) {
      model = endpoint->models.front().id;
    }
    if (model) out.api_type_models[kind] = *model;

    // The choices offered are the enabled listed models, or the endpoint's when none is enabled;
    // the two lists are not merged.
    std::vector<pf::ModelDef> options;
    for (const auto& m : config.models) {
      if (!m.enabled) continue;
      // The third field is left empty, so whatever a stored model holds there does not reach the
      // summary.
      options.push_back(pf::ModelDef{m.id, m.label, {}, m.context_window, m.capabilities});
    }
    if (options.empty() && endpoint != nullptr) options = endpoint->models;
    // The own model must be among the choices: with own model x and choices a and b the list
    // becomes x, a, b, while an own model already listed keeps its place.
    if (!own_model.empty()) {
      bool listed = false;
      for (const auto& option : options) listed = listed || option.id == own_model;
      if (!listed) options.insert(options.begin(), pf::ModelDef{own_model, {}, {}, {}, {}});
    }
    if (options.empty() && model) options.push_back(pf::ModelDef{*model, {}, {}, {}, {}});
    if (!options.empty()) out.api_type_model_options[kind] = std::move(options);

    // Disabled and blank-named headers are dropped, and of two enabled ones with the same trimmed
    // name the later wins. The endpoint's headers replace an empty result and are not a base to
    // add to: one enabled, named header of the profile hides them all.
    std::map<std::string, std::string> headers;
    for (const auto& header : config.headers) {
      std::string name = trimmed(header.name);
      if (header.enabled && !name.empty()) headers[name] = header.value;
    }
    if (headers.empty() && endpoint != nullptr) headers = endpoint->headers;
    if (!headers.empty()) out.api_type_headers[kind] = std::move(headers);
  }

  for (const auto& target : pf::compatible_agents(out.api_types)) {
    out.launch_targets.push_back({target.agent_id, target.display_name, target.api_kind});
  }
  return out;
}

std::vector<ModelProfileSummary> summaries() {
  std::vector<ModelProfileSummary> out;
  for (const auto& profile : pf::list_profiles()) out.push_back(summary_of(profile));
  return out;
}

std::vector<ProfileListItem> launch_summaries() {
  // Read once for the whole list and shared by every profile in the loop.
  const pf::SavedConnections saved = pf::connections_by_profile();
  std::vector<ProfileListItem> out;
  for (const auto& profile : pf::list_profiles()) {
    ProfileListItem item{profile.id, profile.label, profile.provider, {}};
    for (const auto& target : pf::profile_launch_targets(profile, saved)) {
      item.launch_targets.push_back(
          {target.agent_id, target.display_name, target.api_type, target.bridge_target});
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Only Invalid is put down to the request and gives 400; other kinds of store error give 500.
ApiError store_failure(const pf::ProfileError& error) {
  return ApiError{error.kind() == pf::ProfileError::Kind::Invalid ? 400u : 500u, error.message()};
}

// The profile as answered: the stored record with its credentials masked.
json::Json shown(const pf::ProfileDef& profile) {
  // Masks a copy, so the caller's profile keeps its real credentials.
  pf::ProfileDef copy = profile;
  copy.credentials = mask_credentials(profile.credentials);
  return json::to_json(copy);
}

// Stores `profile`; a credential sent back as the mask keeps the value stored under `id`.
std::expected<json::Json, ApiError> store(pf::ProfileDef profile) {
  // Must come before create_profile, which would otherwise receive the mask as the credential.
  // With nothing stored under the id, the credentials go on as sent.
  if (auto stored = pf::load_profile(profile.id)) {
    restore_masked_credentials(profile.credentials, stored->credentials);
  }
  if (auto created = pf::create_profile(profile); !created) {
    return std::unexpected(store_failure(created.error()));
  }
  return shown(profile);
}

// The last step shared by the handlers: runs the work through run_blocking and turns its value or
// ApiError into a response. Work is taken by value, so the coroutine owns it while it waits.
template <class Work>
boost::asio::awaitable<web_server::Response> blocking_answer(Work work) {
  co_return answer(co_await run_blocking(std::move(work)));
}

}  // namespace

// Reads the profiles on the calling thread, unlike list_model_profiles, so call it only where
// blocking is allowed.
json::Json model_profile_summaries() {
  return json::to_json(summaries());
}

boost::asio::awaitable<web_server::Response> list_profiles(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  // The declared return type wraps the list in an expected, the shape that blocking_answer hands
  // to answer; the job itself returns no error.
  auto job = []() -> std::expected<std::vector<ProfileListItem>, ApiError> {
    return launch_summaries();
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> list_model_profiles(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  auto job = []() -> std::expected<std::vector<ModelProfileSummary>, ApiError> {
    return summaries();
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> create_model_profile(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  auto draft = decode_json_body<ModelProfileDraft>(request);
  if (!draft) co_return failure_answer(draft.error());
  auto job = [draft = std::move(*draft)]() mutable -> std::expected<json::Json, ApiError> {
    // Reads draft.provider before the next statement moves the draft away; a failure to make an id
    // is answered 400.
    auto id = pf::generate_profile_id(draft.provider);
    if (!id) return std::unexpected(ApiError{400, std::move(id.error())});
    // into_profile is called on an rvalue of the ProfileDraft type, so treat the draft as used up
    // after this.
    pf::ProfileDef profile =
        static_cast<pf::ProfileDraft&&>(std::move(draft)).into_profile(std::move(*id));
    if (auto created = pf::create_profile(profile); !created) {
      return std::unexpected(store_failure(created.error()));
    }
    return shown(profile);
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> order_model_profiles(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  auto body = decode_json_body<ProfileOrderBody>(request);
  if (!body) co_return failure_answer(body.error());
  auto job = [ids = std::move(body->profile_ids)]()
      -> std::expected<std::vector<ModelProfileSummary>, ApiError> {
    if (auto done = pf::reorder_profiles(ids); !done) {
      return std::unexpected(store_failure(done.error()));
    }
    // Read after the reorder and in the same job, so the answer is built from the store as it
    // stands after the change.
    return summaries();
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> get_model_profile(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  // The job owns a copy of the id and needs nothing from the request once it runs.
  auto job = [id = std::string(request.param("id"))]() -> std::expected<json::Json, ApiError> {
    auto profile = profile_or_not_found(id);
    if (!profile) return std::unexpected(profile.error());
    return shown(*profile);
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> update_model_profile(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  // The id in the path decides which profile is written; the body supplies the draft.
  std::string id(request.param("id"));
  auto draft = decode_json_body<ModelProfileDraft>(request);
  if (!draft) co_return failure_answer(draft.error());
  auto job = [id = std::move(id), draft = std::move(*draft)]() mutable {
    return store(static_cast<pf::ProfileDraft&&>(std::move(draft)).into_profile(id));
  };
  co_return co_await blocking_answer(std::move(job));
}

boost::asio::awaitable<web_server::Response> delete_model_profile(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  // A failed delete goes through store_failure, so it is answered 400 or 500; unlike
  // get_model_profile, this handler makes no 404 of its own.
  auto job = [id = std::string(request.param("id"))]() -> std::expected<DeletedAnswer, ApiError> {
    if (auto done = pf::delete_profile(id); !done) {
      return std::unexpected(store_failure(done.error()));
    }
    return DeletedAnswer{id};
  };
  co_return co_await blocking_answer(std::move(job));
}

}  // namespace qb::server::api::profiles

/*
 * Brings a parsed settings document from older key names to the current ones in place and reports
 * whether that changed anything. normalize_settings first renames the top-level members and then
 * calls one helper for each nested object; the helpers look their object up by its current name,
 * so this order is what lets them reach legacy objects. Each helper returns a flag, and the flags
 * are combined into one result without skipping a step.
 */
#include "core/migration/settings.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/store.h"

namespace qb::migration {
namespace {

using json::Json;

// The member `key` of `object` when it is an object itself.
Json* object_member(Json& object, std::string_view key) {
  // The pointer leads into `object` itself, so callers fetch it after the renames that could move
  // the member, not before.
  Json* member = json::find_member(object, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

bool rename(Json& object, std::string_view key, std::initializer_list<std::string_view> legacy) {
  // The order of the list is the order of preference: with {"stdioPath", "command"}, "command"
  // supplies the value only when "stdioPath" is absent.
  const std::vector<std::string> keys(legacy.begin(), legacy.end());
  return profiles::move_legacy_keys(object, key, keys);
}

bool remove_all(Json& object, std::initializer_list<std::string_view> keys) {
  bool changed = false;
  // The removal stands left of the ||. The other way round, short-circuiting would leave the
  // remaining keys in place after the first hit.
  for (std::string_view key : keys) changed = json::remove_member(object, key) || changed;
  return changed;
}

// Runs `step` on every member of `object[key]` that is an object, when that is an object.
template <class Step>
bool each_object(Json& object, std::string_view key, Step step) {
  // An array is turned down here, so "sources": [{"apiKey": "k"}] stays as it is.
  Json* container = object_member(object, key);
  if (container == nullptr) return false;
  bool changed = false;
  for (auto& [name, value] : container->items()) {
    // `step` may change the members of `value` but must not add to or remove from the container,
    // which is being iterated. It also stands left of the || so that it runs for each object.
    if (value.is_object()) changed = step(value) || changed;
  }
  return changed;
}

bool normalize_launcher(Json& doc) {
  Json* launcher = object_member(doc, "launcher");
  if (launcher == nullptr) return false;
  Json* workspace = json::find_member(*launcher, "workspace");
  if (workspace == nullptr) return false;
  // Moved out first, because the removal destroys the member. The insertion into `doc` comes last,
  // as it may shift the members that `launcher` points into.
  Json value = std::move(*workspace);
  json::remove_member(*launcher, "workspace");
  if (json::find_member(doc, "default_workspace") == nullptr) {
    json::set_member(doc, "default_workspace", std::move(value));
  }
  // Also true when a default workspace exists and the launcher's value is simply dropped, since
  // the document has lost a member.
  return true;
}

bool normalize_startkit(Json& doc) {
  Json* startkit = object_member(doc, "startkit");
  if (startkit == nullptr) return false;
  // Goes before the check of "toolchain_mode", so an explicit "portableToolchain": false is kept
  // even with the mode "managed" and is not replaced by true.
  bool changed = rename(*startkit, "portable_toolchain", {"portableToolchain"});
  const Json* mode = json::find_member(*startkit, "toolchain_mode");
  if (json::find_member(*startkit, "portable_toolchain") == nullptr && mode != nullptr &&
      mode->is_string() && mode->get_ref<const std::string&>() == "managed") {
    json::set_member(*startkit, "portable_toolchain", true);
    changed = true;
  }
  return changed;
}

bool normalize_integrations(Json& doc) {
  Json* integrations = object_member(doc, "integrations");
  if (integrations == nullptr) return false;
  // The switches go whatever their value, true or false.
  bool changed = remove_all(*integrations, {"mcp_auto_install", "skill_auto_install",
                                            "auto_install_mcp", "auto_install_skills"});
  // Dropping an object that is empty only now counts with the switches it held; an object that
  // was empty already goes too, but alone it is no reason to rewrite the file.
  if (integrations->empty()) json::remove_member(doc, "integrations");
  return changed;
}

bool normalize_api_bridge(Json& doc) {
  Json* bridge = object_member(doc, "api_bridge");
  if (bridge == nullptr) return false;
  bool changed = rename(*bridge, "retry_429", {"rate_limit_retry"});
  changed = rename(*bridge, "replace_provider_web_search", {"replaceProviderWebSearch"}) || changed;
  // Looked up under the new name, so a former "rate_limit_retry" object gets its inner keys
  // renamed too. When "retry_429" is a plain number such as 5, the inner step is skipped.
  if (Json* retry = object_member(*bridge, "retry_429")) {
    changed = rename(*retry, "delay_seconds", {"delay"}) || changed;
    changed = rename(*retry, "max_retries", {"retries"}) || changed;
  }
  return changed;
}

bool normalize_search_tool(Json& doc) {
  Json* tool = object_member(doc, "search_tool");
  if (tool == nullptr) return false;
  bool changed = rename(*tool, "stdio_path", {"stdioPath", "command"});
  changed = rename(*tool, "max_results", {"maxResults", "num_results"}) || changed;
  changed = rename(*tool, "search_context_size", {"searchContextSize"}) || changed;
  changed = each_object(*tool, "sources",
                        [](Json& source) {
                          // With both "key": "k" and "apiKey": "K" present, "api_key" becomes "K".
                          bool c = rename(source, "api_key", {"apiKey", "key"});
                          c = rename(source, "api_key_env", {"apiKeyEnv", "keyEnv"}) || c;
                          return rename(source, "base_url", {"baseUrl", "url"}) || c;
                        }) ||
            changed;
  return changed;
}

bool normalize_service_side(Json& doc) {
  Json* side = object_member(doc, "service_side");
  if (side == nullptr) return false;
  bool changed = rename(*side, "image_input", {"imageInput"});
  if (Json* image = object_member(*side, "image_input")) {
    changed = rename(*image, "profile_id", {"profileId"}) || changed;
    changed = rename(*image, "api_type", {"apiType"}) || changed;
  }
  return changed;
}

bool normalize_remote(Json& doc) {
  Json* remote = object_member(doc, "remote");
  if (remote == nullptr) return false;
  return each_object(*remote, "channels", [](Json& channel) {
    bool c = rename(channel, "agent_id", {"agentId", "agent"});
    c = rename(channel, "profile_id", {"profileId", "profile"}) || c;
    // The workspace keys of a channel are dropped without a successor, and their removal alone
    // counts as a change.
    return remove_all(channel, {"workspace", "workspace_path", "workspacePath"}) || c;
  });
}

}  // namespace

bool normalize_settings(Json& doc) {
  if (!doc.is_object()) return false;
  bool changed = false;
  // The argument is evaluated before the call, so each normalisation runs even when `changed` is
  // already true.
  auto step = [&](bool c) { changed = c || changed; };
  // These renames have to precede the nested steps: normalize_api_bridge, for one, would not find
  // an object still called "bridge".
  step(rename(doc, "api_bridge", {"bridge"}));
  step(rename(doc, "local_agent_api", {"localAgentApi", "local_api"}));
  step(rename(doc, "search_tool", {"searchTool"}));
  step(rename(doc, "service_side", {"serviceSide"}));
  step(rename(doc, "remote", {"im_remote"}));
  step(json::remove_member(doc, "working_dir"));
  step(normalize_launcher(doc));
  step(normalize_startkit(doc));
  step(normalize_integrations(doc));
  if (Json* proxy = object_member(doc, "proxy")) step(rename(*proxy, "http_proxy", {"url"}));
  step(normalize_api_bridge(doc));
  step(normalize_search_tool(doc));
  step(normalize_service_side(doc));
  step(normalize_remote(doc));
  return changed;
}

}  // namespace qb::migration

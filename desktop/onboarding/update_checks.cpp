/*
 * Compares installed agents and plugins with their latest published versions and answers the
 * reports as a JSON array. A request is read into a list of ids, and gather runs one check per id
 * as a task of its own and collects the results through a channel. Agent checks take the installed
 * candidate from a lookup and ask an npm registry or brew; plugin checks read metadata files from
 * the raw-file host. A failed version lookup only shapes the report of its item, while an
 * exception from a check fails the whole request. UpdateEndpoints carries the hosts and time
 * limits down through these steps.
 */
#include "desktop/onboarding/update_checks.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <cctype>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/detection/availability_check.h"
#include "core/agents/detection/catalog.h"
#include "core/channels/launch_spec.h"
#include "core/http/client.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/plugins/package_source.h"
#include "core/plugins/registry.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/process/env/npm.h"
#include "core/resources/agents.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"

namespace qb::desktop::onboarding {

struct AgentUpdateCheckRequest {
  std::vector<std::string> agent_ids;
  // Kept as raw JSON because the checks read just two text members from it, through choice_text,
  // which accepts any shape.
  json::Json choices;
};
struct PluginUpdateCheckRequest {
  std::vector<std::string> plugin_ids;
};

}  // namespace qb::desktop::onboarding

// This specialization must be declared before from_json is first used with the type, which is why
// the namespace is closed and opened again around it.
template <>
struct qb::json::Describe<qb::desktop::onboarding::AgentUpdateCheckRequest> {
  using T = qb::desktop::onboarding::AgentUpdateCheckRequest;
  static constexpr std::string_view name = "AgentUpdateCheckRequest";
  static constexpr auto fields =
      std::tuple{field("agentIds", &T::agent_ids), field("choices", &T::choices)};
};
template <>
struct qb::json::Describe<qb::desktop::onboarding::PluginUpdateCheckRequest> {
  using T = qb::desktop::onboarding::PluginUpdateCheckRequest;
  static constexpr std::string_view name = "PluginUpdateCheckRequest";
  static constexpr auto fields = std::tuple{field("pluginIds", &T::plugin_ids)};
};

namespace qb::desktop::onboarding {

namespace asio = boost::asio;
using startkit::StartkitItemReport;
using startkit::StartkitItemStatus;
using Latest = std::expected<std::optional<std::string>, std::string>;

namespace {

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Empty text passes as well, since it has no character that is not a digit.
bool ascii_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives empty text when the choices are not an object or the member is missing or not a string.
// Callers then fall back to their default: the "system" mode or the public npm registry.
std::string choice_text(const json::Json& choices, std::string_view key) {
  if (!choices.is_object()) return {};
  const json::Json* value = json::find_member(choices, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The raw-file address of `file` of the repository at the revision, on the endpoints' host.
std::optional<std::string> raw_file_url(const resources::PluginDef& def, std::string_view file,
                                        const UpdateEndpoints& endpoints) {
  auto url = plugins::raw_github_url(def.github, def.revision, file);
  if (!url) return std::nullopt;
  const std::string host = "https://" + std::string(plugins::kGithubRawHost);
  // Only the leading host is exchanged, so the path with repository, revision and file stays; an
  // address that starts otherwise is left alone.
  if (url->starts_with(host)) url->replace(0, host.size(), trim_slashes(endpoints.raw_files));
  return url;
}

// Has three outcomes: an error (request failed, status 400 to 599, body not JSON), no version
// (404, or the version is missing, not a string or blank), or the trimmed version.
// fetch_plugin_version depends on the difference between the first two.
asio::awaitable<Latest> fetch_metadata_version(const http::Client& client, std::string url) {
  // The address is copied into the request because the error texts below still need it.
  http::Request request{.url = url, .headers = {{"accept", "application/json"}}};
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected("fetch plugin metadata " + url);
  // Must come before the range check, which would turn 404 into an error and keep
  // fetch_plugin_version from trying the second file.
  if (response->status == 404) co_return std::nullopt;
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected("plugin metadata status " + url);
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected("parse plugin metadata " + url);
  const json::Json* version = value->is_object() ? json::find_member(*value, "version") : nullptr;
  if (version == nullptr || !version->is_string()) co_return std::nullopt;
  const std::string text(text::trim_unicode_whitespace(version->get<std::string>()));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// Runs one check per id as tasks and gathers the reports as the tasks finish.
using Check = std::function<asio::awaitable<std::optional<StartkitItemReport>>(std::string)>;
// Reports are in the order in which the checks finish, not in the order of the ids, so a reader
// must match them by their id. An empty list of ids answers an empty array.
asio::awaitable<std::expected<json::Json, std::string>> gather(std::vector<std::string> ids,
                                                               Check check) {
  auto ex = co_await asio::this_coro::executor;
  using Outcome = std::expected<std::optional<StartkitItemReport>, std::string>;
  auto [tx, rx] = rt::unbounded_channel<Outcome>();
  std::vector<rt::JoinHandle<void>> tasks;
  for (auto& id : ids) {
    // The lambda captures nothing and takes all it needs as parameters: these are copied into the
    // coroutine's frame, while captures would die with the lambda object at the end of this loop
    // pass.
    auto one = [](Check run, std::string item,
                  rt::UnboundedSender<Outcome> out) -> asio::awaitable<void> {
      Outcome outcome;
      // The loop below waits for one outcome per task, so an exception has to become an outcome
      // too.
      try {
        outcome = co_await run(std::move(item));
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
      }
      out.send(std::move(outcome));
    };
    tasks.push_back(rt::spawn(ex, one(check, std::move(id), tx)));
  }
  json::Json reports = json::Json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto next = co_await rx.recv();
    if (!next) co_return std::unexpected(std::string("task was aborted"));
    // The first error ends the whole request: the other tasks are aborted and the reports gathered
    // so far are dropped.
    if (!*next) {
      for (auto& task : tasks) task.abort();
      co_return std::unexpected(std::move(next->error()));
    }
    // The layers are: something was received, the check did not throw, and it has a report. A
    // check without a report, as for an unknown id, is skipped, so the array can be shorter than
    // the list of ids.
    if (**next) reports.push_back(json::to_json(***next));
  }
  co_return reports;
}

}  // namespace

const UpdateEndpoints& default_update_endpoints() {
  // Built once on first use; callers get a reference that stays valid until the program ends.
  static const UpdateEndpoints endpoints{std::string(process::env::kPublicNpmRegistry),
                                         std::string(process::env::kMirrorNpmRegistry),
                                         "https://" + std::string(plugins::kGithubRawHost)};
  return endpoints;
}

// Finds the first version-like token in free text. In "tool v1.2.3-beta.1 (x)" the token "tool"
// has a single part and is passed over; "v1.2.3-beta.1" loses its "v", splits into "1", "2",
// "3-beta" and "1", and is returned as "1.2.3-beta.1". Text such as "1.2" has too few parts and
// gives nothing.
std::optional<std::string> extract_version(std::string_view text) {
  auto is_token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  std::size_t start = 0;
  // A start equal to the size is still valid for substr and yields an empty token; the step past
  // the end below then stops the loop, also for empty text.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string_view token = text.substr(start, end - start);
    while (token.starts_with('v')) token.remove_prefix(1);
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      const auto dot = token.find('.', from);
      // Without a further dot the count is npos, which takes the rest of the token.
      parts.push_back(token.substr(from, dot == std::string_view::npos ? dot : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    // The third part only has to begin with a digit, which lets suffixes like "3-beta" through.
    if (parts.size() >= 3 && ascii_digits(parts[0]) && ascii_digits(parts[1]) &&
        !parts[2].empty() && parts[2][0] >= '0' && parts[2][0] <= '9')
      return std::string(token);
    start = end + 1;
  }
  return std::nullopt;
}

std::string pinned_package_version(std::string_view spec) {
  std::string_view rest = spec;
  if (spec.starts_with('@')) {
    const auto slash = spec.find('/', 1);
    rest = slash == std::string_view::npos ? std::string_view() : spec.substr(slash + 1);
  }
  const auto at = rest.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(rest.substr(at + 1));
}

std::string package_name(std::string_view spec) {
  if (spec.starts_with('@')) {
    if (const auto slash = spec.find('/', 1); slash != std::string_view::npos) {
      std::string_view name = spec.substr(slash + 1);
      if (const auto at = name.rfind('@'); at != std::string_view::npos) name = name.substr(0, at);
      return std::string(spec.substr(0, slash + 1)) + std::string(name);
    }
  }
  const auto at = spec.rfind('@');
  return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
}

// Makes a scoped name a single path segment of the registry address: "@scope/tool" becomes
// "%40scope%2Ftool". Other characters pass unchanged, so this is no general URL encoder.
std::string encoded_package_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '@') {
      out += "%40";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

// Casks keep the version as a direct member, formulae under "versions" as "stable":
// {"formulae":[{"versions":{"stable":"1.4.0"}}]} gives "1.4.0". Only text that is not JSON is an
// error; any other unexpected shape means no version.
std::expected<std::optional<std::string>, std::string> brew_info_version(std::string_view output,
                                                                         bool cask) {
  auto doc = json::parse(std::string(output));
  if (!doc) return std::unexpected("parse brew info: " + doc.error().message());
  const json::Json* list =
      doc->is_object() ? json::find_member(*doc, cask ? "casks" : "formulae") : nullptr;
  // The order matters: the list must be known to be a non-empty array before its first element is
  // looked at.
  if (list == nullptr || !list->is_array() || list->empty() || !(*list)[0].is_object())
    return std::nullopt;
  const json::Json& first = (*list)[0];
  const json::Json* version = nullptr;
  if (cask) {
    version = json::find_member(first, "version");
  } else if (const json::Json* versions = json::find_member(first, "versions");
             versions != nullptr && versions->is_object()) {
    version = json::find_member(*versions, "stable");
  }
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// Uses the npm registry when the catalog names a package for this agent and source, and otherwise
// brew for the two Homebrew sources. Any other source has no version to offer, which is not an
// error.
asio::awaitable<Latest> latest_package_version(std::string agent_id, std::string source,
                                               std::string choices_source,
                                               UpdateEndpoints endpoints) {
  std::optional<std::string> package;
  if (auto catalog = agents::detection::load_source_catalog()) {
    if (auto agent = catalog->agents.find(agent_id); agent != catalog->agents.end()) {
      if (auto spec = agent->second.sources.find(source); spec != agent->second.sources.end())
        package = spec->second.package;
    }
  }
  if (package) {
    // A version fixed in the catalog is itself the answer, so no request is made.
    if (auto pinned = pinned_package_version(*package); !pinned.empty()) co_return pinned;
    const std::string base = trim_slashes(choices_source == "cn" ? endpoints.mirror_npm_registry
                                                                 : endpoints.public_npm_registry);
    const std::string url = base + "/" + encoded_package_name(package_name(*package));
    http::Options options;
    options.limits.total = endpoints.npm_request;
    const http::Client client(std::move(options));
    // The accept header asks npm for its shortened install metadata, which still contains the
    // "dist-tags" read below.
    http::Request request{.url = url,
                          .headers = {{"accept", "application/vnd.npm.install-v1+json"}}};
    auto response = co_await client.request(std::move(request));
    if (!response)
      co_return std::unexpected("fetch npm package metadata: " + response.error().message());
    if (response->status >= 400 && response->status <= 599)
      co_return std::unexpected(
          fmt::format("npm package metadata status: HTTP status {}", response->status));
    auto doc = json::parse(response->body);
    if (!doc) co_return std::unexpected("parse npm package metadata: " + doc.error().message());
    const json::Json* tags = doc->is_object() ? json::find_member(*doc, "dist-tags") : nullptr;
    const json::Json* latest =
        tags != nullptr && tags->is_object() ? json::find_member(*tags, "latest") : nullptr;
    if (latest == nullptr || !latest->is_string()) co_return std::nullopt;
    co_return latest->get<std::string>();
  }
  const bool cask = source == "homebrew_cask";
  if (!cask && source != "homebrew_formula") co_return std::nullopt;
  auto command = agents::detection::source_command(agent_id, source, "upgrade");
  if (!command) co_return std::nullopt;
  // Takes the last word of the upgrade command as the package name. For "brew upgrade tool"
  // followed by a line break, `last` is the final "l", `first` the blank before "tool", and the
  // name is "tool". A command of one word has no such blank and is taken from its start.
  const auto last = command->find_last_not_of(" \t\r\n");
  if (last == std::string::npos) co_return std::nullopt;
  const auto first = command->find_last_of(" \t\r\n", last);
  const std::string name = command->substr(first == std::string::npos ? 0 : first + 1,
                                           last - (first == std::string::npos ? 0 : first + 1) + 1);
  process::env::ChildSpec spec{"brew",
                               {"info", "--json=v2", cask ? "--cask" : "--formula", name},
                               process::env::child_path(),
                               std::nullopt};
  auto ran = co_await process::env::run_child(std::move(spec), endpoints.brew_run);
  if (!ran) co_return std::unexpected(ran.error().message());
  // Checked before the exit code, because a run that was cut short has no meaningful one. A
  // non-zero exit, in contrast, counts as no version and not as an error.
  if (ran->timed_out) co_return std::unexpected(std::string("version check timed out"));
  if (ran->exit_code != 0) co_return std::nullopt;
  co_return brew_info_version(ran->out, cask);
}

// The definition and endpoints are taken by value, so the coroutine owns them for as long as it is
// suspended.
asio::awaitable<Latest> fetch_plugin_version(resources::PluginDef def, UpdateEndpoints endpoints) {
  auto package_url = raw_file_url(def, "package.json", endpoints);
  if (!package_url) co_return std::nullopt;
  http::Options options;
  options.limits.total = endpoints.metadata_request;
  const http::Client client(std::move(options));
  auto from_package = co_await fetch_metadata_version(client, *package_url);
  // An error or a found version is final. Only a package.json that is absent or names no version
  // leads on to plugin.json.
  if (!from_package || *from_package) co_return from_package;
  auto manifest_url = raw_file_url(def, "plugin.json", endpoints);
  if (!manifest_url) co_return std::nullopt;
  co_return co_await fetch_metadata_version(client, *manifest_url);
}

// Leaves the status at its default; both callers set it themselves.
StartkitItemReport empty_report(std::string id, std::string label, std::string group,
                                std::string category) {
  StartkitItemReport report;
  report.id = std::move(id);
  report.label = std::move(label);
  report.group = std::move(group);
  report.category = std::move(category);
  return report;
}

// A failed availability check gives no candidate, just as an agent without a selected one does,
// and check_agent_update then makes no report.
CandidateLookup default_candidate_lookup() {
  return [](std::string agent_id,
            std::string mode) -> asio::awaitable<std::optional<agents::detection::AgentCandidate>> {
    auto availability = co_await agents::detection::check_agent(
        std::move(agent_id), std::move(mode), agents::detection::ScanPolicy::WhenNoneSelected,
        false, false);
    if (!availability) co_return std::nullopt;
    co_return availability->selected;
  };
}

asio::awaitable<std::optional<StartkitItemReport>> check_agent_update(std::string agent_id,
                                                                      json::Json choices,
                                                                      UpdateEndpoints endpoints,
                                                                      CandidateLookup lookup) {
  const auto* def = resources::agent_def(agent_id);
  // An unknown id gives no report instead of an error, so it does not spoil the rest of the batch.
  if (def == nullptr) co_return std::nullopt;
  // The choices' toolchain mode: "managed" (trimmed, in any case), else "system".
  std::string mode(text::trim_unicode_whitespace(choice_text(choices, "toolchainMode")));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  mode = mode == "managed" ? "managed" : "system";
  auto candidate = co_await lookup(agent_id, std::move(mode));
  if (!candidate) co_return std::nullopt;
  auto report = empty_report("agents." + agent_id + ".cli", def->display_name, "agents", "agents");
  report.status = StartkitItemStatus::Ok;
  report.version = candidate->version;
  report.path = candidate->path;
  // The report shows the candidate's version text as it is, while the comparison uses the version
  // extracted from it. Without one there is nothing to compare, so the function returns before any
  // network or brew work.
  const auto installed = extract_version(candidate->version.value_or(""));
  if (!installed) {
    report.message = "Unable to check updates";
    co_return report;
  }
  auto lookup_latest = latest_package_version(agent_id, candidate->source,
                                              choice_text(choices, "source"), endpoints);
  // This limit covers the whole lookup, on top of the separate limits for the npm request and the
  // brew run.
  auto latest = co_await rt::with_timeout(endpoints.agent_check, std::move(lookup_latest));
  if (!latest) {
    report.message = "Update check timed out";
  } else if (!*latest || !**latest) {
    report.message = "Unable to check updates";
  } else {
    const std::string& version = ***latest;
    report.latest_version = version;
    // The versions are compared as text for equality: installed "1.2.3" with latest "1.3.0" gives
    // "Manual update required 1.3.0".
    report.message =
        *installed == version ? "Already up to date" : "Manual update required " + version;
  }
  co_return report;
}

asio::awaitable<std::optional<StartkitItemReport>> check_plugin_update(std::string plugin_id,
                                                                       UpdateEndpoints endpoints) {
  const auto* def = resources::plugin_def(plugin_id);
  if (def == nullptr) co_return std::nullopt;
  auto report = empty_report("channels.plugins." + plugin_id, def->name, "messaging", "channels");
  // Stays empty for a plugin that is not found, which the last step uses to choose between
  // Outdated and Missing.
  std::optional<std::string> installed;
  if (auto entry = plugins::find_plugin(plugin_id)) {
    installed = plugins::plugin_effective_version(*entry);
    report.version = installed;
    report.path = channels::plugin_entry_path(*entry).string();
    report.status = StartkitItemStatus::Ok;
    report.message = "Plugin is installed";
  } else {
    report.status = StartkitItemStatus::Missing;
    report.message = "Plugin is not installed";
    report.actions = {"install"};
  }
  auto latest = co_await fetch_plugin_version(*def, std::move(endpoints));
  // When the latest version cannot be learned, the report goes out as filled in above, and the
  // reason is not passed on.
  if (!latest || !*latest) co_return report;
  const std::string& version = **latest;
  report.latest_version = version;
  if (installed && *installed == version) {
    report.message = def->name + " is up to date";
  } else {
    // Installed "1.0.0" with latest "1.1.0" becomes Outdated; a plugin that is not installed stays
    // Missing but now names the version it would get. Both offer "install".
    report.status = installed ? StartkitItemStatus::Outdated : StartkitItemStatus::Missing;
    report.message = def->name + " " + version + " is available";
    report.actions = {"install"};
  }
  co_return report;
}

asio::awaitable<std::expected<json::Json, std::string>> check_agent_updates(
    json::Json request, UpdateEndpoints endpoints, CandidateLookup lookup) {
  auto read = json::from_json<AgentUpdateCheckRequest>(request);
  if (!read) co_return std::unexpected(read.error().message());
  // This lambda is not a coroutine: it passes copies on to check_agent_update, whose frame then
  // owns them, so a suspended check does not depend on the lambda object.
  Check check = [choices = read->choices, endpoints,
                 lookup](std::string id) -> asio::awaitable<std::optional<StartkitItemReport>> {
    return check_agent_update(std::move(id), choices, endpoints, lookup);
  };
  co_return co_await gather(std::move(read->agent_ids), std::move(check));
}

asio::awaitable<std::expected<json::Json, std::string>> check_plugin_updates(
    json::Json request, UpdateEndpoints endpoints) {
  auto read = json::from_json<PluginUpdateCheckRequest>(request);
  // A malformed request fails here as a whole, before any task is started.
  if (!read) co_return std::unexpected(read.error().message());
  // Works like the agent check above: the endpoints are copied for each id, so the concurrent
  // checks share no state through them.
  Check check = [endpoints](std::string id) -> asio::awaitable<std::optional<StartkitItemReport>> {
    return check_plugin_update(std::move(id), endpoints);
  };
  co_return co_await gather(std::move(read->plugin_ids), std::move(check));
}

}  // namespace qb::desktop::onboarding

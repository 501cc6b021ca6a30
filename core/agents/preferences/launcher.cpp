/*
 * Reads and edits the launcher preferences inside the settings JSON: the selected and default
 * agent, the default profile and one entry per agent. Plain reading is strict, so one bad value
 * makes read_agents_prefs warn and return defaults for everything. Edits are lenient: read_draft
 * sorts the stored view into readable and unreadable parts, a change runs on that draft, and
 * write_draft puts it back with unreadable parts left in place. The setters come in pairs, one
 * working on a JSON root in memory and one that runs it inside a single update of settings.json.
 * Problems travel as strings that gain a key prefix at each level on the way up.
 */
#include "core/agents/preferences/launcher.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/agents/preferences/launcher_block.h"
#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/text/unicode.h"

namespace qb::agents::preferences {

using json::Json;

namespace {

constexpr std::string_view kLogTarget = "agent_state";
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// The order is relied on elsewhere: positions 0 to 2 are the text keys reached through
// scalar_field, and position 3 is the agents map.
constexpr std::array<std::string_view, 4> kPrefsKeys = {"selected_agent", "default_agent",
                                                        "default_profile_id", "agents"};
// Positions must match the switch in read_preference. Its default branch takes whatever is not 0,
// 1 or 2, so a key added here without a new case would be read as launch args.
constexpr std::array<std::string_view, 4> kPreferenceKeys = {"profile_id", "workspace",
                                                             "executable", "launch_args"};
// Positions must match the switch in read_executable, where the default branch stands for
// "package".
constexpr std::array<std::string_view, 7> kExecutableKeys = {
    "path", "realpath", "version", "source", "source_label", "rank", "package"};
// Position 0 is terminal, and read_launch_args sends any other position to acp.
constexpr std::array<std::string_view, 2> kArgsKeys = {"terminal", "acp"};

using Error = std::unexpected<std::string>;

// Nested readers call this one after another, so a bad rank of agent claude first gains "rank",
// then "executable" and finally "agents.claude" in front of the problem.
Error located(std::string_view where, const std::string& problem) {
  return Error(fmt::format("{}: {}", where, problem));
}

// Puts what was read for `key` into `target`, or gives the problem located at `key`.
template <class V, class Target>
std::expected<void, std::string> store(std::string_view key, std::expected<V, std::string> read,
                                       Target& target) {
  // On failure the target keeps its former value. The value type may differ from the target type,
  // which lets a plain executable record fill an optional field.
  if (!read) return located(key, read.error());
  target = std::move(*read);
  return {};
}

// ---- Reading ----

std::expected<std::uint32_t, std::string> read_rank(const Json& v) {
  // The range is checked on 64 bits before narrowing, so 4294967295 is accepted while 4294967296
  // goes on to the error below instead of wrapping to 0.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // Integers that did not fit, such as -1, are reported with their value. Everything else,
  // including 1.5, gets the type error that follows.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return Error(fmt::format(
        "invalid value: integer `{}`, expected an integer from 0 to 4294967295", v.dump()));
  }
  return Error(
      fmt::format("invalid type: {}, expected an integer from 0 to 4294967295", json_type_name(v)));
}

// One element that is not a string fails the whole list, as does null in place of the array. An
// empty array is valid and gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) {
    return Error(fmt::format("invalid type: {}, expected an array of strings", json_type_name(v)));
  }
  std::vector<std::string> out;
  for (const auto& element : v) {
    if (!element.is_string()) {
      return Error(fmt::format("invalid type: {}, expected a string", json_type_name(element)));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The outer result tells whether the value could be read, the inner optional whether there was
// one. The text becomes a path as it stands, without a look at the file system.
std::expected<std::optional<std::filesystem::path>, std::string> read_optional_path(const Json& v) {
  auto text = read_optional_string(v);
  if (!text) return Error(text.error());
  if (!*text) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(**text));
}

std::expected<AgentExecutablePreference, std::string> read_executable(const Json& value) {
  AgentExecutablePreference out;
  static constexpr RecordShape kShape{"AgentExecutablePreference", kExecutableKeys, true, false};
  // The callback gets the position of the key in kExecutableKeys together with its value, and
  // returns a problem already marked with the key's name.
  auto r = read_record(value, kShape,
                       [&](std::size_t i, const Json& v) -> std::expected<void, std::string> {
                         const std::string_view key = kExecutableKeys[i];
                         switch (i) {
                           case 0:
                             return store(key, read_string(v), out.path);
                           case 1:
                             return store(key, read_optional_path(v), out.realpath);
                           case 2:
                             return store(key, read_optional_string(v), out.version);
                           case 3:
                             return store(key, read_string(v), out.source);
                           case 4:
                             return store(key, read_string(v), out.source_label);
                           case 5:
                             return store(key, read_rank(v), out.rank);
                           default:
                             return store(key, read_optional_string(v), out.package);
                         }
                       });
  if (!r) return Error(r.error());
  return out;
}

std::expected<AgentLaunchArgs, std::string> read_launch_args(const Json& value) {
  AgentLaunchArgs out;
  static constexpr RecordShape kShape{"AgentLaunchArgs", kArgsKeys, false, false};
  auto r = read_record(
      value, kShape, [&](std::size_t i, const Json& v) -> std::expected<void, std::string> {
        // Both lists go through the same reader; only the destination depends on the position.
        return store(kArgsKeys[i], read_string_list(v), i == 0 ? out.terminal : out.acp);
      });
  if (!r) return Error(r.error());
  return out;
}

std::expected<AgentLaunchPreference, std::string> read_preference(const Json& value) {
  AgentLaunchPreference out;
  static constexpr RecordShape kShape{"AgentLaunchPreference", kPreferenceKeys, false, false};
  auto r = read_record(value, kShape,
                       [&](std::size_t i, const Json& v) -> std::expected<void, std::string> {
                         const std::string_view key = kPreferenceKeys[i];
                         switch (i) {
                           case 0:
                             return store(key, read_optional_string(v), out.profile_id);
                           case 1:
                             return store(key, read_optional_path(v), out.workspace);
                           case 2:
                             // read_executable yields a record and has no form for "no value", so
                             // null is handled here and leaves the optional field unset.
                             if (v.is_null()) return {};
                             return store(key, read_executable(v), out.executable);
                           default:
                             return store(key, read_launch_args(v), out.launch_args);
                         }
                       });
  if (!r) return Error(r.error());
  return out;
}

// One entry of "agents": an object (null and every other type are errors).
std::expected<AgentLaunchPreference, std::string> read_entry(const std::string& id, const Json& v) {
  auto entry = read_preference(v);
  if (!entry) return located(fmt::format("agents.{}", id), entry.error());
  return entry;
}

// Shared by the strict reader and read_draft, so both describe a wrong type in the same words.
// Null counts as a wrong type as well.
std::expected<void, std::string> require_agents_object(const Json& v) {
  if (v.is_object()) return {};
  return located("agents", fmt::format("invalid type: {}, expected a map", json_type_name(v)));
}

std::expected<std::map<std::string, AgentLaunchPreference>, std::string> read_agents_map(
    const Json& v) {
  // Stops at the first unreadable entry and gives up the whole map, whereas read_draft sets such
  // entries aside and carries on with the rest.
  if (auto r = require_agents_object(v); !r) return Error(r.error());
  std::map<std::string, AgentLaunchPreference> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto entry = read_entry(it.key(), it.value());
    if (!entry) return Error(entry.error());
    out[it.key()] = std::move(*entry);
  }
  return out;
}

// The three text keys of the view by their index in kPrefsKeys.
template <class Prefs>
auto scalar_field(Prefs& prefs, std::size_t index) -> decltype(&prefs.selected_agent) {
  // As a template it serves both const and mutable prefs, and the pointer it returns has the
  // matching constness. Callers dereference the result without a check, so they must stay within 0
  // to 2; position 3, the agents map, gives null.
  switch (index) {
    case 0:
      return &prefs.selected_agent;
    case 1:
      return &prefs.default_agent;
    case 2:
      return &prefs.default_profile_id;
    default:
      return nullptr;
  }
}

// ---- Writing ----

std::expected<std::string, std::string> path_text(const std::filesystem::path& p) {
  // JSON text has to be UTF-8, but a native path may hold arbitrary bytes. Refusing it here gives
  // an ordinary error before the value gets into a document.
  if (!text::is_valid_utf8(p.native())) return Error(std::string(kInvalidPath));
  return p.native();
}

// Unset optional fields are left out rather than written as null, while path, source, source_label
// and rank are written in all cases.
std::expected<Json, std::string> executable_to_json(const AgentExecutablePreference& e) {
  Json out = Json::object();
  auto path = path_text(e.path);
  if (!path) return Error(path.error());
  out["path"] = *path;
  if (e.realpath) {
    auto real = path_text(*e.realpath);
    if (!real) return Error(real.error());
    out["realpath"] = *real;
  }
  if (e.version) out["version"] = *e.version;
  out["source"] = e.source;
  out["source_label"] = e.source_label;
  out["rank"] = e.rank;
  if (e.package) out["package"] = *e.package;
  return out;
}

// A preference with nothing set becomes an empty object. Whether such an entry is stored at all is
// up to the callers, not to this function.
std::expected<Json, std::string> preference_to_json(const AgentLaunchPreference& p) {
  Json out = Json::object();
  if (p.profile_id) out["profile_id"] = *p.profile_id;
  if (p.workspace) {
    auto ws = path_text(*p.workspace);
    if (!ws) return Error(ws.error());
    out["workspace"] = *ws;
  }
  if (p.executable) {
    auto exe = executable_to_json(*p.executable);
    if (!exe) return Error(exe.error());
    out["executable"] = std::move(*exe);
  }
  if (!p.launch_args.empty()) out["launch_args"] = json::to_json(p.launch_args);
  return out;
}

// ---- The view as an edit sees it ----

// The agents view read for a write: the readable parts as a record, plus every view key and
// agent entry that cannot be read, kept with its description so the write leaves it in place.
struct AgentsDraft {
  // Holds readable values only: a key in bad_keys has no value here, and an id in bad_entries has
  // no entry here.
  AgentsPrefsFile prefs;
  std::map<std::string, std::string> bad_keys;                      // key -> problem
  std::map<std::string, std::pair<Json, std::string>> bad_entries;  // agent id -> (value, problem)

  void set_scalar(std::size_t index, std::optional<std::string> value) {
    *scalar_field(prefs, index) = std::move(value);
    // Setting a key also settles an unreadable old value. Without the erase, write_draft would
    // still choose Keep and the new value would be lost.
    bad_keys.erase(std::string(kPrefsKeys[index]));
  }

  // The agent's entry for a change; fails when the entry (or the whole map) cannot be read, so
  // that the change never discards what it holds.
  std::expected<AgentLaunchPreference*, std::string> entry(std::string_view agent_id) {
    // The whole map is checked first, because when it is unreadable no single entry was looked at
    // and bad_entries is empty.
    if (auto bad = bad_keys.find("agents"); bad != bad_keys.end()) {
      return Error(fmt::format("settings.json launcher agents cannot be read: {}", bad->second));
    }
    const std::string id(agent_id);
    if (auto bad = bad_entries.find(id); bad != bad_entries.end()) {
      return Error(fmt::format("settings.json launcher agent '{}' cannot be read: {}", id,
                               bad->second.second));
    }
    // Creates an empty entry when there is none, so a caller that leaves it empty has to remove it
    // or it will be stored as an empty object. The pointer stays valid until that entry is erased.
    return &prefs.agents[id];
  }

  void drop_empty_entries() {
    // Applies to the whole map, so empty entries that the current edit did not touch go as well.
    // Unreadable entries live in bad_entries and are not affected.
    std::erase_if(prefs.agents, [](const auto& item) { return item.second.empty(); });
  }
};

AgentsDraft read_draft(const Json& root) {
  AgentsDraft d;
  const Json* launcher = launcher_value(root);
  if (launcher == nullptr) return d;
  // The strict read serves only to find a problem worth a warning; its result is dropped and the
  // parts are read one by one below.
  if (auto whole = agents_prefs_from_json(*launcher); !whole) {
    warn_launcher_unreadable(kLogTarget, whole.error());
  }
  // Anything but an object is replaced by the write.
  if (!launcher->is_object()) return d;
  // Covers the three text keys only, as the agents map needs its own handling. A missing key stays
  // unset in the draft, which later means Remove.
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* v = json::find_member(*launcher, kPrefsKeys[i]);
    if (v == nullptr) continue;
    if (auto s = read_optional_string(*v)) {
      *scalar_field(d.prefs, i) = std::move(*s);
    } else {
      // located wraps its text for returning as an error, so the plain string is taken out again
      // for storing.
      d.bad_keys[std::string(kPrefsKeys[i])] = located(kPrefsKeys[i], s.error()).error();
    }
  }
  if (const Json* agents = json::find_member(*launcher, "agents")) {
    if (auto r = require_agents_object(*agents); !r) {
      // With the map itself unreadable there are no entries to go through. The mark makes
      // write_draft keep the stored value and makes entry() refuse changes.
      d.bad_keys["agents"] = r.error();
      return d;
    }
    for (auto it = agents->begin(); it != agents->end(); ++it) {
      if (auto entry = read_entry(it.key(), it.value())) {
        d.prefs.agents[it.key()] = std::move(*entry);
      } else {
        // The raw value is copied along with the problem: the copy is written back unchanged, and
        // the text is used when someone tries to change this agent.
        d.bad_entries[it.key()] = {it.value(), entry.error()};
      }
    }
  }
  return d;
}

std::expected<void, std::string> write_draft(Json& root, const AgentsDraft& d) {
  using Action = ViewKeyWrite::Action;
  // One action per view key, decided in full before the root is touched. Keep leaves an unreadable
  // value alone, Set stores a new one and Remove drops a key without a value.
  std::array<ViewKeyWrite, 4> writes;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view key = kPrefsKeys[i];
    const auto& value = *scalar_field(d.prefs, i);
    if (d.bad_keys.contains(std::string(key))) {
      writes[i] = {key, Action::Keep, {}};
    } else if (value) {
      writes[i] = {key, Action::Set, *value};
    } else {
      writes[i] = {key, Action::Remove, {}};
    }
  }
  if (d.bad_keys.contains("agents")) {
    writes[3] = {"agents", Action::Keep, {}};
  } else {
    // Entries in byte order of their ids; unreadable entries keep their stored value.
    std::map<std::string, Json> merged;
    // Collecting in a sorted map puts both kinds of entries in one order: readable "codex" and
    // "zed" with unreadable "gemini" come out as codex, gemini, zed.
    for (const auto& [id, pref] : d.prefs.agents) {
      auto value = preference_to_json(pref);
      if (!value) return Error(value.error());
      merged.emplace(id, std::move(*value));
    }
    for (const auto& [id, bad] : d.bad_entries) merged.emplace(id, bad.first);
    // Without any entry the key is removed instead of being stored as an empty object.
    if (merged.empty()) {
      writes[3] = {"agents", Action::Remove, {}};
    } else {
      Json agents = Json::object();
      for (auto& [id, value] : merged) agents[id] = std::move(value);
      writes[3] = {"agents", Action::Set, std::move(agents)};
    }
  }
  // This is the first change to the root. A path that could not be converted has already returned
  // above, so such a failure leaves the document as it was.
  return write_view_keys(root, writes);
}

template <class Change>
std::expected<void, std::string> edit_agents_view(Json& root, Change&& change) {
  // The draft is separate from the root, so when the change reports an error nothing is written
  // back.
  AgentsDraft draft = read_draft(root);
  if (auto r = change(draft); !r) return r;
  return write_draft(root, draft);
}

// Sets one field of the agent's entry, which is created when missing; an entry left empty is
// removed unless `keep_empty`.
template <class M>
std::expected<void, std::string> set_agent_field(Json& root, std::string_view agent_id,
                                                 M AgentLaunchPreference::*field, M value,
                                                 bool keep_empty = false) {
  // The member pointer selects the field, which lets one function serve profile, workspace,
  // executable and launch args. An agent whose stored entry is unreadable makes the call fail
  // rather than overwrite it.
  return edit_agents_view(root, [&](AgentsDraft& d) -> std::expected<void, std::string> {
    auto entry = d.entry(agent_id);
    if (!entry) return Error(entry.error());
    (*entry)->*field = std::move(value);
    // Clearing a field of an agent without an entry first creates one and then erases it here, so
    // no trace is left. The entry pointer is dangling after the erase and must not be used again.
    if (!keep_empty && (*entry)->empty()) d.prefs.agents.erase(std::string(agent_id));
    return {};
  });
}

}  // namespace

// The strict reader: the first problem anywhere in the view fails the whole read. read_draft is
// the variant that keeps what is readable.
std::expected<AgentsPrefsFile, std::string> agents_prefs_from_json(const Json& value) {
  AgentsPrefsFile out;
  static constexpr RecordShape kShape{"AgentsPrefsFile", kPrefsKeys, false, false};
  auto r = read_record(
      value, kShape, [&](std::size_t i, const Json& v) -> std::expected<void, std::string> {
        // Bypasses store because errors from read_agents_map already begin with "agents"; going
        // through it would double that prefix.
        if (i == 3) {
          auto agents = read_agents_map(v);
          if (!agents) return Error(agents.error());
          out.agents = std::move(*agents);
          return {};
        }
        return store(kPrefsKeys[i], read_optional_string(v), *scalar_field(out, i));
      });
  if (!r) return Error(r.error());
  return out;
}

// Counterpart of agents_prefs_from_json. Unset values and an empty map are left out, so default
// preferences give an empty object, and a path that is not valid UTF-8 fails the whole conversion.
std::expected<Json, std::string> agents_prefs_to_json(const AgentsPrefsFile& prefs) {
  Json out = Json::object();
  if (prefs.selected_agent) out["selected_agent"] = *prefs.selected_agent;
  if (prefs.default_agent) out["default_agent"] = *prefs.default_agent;
  if (prefs.default_profile_id) out["default_profile_id"] = *prefs.default_profile_id;
  if (!prefs.agents.empty()) {
    Json agents = Json::object();
    for (const auto& [id, pref] : prefs.agents) {
      auto value = preference_to_json(pref);
      if (!value) return Error(value.error());
      agents[id] = std::move(*value);
    }
    out["agents"] = std::move(agents);
  }
  return out;
}

// A missing launcher value gives defaults silently, an unreadable one gives defaults with a
// warning. One bad agent entry therefore also hides a perfectly readable selected agent from the
// caller, although an edit would still preserve both.
AgentsPrefsFile read_agents_prefs(const Json& root) {
  const Json* launcher = launcher_value(root);
  if (launcher == nullptr) return {};
  auto prefs = agents_prefs_from_json(*launcher);
  if (!prefs) {
    warn_launcher_unreadable(kLogTarget, prefs.error());
    return {};
  }
  return std::move(*prefs);
}

AgentsPrefsFile load_agents_prefs() {
  auto doc = config::read_settings_value();
  // Settings that cannot be read count as having no preferences; the caller cannot tell the two
  // cases apart.
  if (!doc) return {};
  return read_agents_prefs(*doc);
}

std::pair<config::Settings, AgentsPrefsFile> load_settings_with_prefs() {
  // Both results come from one read, so they describe the same state of the file even if it is
  // being changed meanwhile.
  const Json doc = config::read_settings_value_or_empty();
  return {config::Settings::from_value(doc), read_agents_prefs(doc)};
}

// Trims each argument, drops blank ones and then applies the limits, so {" --fast ", "  "} becomes
// {"--fast"}. Works on its own copy and returns it only if both lists pass.
std::expected<AgentLaunchArgs, std::string> normalize_launch_args(AgentLaunchArgs args) {
  auto normalize = [](std::string_view list,
                      std::vector<std::string>& values) -> std::expected<void, std::string> {
    std::vector<std::string> kept;
    for (const auto& value : values) {
      // Trimming comes before the check for line breaks, so "--x" followed by a newline is
      // accepted while "a", newline, "b" is refused.
      const std::string_view trimmed = text::trim_unicode_whitespace(value);
      if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    // Counted after blanks are dropped, so empty entries do not use up the limit.
    if (kept.size() > kMaxLaunchArgs) {
      return Error(fmt::format("{} launch args cannot exceed {} entries", list, kMaxLaunchArgs));
    }
    for (const auto& value : kept) {
      // The explicit length of 3 is needed because the set ends in a NUL character, which would
      // otherwise be taken as the end of the string and not be searched for.
      if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        return Error(fmt::format("{} launch args cannot contain line breaks", list));
      }
    }
    values = std::move(kept);
    return {};
  };
  if (auto r = normalize("terminal", args.terminal); !r) return Error(r.error());
  if (auto r = normalize("acp", args.acp); !r) return Error(r.error());
  return args;
}

// The id is stored as given, without checking that such an agent exists. An unreadable old value
// is replaced.
std::expected<void, std::string> set_selected_agent(Json& root, std::string_view agent_id) {
  return edit_agents_view(root, [&](AgentsDraft& d) -> std::expected<void, std::string> {
    d.set_scalar(0, std::string(agent_id));
    return {};
  });
}

std::expected<void, std::string> set_default_agent(Json& root, std::string_view agent_id,
                                                   std::optional<std::string> profile_id) {
  return edit_agents_view(root, [&](AgentsDraft& d) -> std::expected<void, std::string> {
    d.set_scalar(1, std::string(agent_id));
    // Set together with the agent, even when no profile is given: an unset value removes the
    // stored key, so the previous agent's profile does not stay behind as the default.
    d.set_scalar(2, std::move(profile_id));
    return {};
  });
}

// An unset profile_id clears the field, and the agent's entry goes too if nothing else is left in
// it.
std::expected<void, std::string> set_agent_profile(Json& root, std::string_view agent_id,
                                                   std::optional<std::string> profile_id) {
  return set_agent_field(root, agent_id, &AgentLaunchPreference::profile_id, std::move(profile_id));
}

// With keep_empty set, set_agent_field skips its removal step, so the agent's entry is written
// even where it counts as empty.
std::expected<void, std::string> set_agent_workspace(Json& root, std::string_view agent_id,
                                                     const std::filesystem::path& workspace) {
  return set_agent_field(root, agent_id, &AgentLaunchPreference::workspace,
                         std::optional<std::filesystem::path>(workspace), /*keep_empty=*/true);
}

std::expected<void, std::string> set_agent_workspace_and_register(
    Json& root, std::string_view agent_id, const std::filesystem::path& workspace) {
  // Registration comes first, and when it fails the agent's preference is not touched.
  if (auto added = config::add_workspace_entry(root, workspace); !added) return added;
  return set_agent_workspace(root, agent_id, workspace);
}

// Passing no value forgets the stored executable and drops the entry if that was all it held.
std::expected<void, std::string> set_agent_executable(
    Json& root, std::string_view agent_id, std::optional<AgentExecutablePreference> executable) {
  return set_agent_field(root, agent_id, &AgentLaunchPreference::executable, std::move(executable));
}

std::expected<void, std::string> set_agent_launch_args(Json& root, std::string_view agent_id,
                                                       AgentLaunchArgs launch_args) {
  // Runs before the edit begins, so a refused list leaves the root unchanged. What gets stored is
  // the normalized list, not the caller's.
  auto normalized = normalize_launch_args(std::move(launch_args));
  if (!normalized) return Error(normalized.error());
  return set_agent_field(root, agent_id, &AgentLaunchPreference::launch_args,
                         std::move(*normalized));
}

std::expected<void, std::string> forget_profile(Json& root, std::string_view profile_id) {
  return edit_agents_view(root, [&](AgentsDraft& d) -> std::expected<void, std::string> {
    // An unset default compares unequal to any id, so this acts only on a real match. set_scalar
    // with no value turns into a Remove on writing.
    if (d.prefs.default_profile_id == profile_id) d.set_scalar(2, std::nullopt);
    for (auto& [id, pref] : d.prefs.agents) {
      // Only readable entries are searched. An unreadable one is kept as stored, even if its raw
      // value mentions this profile.
      if (pref.profile_id == profile_id) pref.profile_id.reset();
    }
    d.drop_empty_entries();
    return {};
  });
}

std::expected<void, std::string> forget_workspace(Json& root,
                                                  const std::filesystem::path& workspace) {
  return edit_agents_view(root, [&](AgentsDraft& d) -> std::expected<void, std::string> {
    for (auto& [id, pref] : d.prefs.agents) {
      // Uses the config helper rather than comparing text, so that workspaces are matched by the
      // same rule as in the settings code.
      if (pref.workspace && config::paths_equal(*pref.workspace, workspace)) pref.workspace.reset();
    }
    d.drop_empty_entries();
    return {};
  });
}

namespace {

// One locked write of settings.json running `step` on the root.
template <class Step>
std::expected<void, std::string> transaction(Step&& step) {
  // The step's error is passed on as the callback's result, so the update can tell a failed change
  // from a successful one.
  return config::update_settings_json(
      [&](Json& root) -> std::expected<void, std::string> { return step(root); });
}

}  // namespace

// The overloads from here on differ from the ones above only in lacking the root. Each opens one
// transaction and calls its counterpart there, so the rules for unreadable and empty entries are
// the same.
std::expected<void, std::string> set_selected_agent(std::string_view agent_id) {
  return transaction([&](Json& root) { return set_selected_agent(root, agent_id); });
}

std::expected<void, std::string> set_default_agent(std::string_view agent_id,
                                                   std::optional<std::string> profile_id) {
  // The profile is copied into the call, not moved, so the callback leaves its captured value
  // intact.
  return transaction([&](Json& root) { return set_default_agent(root, agent_id, profile_id); });
}

std::expected<void, std::string> set_agent_profile(std::string_view agent_id,
                                                   std::optional<std::string> profile_id) {
  return transaction([&](Json& root) { return set_agent_profile(root, agent_id, profile_id); });
}

std::expected<void, std::string> set_agent_workspace(std::string_view agent_id,
                                                     const std::filesystem::path& workspace) {
  return transaction([&](Json& root) { return set_agent_workspace(root, agent_id, workspace); });
}

std::expected<void, std::string> set_agent_workspace_and_register(
    std::string_view agent_id, const std::filesystem::path& workspace) {
  // Both changes share one transaction, so registering the workspace and assigning it to the agent
  // are not split over two separate updates of the file.
  return transaction(
      [&](Json& root) { return set_agent_workspace_and_register(root, agent_id, workspace); });
}

std::expected<void, std::string> set_agent_executable(
    std::string_view agent_id, std::optional<AgentExecutablePreference> executable) {
  return transaction([&](Json& root) { return set_agent_executable(root, agent_id, executable); });
}

std::expected<void, std::string> set_agent_launch_args(std::string_view agent_id,
                                                       AgentLaunchArgs launch_args) {
  // Normalizing happens inside the transaction, in the overload that takes the root, so a refused
  // list comes back as the error of the step.
  return transaction(
      [&](Json& root) { return set_agent_launch_args(root, agent_id, launch_args); });
}

}  // namespace qb::agents::preferences

/*
 * Changes settings.json by reading, editing and replacing it under one exclusive lock. The edit
 * functions touch nothing but the document in memory that they are handed, so their work reaches
 * the disk only when they run inside such a rewrite. patch_settings and replace_settings wrap
 * edits of their own in update_settings_json and report trouble as the edit's error, which keeps
 * the file unwritten. Checks made inside an edit share the lock with the write, so no other update
 * that takes the lock can come between them.
 */
#include "core/config/settings_update.h"

#include <algorithm>
#include <variant>

#include "core/config/lock.h"
#include "core/config/paths.h"
#include "core/fs/private_dir.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::config {

using json::Json;

namespace {

constexpr std::string_view kRootNotObject = "settings.json root must be a JSON object";

std::string display(const std::filesystem::path& p) {
  return text::path_display(p);
}

// Makes doc["local_agent_api"] an object and returns it.
Json& local_agent_api_object(Json& doc) {
  Json* lap = json::find_member(doc, "local_agent_api");
  if (lap == nullptr) {
    json::set_member(doc, "local_agent_api", Json::object());
    // `lap` is still null after the insertion, so the new member has to be looked up for its
    // address.
    lap = json::find_member(doc, "local_agent_api");
  } else if (!lap->is_object()) {
    *lap = Json::object();
  }
  return *lap;
}

}  // namespace

namespace detail {

std::expected<bool, std::string> locked_settings_rewrite(const std::function<bool(Json&)>& edit) {
  return locked_settings_rewrite(settings_path(), edit);
}

std::expected<bool, std::string> locked_settings_rewrite(const std::filesystem::path& path,
                                                         const std::function<bool(Json&)>& edit) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name such as "settings.json" has an empty parent, and the folder step needs a real
  // path.
  if (parent.empty()) parent = ".";
  // The folder comes before the lock because the lock file lies beside the settings file.
  if (auto made = fs::create_private_dirs(parent); !made) {
    return std::unexpected("create " + display(parent) + ": " +
                           platform::os_error_text(made.error()));
  }

  const std::filesystem::path lock_file = lock_path(path);
  // The lock must precede the read: two updates that both read a count of 4 would both write 5,
  // and one change would be lost.
  auto lock = lock_file_exclusive(lock_file);
  if (!lock) {
    return std::unexpected("lock " + display(lock_file) + ": " +
                           platform::os_error_text(lock.error()));
  }

  auto text = read_settings_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_settings_text(*text);
  if (!doc) return std::unexpected("parse " + display(path) + ": " + doc.error());
  // Text such as `[1]` parses but stops here, so `edit` can rely on an object root.
  if (!doc->is_object()) return std::unexpected(display(path) + " must contain a JSON object");

  // On false the changes `edit` has already made to `doc` are simply dropped with it.
  if (!edit(*doc)) return false;
  // Checked a second time because `edit` holds the whole document and may have assigned an array
  // to it.
  if (!doc->is_object()) {
    return std::unexpected(std::string("settings.json root must remain a JSON object"));
  }
  // The file holds secrets (tunnel tokens, search keys): never readable by others.
  if (auto written = write_json_pretty_atomic(path, *doc, kSettingsFileMode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  lock->release();
  return true;
}

}  // namespace detail

std::expected<void, std::string> set_local_agent_api_enabled(Json& doc, bool enabled) {
  if (!doc.is_object()) return std::unexpected(std::string(kRootNotObject));
  json::set_member(local_agent_api_object(doc), "enabled", enabled);
  return {};
}

std::expected<void, std::string> set_local_agent_api_agent(Json& doc, std::string_view agent_id,
                                                           bool on) {
  if (!doc.is_object()) return std::unexpected(std::string(kRootNotObject));
  Json& lap = local_agent_api_object(doc);
  std::vector<std::string> agents;
  // A missing "agents", or one that is not an array, counts as an empty list and is overwritten
  // below.
  if (const Json* current = json::find_member(lap, "agents"); current && current->is_array()) {
    for (const auto& element : *current) {
      if (!element.is_string()) continue;
      auto trimmed = text::trim_unicode_whitespace(element.get_ref<const std::string&>());
      if (!trimmed.empty()) agents.emplace_back(trimmed);
    }
  }
  // Erasing first serves both directions: "off" is then done, and "on" adds the id back.
  std::erase(agents, agent_id);
  if (on) agents.emplace_back(agent_id);
  // std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b, c becomes
  // a, b, b, c and then a, b, c.
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  json::set_member(lap, "agents", Json(agents));
  return {};
}

std::expected<void, std::string> add_workspace_entry(Json& doc, const std::filesystem::path& path) {
  if (!doc.is_object()) return std::unexpected(std::string(kRootNotObject));
  if (json::find_member(doc, "workspaces") == nullptr) {
    json::set_member(doc, "workspaces", Json::array());
  }
  Json& list = *json::find_member(doc, "workspaces");
  // Unlike "local_agent_api", a value of the wrong kind is refused here, not replaced.
  if (!list.is_array()) {
    return std::unexpected(std::string("settings.json workspaces must be an array"));
  }
  for (const auto& element : list) {
    if (element.is_string() && path_matches(element.get_ref<const std::string&>(), path)) {
      // Nothing is added, but this still counts as success, so the surrounding update writes the
      // file back.
      return {};
    }
  }
  list.push_back(display(path));
  return {};
}

std::string PatchSettingsError::message() const {
  // The kind is the index of the alternative held. Access goes by index because two alternatives
  // are std::string, which rules out access by type.
  switch (kind()) {
    case Kind::InvalidPatch:
      return "invalid settings patch: " + std::get<0>(detail_);
    case Kind::Conflict:
      return "settings patch conflict: " + std::get<1>(detail_).message();
    case Kind::NotAnObject:
      return "settings patch must leave the root as a JSON object";
    case Kind::Io:
      return std::get<3>(detail_);
  }
  return {};
}

std::expected<SettingsSnapshot, PatchSettingsError> patch_settings(const Json& patch) {
  auto parsed = parse_json_patch(patch);
  if (!parsed) return std::unexpected(PatchSettingsError::invalid_patch(std::move(parsed.error())));
  return update_settings_json(
      [&](Json& doc) -> std::expected<SettingsSnapshot, PatchSettingsError> {
        // A failed operation stops the update, so the effects of earlier operations never reach
        // the file.
        if (auto applied = apply_json_patch(doc, *parsed); !applied) {
          return std::unexpected(PatchSettingsError::conflict(std::move(applied.error())));
        }
        // The rewrite would refuse such a root too, but its plain text would come out as Io
        // instead of NotAnObject.
        if (!doc.is_object()) return std::unexpected(PatchSettingsError::not_an_object());
        auto snapshot = settings_snapshot(doc);
        if (!snapshot) return std::unexpected(PatchSettingsError(std::move(snapshot.error())));
        return std::move(*snapshot);
      });
}

std::expected<SettingsReplaceOutcome, std::string> replace_settings(
    std::string_view expected_revision, Json new_document) {
  if (!new_document.is_object()) return std::unexpected(std::string(kRootNotObject));
  using Stop = std::variant<std::string, SettingsSnapshot>;
  // The stop holds either a failure text or the current snapshot. A conflict leaves the edit as an
  // error, which prevents the write, and becomes an ordinary outcome again below.
  auto result = update_settings_json([&](Json& doc) -> std::expected<SettingsSnapshot, Stop> {
    auto current = settings_snapshot(doc);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->revision != expected_revision) return std::unexpected(std::move(*current));
    // The snapshot has to be taken before the next step moves `new_document` away.
    auto next = settings_snapshot(new_document);
    if (!next) return std::unexpected(std::move(next.error()));
    doc = std::move(new_document);
    return std::move(*next);
  });
  if (result)
    return SettingsReplaceOutcome{SettingsReplaceOutcome::Kind::Applied, std::move(*result)};
  if (auto* conflict = std::get_if<SettingsSnapshot>(&result.error())) {
    return SettingsReplaceOutcome{SettingsReplaceOutcome::Kind::Conflict, std::move(*conflict)};
  }
  return std::unexpected(std::move(std::get<std::string>(result.error())));
}

}  // namespace qb::config

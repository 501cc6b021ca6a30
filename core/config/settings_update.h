#pragma once

// The one way settings.json changes: a locked read-modify-write with atomic replacement, and the
// edits that run through it (workspace list, local agent API, patch, revision-guarded replace).
//
// Every call is synchronous: it blocks on the settings lock file and on file input and output.
// Callers on the asynchronous runtime run it on the blocking-work pool. An edit step must never
// start another update: the nested update would wait for ever on the lock its caller holds.

#include <sys/types.h>

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/json_patch.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/errors/error.h"
#include "core/json/json.h"

namespace qb::config {

// The permission bits settings.json is written with: it holds secrets (tunnel tokens, search
// keys). A file the user made stricter keeps its stricter bits.
inline constexpr mode_t kSettingsFileMode = 0600;

namespace detail {

// Takes the lock of the settings file at `path` (creating a missing folder private, 0700), reads
// and parses the file (a missing file reads as the default document), requires an object root,
// runs `edit`, and writes the document back with mode kSettingsFileMode when `edit` returns true.
// Returns whether it wrote, or the failure text. Leaves the settings cache alone.
std::expected<bool, std::string> locked_settings_rewrite(
    const std::filesystem::path& path, const std::function<bool(json::Json&)>& edit);

// locked_settings_rewrite on the data directory's settings.json.
std::expected<bool, std::string> locked_settings_rewrite(
    const std::function<bool(json::Json&)>& edit);

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

}  // namespace detail

// Runs the read-modify-write of settings.json with an edit step.
//
// `edit` receives the whole root document and returns a std::expected<T, E>: a value lets the
// update write the document and return that value; an error is a stop, after which nothing is
// written, the cache is left alone and the stop is returned unchanged. E must be constructible
// from the failure text of a file step (std::string is the usual choice). After a successful
// write the settings cache is emptied, outside the file lock.
//
//   auto r = config::update_settings_json([](json::Json& doc) -> std::expected<void, std::string> {
//     json::set_member(doc, "onboarded", true);
//     return {};
//   });
//
// update_settings_json_at does the same on the settings file at `path` (its lock file beside
// it): for a data directory named by the caller, as the configuration migration's is.
template <class Edit>
requires std::invocable<Edit&, json::Json&> &&
    detail::is_expected<std::invoke_result_t<Edit&, json::Json&>>::value auto
    update_settings_json_at(const std::filesystem::path& path, Edit&& edit)
        -> std::invoke_result_t<Edit&, json::Json&> {
  using Result = std::invoke_result_t<Edit&, json::Json&>;
  std::optional<Result> outcome;
  auto run = detail::locked_settings_rewrite(path, [&](json::Json& doc) {
    outcome.emplace(edit(doc));
    return outcome->has_value();
  });
  if (!run) return Result(std::unexpect, std::move(run.error()));
  if (*run) clear_settings_cache();
  return std::move(*outcome);
}

template <class Edit>
requires std::invocable<Edit&, json::Json&> &&
    detail::is_expected<std::invoke_result_t<Edit&, json::Json&>>::value auto
    update_settings_json(Edit&& edit) -> std::invoke_result_t<Edit&, json::Json&> {
  return update_settings_json_at(settings_path(), std::forward<Edit>(edit));
}

// --- Edit steps (run them inside update_settings_json) ---

// Makes "local_agent_api" an object (a missing key is added last, any other value is replaced
// in place by an empty object) and sets its "enabled".
std::expected<void, std::string> set_local_agent_api_enabled(json::Json& doc, bool enabled);

// Makes "local_agent_api" an object and turns `agent_id` on or off in its "agents" list, which
// is rewritten trimmed, without blanks and non-strings, sorted and without duplicates.
std::expected<void, std::string> set_local_agent_api_agent(json::Json& doc,
                                                           std::string_view agent_id, bool on);

// Appends the path's text to "workspaces" unless an element already denotes it. Errors:
// "settings.json root must be a JSON object", "settings.json workspaces must be an array".
std::expected<void, std::string> add_workspace_entry(json::Json& doc,
                                                     const std::filesystem::path& path);

// Why a settings patch was not applied (settings.json is then left as it was).
class PatchSettingsError {
 public:
  enum class Kind {
    InvalidPatch,  // the patch is no JSON Patch document: "invalid settings patch: <reason>"
    Conflict,      // an operation failed on the document: "settings patch conflict: <operation>"
    NotAnObject,   // "settings patch must leave the root as a JSON object"
    Io,            // settings.json could not be locked, read, parsed or written, or the
                   // revision of the result not computed: that step's text
  };

  // The failure of a file step: Io.
  explicit PatchSettingsError(std::string io_failure)
      : detail_(std::in_place_index<3>, std::move(io_failure)) {}
  static PatchSettingsError invalid_patch(std::string reason) {
    return PatchSettingsError(std::in_place_index<0>, std::move(reason));
  }
  static PatchSettingsError conflict(PatchError failed) {
    return PatchSettingsError(std::in_place_index<1>, std::move(failed));
  }
  static PatchSettingsError not_an_object() {
    return PatchSettingsError(std::in_place_index<2>, std::monostate{});
  }

  Kind kind() const { return static_cast<Kind>(detail_.index()); }
  // The failed operation of a Conflict; null for the other kinds.
  const PatchError* failed_operation() const { return std::get_if<1>(&detail_); }
  std::string message() const;
  std::string chained() const { return message(); }

 private:
  template <std::size_t I, class V>
  PatchSettingsError(std::in_place_index_t<I> kind, V&& value)
      : detail_(kind, std::forward<V>(value)) {}

  // The reason of an invalid patch, the failed operation, nothing, the file step's text.
  std::variant<std::string, PatchError, std::monostate, std::string> detail_;
};
static_assert(errors::Error<PatchSettingsError>);

// Applies a JSON Patch (RFC 6902) to settings.json, all or nothing, and returns the snapshot of
// the patched document. A patch that is not a JSON Patch document fails before the file is
// touched.
std::expected<SettingsSnapshot, PatchSettingsError> patch_settings(const json::Json& patch);

struct SettingsReplaceOutcome {
  enum class Kind { Applied, Conflict };
  Kind kind = Kind::Applied;
  // Applied: the stored new document. Conflict: the current, unchanged document.
  SettingsSnapshot snapshot;
};

// Replaces the whole document when the current revision equals `expected_revision` exactly.
std::expected<SettingsReplaceOutcome, std::string> replace_settings(
    std::string_view expected_revision, json::Json new_document);

}  // namespace qb::config

// settings.json and its edits. The input is the settings text, optionally followed by a NUL byte
// and a JSON Patch document. The text is read from a file as the program reads it, parsed, turned
// into the typed Settings, its snapshot and its workspace roots; the patch is parsed and applied
// all or nothing, and the edit steps of the settings update run on the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/json_patch.h"
#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
using json::Json;

// The typed view never fails and is a function of the document alone.
void typed_view(const Json& doc) {
  const auto settings = config::Settings::from_value(doc);
  fuzz::check(settings == config::Settings::from_value(doc), "the typed view is deterministic");
  (void)config::workspace_roots(settings);
  (void)config::workspace_settings(doc);
  if (auto snapshot = config::settings_snapshot(doc)) {
    fuzz::check(snapshot->revision.size() == 64, "a revision is 64 hexadecimal digits");
  }
}

void patch(const Json& doc, std::string_view patch_text) {
  auto patch_doc = json::parse(patch_text);
  if (!patch_doc) return;
  auto operations = config::parse_json_patch(*patch_doc);
  if (!operations) return;
  Json patched = doc;
  auto applied = config::apply_json_patch(patched, *operations);
  if (!applied) {
    (void)applied.error().message();
    fuzz::check(patched == doc, "a failed patch leaves the document as it was");
    fuzz::check(config::json_values_equal(patched, doc), "a document equals itself");
    return;
  }
  typed_view(patched);
}

void edit_steps(Json doc, std::string_view seed) {
  const std::string agent(seed.substr(0, 16));
  if (config::set_local_agent_api_enabled(doc, true)) {
    fuzz::check(config::Settings::from_value(doc).local_agent_api.enabled,
                "the local agent API is on after it was turned on");
  }
  (void)config::set_local_agent_api_agent(doc, agent, true);
  (void)config::set_local_agent_api_agent(doc, agent, false);
  if (config::add_workspace_entry(doc, "/work/app")) {
    auto again = doc;
    fuzz::check(config::add_workspace_entry(again, "/work/app").has_value() && again == doc,
                "adding a listed workspace again changes nothing");
  }
  typed_view(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view input = fuzz::as_text(data, size);
  const auto split = input.find('\0');
  const std::string_view text = input.substr(0, split);

  const auto file = fuzz::scratch_dir() / "settings.json";
  fuzz::write_file(file, text);
  (void)config::read_settings_file(file);
  auto read = config::read_settings_text(file);
  if (!read) return 0;
  fuzz::check(*read == text, "the settings text is read as written");
  auto doc = config::parse_settings_text(*read);
  if (!doc) return 0;
  typed_view(*doc);
  if (split != std::string_view::npos) patch(*doc, input.substr(split + 1));
  edit_steps(*doc, text);
  return 0;
}

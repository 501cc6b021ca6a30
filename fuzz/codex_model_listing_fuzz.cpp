// The output of "codex debug models --bundled" read as the template of the Codex model catalog,
// and a catalog built on whatever template it gives: a chosen template is one of the listed
// models, and a catalog that is built is JSON holding one entry per model with its set keys.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/profiles/codex_metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  namespace cm = profiles::codex_metadata;
  const std::string_view text = fuzz::as_text(data, size);
  const auto chosen = cm::template_from_output(text);
  if (chosen) {
    auto listing = json::parse(text);
    fuzz::check(listing.has_value(), "a template comes from JSON");
    const json::Json& models = (*listing)["models"];
    bool listed = false;
    for (const json::Json& m : models) listed = listed || m == *chosen;
    fuzz::check(listed, "the template is one of the listed models");
  }

  const std::vector<cm::CodexModelEntry> specs = {{7, "m\"1\n", "Label", {}},
                                                  {std::nullopt, "m2", "", {}}};
  const auto catalog = cm::model_catalog_json(specs, chosen);
  fuzz::check(catalog.has_value() == (!chosen || chosen->is_object()),
              "a catalog is built exactly when the template is absent or an object");
  if (catalog) {
    auto back = json::parse(*catalog);
    fuzz::check(back.has_value(), "the catalog is JSON");
    const json::Json& entries = (*back)["models"];
    fuzz::check(entries.size() == 2 && entries[0]["id"] == "m\"1\n" && entries[1]["slug"] == "m2",
                "one entry per model with its id");
  }
  return 0;
}

// The bodies of the window's command requests: the text is read as the listener reads a POST
// /qb/ui/<command> body, then checked against every command's arguments. A body the check lets
// through holds every argument in the shape its command reads it in, so that no command body
// meets a missing or mistyped value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/parse.h"
#include "desktop/ui_commands.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
namespace ui = desktop::ui;

namespace {

bool has_shape(const json::Json& args, const ui::ArgSpec& spec) {
  const auto it = args.find(std::string(spec.name));
  const bool present = it != args.end();
  switch (spec.kind) {
    case ui::ArgKind::String:
      return present && it->is_string();
    case ui::ArgKind::OptionalString:
      return !present || it->is_null() || it->is_string();
    case ui::ArgKind::Bool:
      return present && it->is_boolean();
    case ui::ArgKind::Object:
      return present && it->is_object();
    case ui::ArgKind::Array:
      return present && it->is_array();
    case ui::ArgKind::Any:
      return present;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  for (const auto& command : ui::commands()) {
    fuzz::check(ui::find_command(command.name) == &command, "a command is found by its name");
    const auto checked = ui::check_args(command, *parsed);
    if (!checked) {
      fuzz::check(!checked.error().empty(), "a refusal says why");
      continue;
    }
    const bool none = parsed->is_null();
    fuzz::check(none || parsed->is_object(), "only an object or null carries arguments");
    for (const auto& spec : command.args) {
      if (none) {
        fuzz::check(spec.kind == ui::ArgKind::OptionalString,
                    "no arguments only for optional ones");
        continue;
      }
      fuzz::check(has_shape(*parsed, spec), "an admitted argument has its shape");
    }
  }
  return 0;
}

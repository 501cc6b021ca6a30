// Replay of workspaces.jsonl: the log file read line by line into workspace events, each event
// written and read back unchanged, and the events folded into the projection, where a refused
// event must leave the projection as it was.

#include <cstddef>
#include <cstdint>

#include "core/storage/jsonl.h"
#include "core/workspace/store.h"
#include "core/workspace/store_errors.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
using workspace::WorkspaceEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const auto log = fuzz::scratch_dir() / "workspaces.jsonl";
  fuzz::write_file(log, fuzz::as_text(data, size));

  auto events = storage::jsonl::read_events<WorkspaceEvent>(log);
  if (!events) {
    (void)events.error().message();
    (void)events.error().debug();
    return 0;
  }
  workspace::WorkspaceProjection projection;
  for (const auto& event : *events) {
    auto line = event.serialize();
    if (line) {
      auto again = WorkspaceEvent::deserialize(*line);
      fuzz::check(again.has_value() && *again == event, "a workspace event reads back as written");
      auto direct = workspace::parse_workspace_event_line(*line);
      fuzz::check(direct.has_value() && *direct == event, "the line parser agrees with the log");
    }
    const auto before = projection;
    auto applied = workspace::store::apply_event(projection, event);
    if (!applied) {
      fuzz::check(projection == before, "a refused workspace event changes nothing");
      (void)applied.error().message();
      (void)applied.error().debug();
      const workspace::WorkspaceLoadError load{applied.error()};
      (void)load.message();
    }
  }
  auto folded = workspace::store::project_events(*events);
  if (folded) fuzz::check(*folded == projection, "the fold equals the events applied one by one");
  return 0;
}

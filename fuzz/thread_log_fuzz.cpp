// Replay of the thread logs: the first byte picks workspace-threads.jsonl (thread events folded
// into the thread projection) or route-attachments.jsonl (attachment records folded into the
// current attachments); the rest is the file. Every record read is written and read back
// unchanged, and a refused thread event must leave the projection as it was.

#include <cstddef>
#include <cstdint>

#include "core/storage/jsonl.h"
#include "core/workspace/store_errors.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/event_line.h"
#include "core/workspace/threads/events.h"
#include "core/workspace/threads/store_projection.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace threads = workspace::threads;
namespace attachment = workspace::threads::attachment;

void replay_threads(const std::filesystem::path& log) {
  auto events = storage::jsonl::read_events<threads::ThreadEvent>(log);
  if (!events) {
    (void)events.error().message();
    return;
  }
  threads::ThreadProjection projection;
  for (const auto& event : *events) {
    const std::string line = event.serialize();
    auto again = threads::parse_thread_event_line(line);
    fuzz::check(again.has_value() && *again == event, "a thread event reads back as written");
    const auto before = projection;
    auto applied = threads::apply_event(projection, event);
    if (!applied) {
      fuzz::check(projection == before, "a refused thread event changes nothing");
      (void)applied.error().message();
      (void)applied.error().debug();
    } else if (!std::holds_alternative<threads::ThreadEvent::Closed>(event.kind)) {
      // A close that does not end the thread (a web session's own ends, no reason) is accepted
      // for any thread id and changes nothing.
      fuzz::check(threads::find_thread(projection, event.thread_id()) != nullptr,
                  "an applied thread event leaves its thread in the projection");
    }
  }
  auto folded = threads::project_events(*events);
  if (folded) fuzz::check(*folded == projection, "the fold equals the events applied one by one");
}

void replay_attachments(const std::filesystem::path& log) {
  auto events = storage::jsonl::read_events<attachment::RouteAttachmentEvent>(log);
  if (!events) return;
  attachment::AttachmentMap attachments;
  for (const auto& event : *events) {
    auto again = attachment::parse_route_attachment_line(event.serialize());
    fuzz::check(again.has_value() && *again == event, "an attachment record reads back as written");
    attachment::apply_event(attachments, event);
    const auto found = attachments.find(event.route());
    const bool attached =
        std::holds_alternative<attachment::RouteAttachmentEvent::Attached>(event.kind);
    fuzz::check((found != attachments.end()) == attached,
                "a route is attached exactly after an attachment record");
    if (attached) {
      auto restated = found->second.to_event();
      fuzz::check(restated.route() == event.route(), "an attachment restates its own route");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::quiet_logging();
  const auto log = fuzz::scratch_dir() / "log.jsonl";
  fuzz::write_file(log, fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    replay_threads(log);
  } else {
    replay_attachments(log);
  }
  return 0;
}

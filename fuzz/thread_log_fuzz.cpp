// Replay of the thread logs: the first byte picks workspace-threads.jsonl (thread events folded
// into the thread projection) or route-attachments.jsonl (attachment records folded into the
// current attachments); the rest is the file. Every record read is written and read back
// unchanged, and a refused thread event must leave the projection as it was. The thread log is
// also read as a growing file, its first part and then the whole: the projection kept from the
// lines added since must equal the fold of the whole file, and fail where that fold fails.

#include <cstddef>
#include <cstdint>

#include "core/storage/jsonl.h"
#include "core/storage/jsonl_projection.h"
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

std::string load_error_text(const workspace::ThreadLoadError& error) {
  return error.message();
}

void replay_growing(const std::filesystem::path& log, std::string_view text) {
  using Cache = storage::jsonl::CachedProjection<threads::ThreadEvent, threads::ThreadProjection,
                                                 workspace::ThreadStoreError>;
  auto fold = [](threads::ThreadProjection& p, const threads::ThreadEvent& e) {
    return threads::apply_event(p, e);
  };
  Cache cache;
  fuzz::write_file(log, text.substr(0, text.size() / 2));
  (void)cache.refresh(log, fold);
  fuzz::write_file(log, text);
  auto kept = cache.refresh(log, fold);

  std::expected<threads::ThreadProjection, std::string> whole;
  if (auto events = storage::jsonl::read_events<threads::ThreadEvent>(log); !events) {
    whole = std::unexpected(events.error().message());
  } else if (auto folded = threads::project_events(*events); !folded) {
    whole = std::unexpected(folded.error().message());
  } else {
    whole = std::move(*folded);
  }
  fuzz::check(kept.has_value() == whole.has_value(), "a growing log fails where its fold fails");
  if (kept && whole) {
    fuzz::check(cache.projection() == *whole, "a growing log projects as its whole fold");
  } else if (!kept && !whole) {
    const std::string kept_text =
        load_error_text(workspace::ThreadLoadError{std::move(kept.error())});
    fuzz::check(kept_text == whole.error(), "a growing log fails with its fold's text");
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
    replay_growing(log, fuzz::as_text(data + 1, size - 1));
  } else {
    replay_attachments(log);
  }
  return 0;
}

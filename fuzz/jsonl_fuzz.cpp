// The JSONL log file reader and appender on arbitrary file contents: the first byte picks the
// record type of the log (workspace, thread or route attachment events), the rest is the file.
// A log that reads must still read after an append, with exactly the appended record added last
// (a torn last line is dropped by the reader and cut off by the appender alike).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/storage/jsonl.h"
#include "core/workspace/events.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/events.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace jsonl = storage::jsonl;

template <class T>
void read_then_append(const std::filesystem::path& log, const T& record) {
  auto before = jsonl::read_events<T>(log);
  auto appended = jsonl::append_event(log, record);
  fuzz::check(appended.has_value(), "appending to a readable or unreadable log succeeds");
  auto after = jsonl::read_events<T>(log);
  if (!before) return;
  fuzz::check(after.has_value(), "a log that read before an append reads after it");
  auto expected = std::move(*before);
  expected.push_back(record);
  fuzz::check(*after == expected, "an append adds exactly its record at the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::quiet_logging();
  const auto log = fuzz::scratch_dir() / "state" / "events.jsonl";
  std::filesystem::create_directories(log.parent_path());
  fuzz::write_file(log, fuzz::as_text(data + 1, size - 1));

  const workspace::WorkspaceId workspace_id{"ws_fuzz"};
  const workspace::WorkspaceThreadId thread_id{"thr_fuzz"};
  switch (data[0] % 3) {
    case 0:
      read_then_append(
          log, workspace::WorkspaceEvent::registered(workspace_id, "/work/app", "app", false));
      break;
    case 1:
      read_then_append(log, workspace::threads::ThreadEvent::closed(thread_id, "done"));
      break;
    default:
      read_then_append(log, workspace::threads::attachment::RouteAttachmentEvent::detached(
                                {"telegram", "bot", "42", std::nullopt, std::nullopt}));
      break;
  }
  return 0;
}

// The launch-session stores on arbitrary file contents. The first byte picks the store the rest
// is written to (launch-sessions.json or launch-session-archive.json) and whether a launch is
// then recorded or a session archived through the locked read-modify-write. Readers never fail;
// a write over an unusable file keeps the old text in a ".corrupt-" sibling and leaves a store
// that reads with the new record in it. The titles and message texts of agent session files are
// read from the same text.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/store_file.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace ls = launch_sessions;
namespace stdfs = std::filesystem;

// The text of the one ".corrupt-" sibling of `store`, or none.
std::optional<std::string> moved_aside(const stdfs::path& store) {
  for (const auto& entry : stdfs::directory_iterator(store.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(store.filename().string() + ".corrupt-")) {
      std::ifstream in(entry.path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return std::nullopt;
}

void rules(std::string_view text) {
  if (auto title = ls::session_title(text)) {
    // The cut after 72 characters may end on the one blank left of a run of white space.
    const std::string_view trimmed = text::trim_unicode_whitespace(*title);
    fuzz::check(!trimmed.empty() && trimmed.data() == title->data(),
                "a session title is not blank and starts without white space");
  }
  if (auto message = json::parse(text)) (void)ls::message_text(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::quiet_logging();
  const auto& dir = fuzz::scratch_dir();
  // The agents' own session stores are read below the home folder: keep the listing inside the
  // scratch folder, away from the machine's real ones.
  static const bool home_set = ::setenv("HOME", dir.c_str(), 1) == 0;
  (void)home_set;
  for (const auto& entry : stdfs::directory_iterator(dir)) stdfs::remove_all(entry.path());
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const bool archive = data[0] & 1;
  const bool write = data[0] & 2;
  const stdfs::path store = archive ? ls::archive_store_path() : ls::observed_store_path();
  fuzz::write_file(store, text);
  rules(text);

  const bool usable =
      archive ? ls::detail::read_store<ls::ArchiveStore>(store).has_value()
              : ls::detail::read_store<ls::ObservedLaunchSessionStore>(store).has_value();
  {
    util::MutexLock guard(ls::OBSERVED_STORE_LOCK);
    (void)ls::load_observed_sessions();
  }
  (void)ls::archived_session_ids("codex");
  (void)ls::list_agent_sessions("codex", "/work/app", 5, true);
  (void)ls::list_for_preview("codex", "/work/app");

  if (!write) return 0;
  if (archive) {
    if (!ls::archive_session("codex", "/work/app", "sess-1")) return 0;
    fuzz::check(ls::archived_session_ids("codex").contains("sess-1"),
                "an archived session is marked");
  } else {
    if (!ls::record_observed_session("launch-1", "codex", std::nullopt, "/work/app", "sess-1",
                                     "mcp")) {
      return 0;
    }
    util::MutexLock guard(ls::OBSERVED_STORE_LOCK);
    bool found = false;
    for (const auto& session : ls::load_observed_sessions()) {
      found = found || (session.launch_id == "launch-1" && session.session_id == "sess-1");
    }
    fuzz::check(found, "a recorded launch is in the store");
  }
  const auto aside = moved_aside(store);
  fuzz::check(usable ? !aside.has_value() : aside == std::string(text),
              "an unusable store is moved aside whole, a usable one is not");
  return 0;
}

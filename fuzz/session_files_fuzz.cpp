// The readers of other agents' session files on arbitrary file contents. The input becomes, at
// once, every file the readers look at for the workspace /work/app under a scratch home folder:
// Pi and qb-agent session files, Codex rollouts and its session index, a Claude Code transcript
// and its prompt history, Gemini chat files, prompt log and projects file, Qwen Code chats,
// a Cursor transcript; and the output of OpenCode's session list command. No reader may fail or
// list a session of another workspace, and every listed session has a title.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_sessions/claude.h"
#include "core/launch_sessions/codex.h"
#include "core/launch_sessions/cursor.h"
#include "core/launch_sessions/gemini.h"
#include "core/launch_sessions/opencode.h"
#include "core/launch_sessions/pi.h"
#include "core/launch_sessions/qb_agent.h"
#include "core/launch_sessions/qwen.h"
#include "core/launch_sessions/session_files.h"
#include "core/launch_sessions/session_header.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace ls = launch_sessions;
namespace stdfs = std::filesystem;

const stdfs::path kWorkspace = "/work/app";

const stdfs::path& home() {
  static const stdfs::path dir = [] {
    stdfs::path h = fuzz::scratch_dir() / "home";
    ::setenv("HOME", h.c_str(), 1);
    return h;
  }();
  return dir;
}

void put(const stdfs::path& rel, std::string_view text) {
  const stdfs::path file = home() / rel;
  stdfs::create_directories(file.parent_path());
  fuzz::write_file(file, text);
}

void check_entries(const std::vector<ls::LaunchSessionEntry>& entries, std::string_view agent) {
  for (const auto& e : entries) {
    fuzz::check(e.agent_id == agent && e.source == agent, "an entry names its reader's agent");
    fuzz::check(e.workspace == "/work/app", "an entry belongs to the listed workspace");
    fuzz::check(!e.title.empty() && text::is_valid_utf8(e.title), "an entry has a title");
    fuzz::check(text::is_valid_utf8(e.session_id), "a session id is text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  stdfs::remove_all(home());
  const std::string_view text = fuzz::as_text(data, size);
  const std::string hash = ls::sha256_hex("/work/app");

  put(".pi/agent/sessions/a/s.jsonl", text);
  put(fuzz::scratch_dir() / "agents/qb-agent/sessions/s.jsonl", text);
  put(".codex/sessions/2025/rollout.jsonl", text);
  put(".codex/archived_sessions/rollout.jsonl", text);
  put(".codex/session_index.jsonl", text);
  put(".claude/projects/-work-app/s1.jsonl", text);
  put(".claude/history.jsonl", text);
  put(".gemini/projects.json", text);
  put(".gemini/tmp/" + hash + "/logs.json", text);
  put(".gemini/tmp/" + hash + "/chats/session-1-aaaaaaaa.json", text);
  put(".gemini/tmp/" + hash + "/chats/session-2-bbbbbbbb.jsonl", text);
  put(".qwen/projects/-work-app/chats/s.jsonl", text);
  put(".qwen/tmp/" + hash + "/chats/session-1.json", text);
  put(".qwen/tmp/" + hash + "/chats/session-2.jsonl", text);
  put(".cursor/projects/work-app/agent-transcripts/s.jsonl", text);

  check_entries(ls::pi::sessions_for_workspace(kWorkspace), "pi");
  check_entries(ls::qb_agent::sessions_for_workspace(kWorkspace), "qb-agent");
  check_entries(ls::codex::sessions_for_workspace(kWorkspace, true), "codex");
  check_entries(ls::codex::sessions_for_workspaces(std::span(&kWorkspace, 1), true), "codex");
  check_entries(ls::claude::sessions_for_workspace(kWorkspace), "claude");
  check_entries(ls::gemini::sessions_for_workspace(kWorkspace), "gemini");
  check_entries(ls::qwen::sessions_for_workspace(kWorkspace), "qwen-code");
  check_entries(ls::cursor::sessions_for_workspace(kWorkspace), "cursor");
  check_entries(ls::opencode::parse_session_list(text, std::span(&kWorkspace, 1)), "opencode");

  // The header reader on the first line alone agrees with the file reader.
  const auto line = ls::read_first_line(home() / ".pi/agent/sessions/a/s.jsonl");
  const auto from_line =
      line ? ls::parse_session_header(*line, "s.jsonl", kWorkspace, "pi", "pi") : std::nullopt;
  fuzz::check(
      from_line.has_value() ==
          ls::read_session_header(home() / ".pi/agent/sessions/a/s.jsonl", kWorkspace, "pi", "pi")
              .has_value(),
      "a session header reads the same from its line and from its file");
  (void)ls::rfc3339_secs(text);
  return 0;
}

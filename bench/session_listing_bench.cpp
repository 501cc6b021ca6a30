// Wall time of listing the earlier sessions of every agent in one workspace, with 10,000 session
// files in the agents' stores in total (Codex rollouts without a thread database, Claude Code
// transcripts with a prompt history, Gemini and Qwen Code chats, Cursor transcripts, Pi and
// qb-agent session files; and an OpenCode database with as many rows as one store has files),
// about half of them of other workspaces. The
// first round fills the page cache; the figures are of the later, warm rounds.
//
//   session_listing_bench [rounds] [total files]        (defaults 20 and 10000)

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/session_files.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ls = qb::launch_sessions;
using Clock = std::chrono::steady_clock;

// The store directory names in build_stores, such as "-home-ann-src-web" and Cursor's
// "home-ann-src-web", are this path with its slashes turned into dashes, written out by hand.
// Changing either path here means changing those names too, or the files and the listed workspace
// no longer belong together.
const std::string kWorkspace = "/home/ann/src/web";
const std::string kOther = "/home/ann/src/api";
// build_stores plants sessions for all of these but kiro, whose call is timed with no store in
// place.
const char* const kAgents[] = {"codex",  "claude", "gemini",   "qwen-code", "opencode",
                               "cursor", "pi",     "qb-agent", "kiro"};

using qb::testing::write_file;

// Each line is a complete JSON object with its own newline, so the block can stand before or after
// other records of a line-based transcript.
std::string filler(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += R"({"type":"message","role":"assistant","content":"Some earlier answer text that )"
           R"(makes a transcript look like one, line )" +
           std::to_string(i) + "\"}\n";
  }
  return out;
}

// The prefix keeps ids of different stores apart for the same `i`. For example, id("c", 10) gives
// c0000000a-4a1b-4c2d-8e3f-000000013556, as 10 * 7919 is 0x13556. The widths are minimums; with a
// one-letter prefix even two 16-digit numbers make 49 characters, which fits the buffer.
std::string id(const char* prefix, std::size_t i) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%08zx-4a1b-4c2d-8e3f-%012zx", prefix, i, i * 7919);
  return buffer;
}

// `total` files spread over the agents' stores; every other file is of another workspace.
void build_stores(const fs::path& home, const fs::path& data, std::size_t total) {
  // Integer division: a total of 10000 gives 1428 passes of the loop and 1428 database rows, and a
  // total below 7 gives none.
  const std::size_t share = total / 7;  // seven file stores (the database has as many rows)
  const std::string body = filler(20);
  // Gemini chats are filed under a hash of the workspace path instead of a dashed name, so the
  // directory is computed with the launch_sessions helper.
  const std::string hash = ls::sha256_hex(kWorkspace);
  std::string index;
  std::string history;
  for (std::size_t i = 0; i < share; ++i) {
    // Even numbers belong to the listed workspace and odd ones to the other; the database rows
    // below follow the same rule.
    const bool mine = i % 2 == 0;
    const std::string& ws = mine ? kWorkspace : kOther;
    const std::string cx = id("c", i);
    // The path says nothing of the workspace, which stands only in the cwd of the first record.
    // The day directories run from 0 to 27.
    write_file(
        home / ".codex/sessions/2025/05" / std::to_string(i % 28) / ("rollout-" + cx + ".jsonl"),
        R"({"timestamp":"2025-05-01T10:00:00Z","type":"session_meta","payload":{"id":")" + cx +
            R"(","cwd":")" + ws + R"(","originator":"codex_cli","cli_version":"0.50.0"}})" + "\n" +
            body);
    // Thread names live apart from the rollouts and are joined to them by id, so both must use the
    // same `cx`.
    index += R"({"id":")" + cx + R"(","thread_name":"Thread )" + std::to_string(i) +
             R"(","updated_at":"2025-05-01T10:00:00Z"})" + "\n";

    const std::string cl = id("a", i);
    // The title record comes after the filler, so a reader must get past the body to find it. The
    // workspace shows only in the directory name.
    write_file(home / ".claude/projects" / (mine ? "-home-ann-src-web" : "-home-ann-src-api") /
                   (cl + ".jsonl"),
               body + R"({"type":"ai-title","sessionId":")" + cl + R"(","aiTitle":"Title )" +
                   std::to_string(i) + "\"}\n");
    history += R"({"display":"prompt )" + std::to_string(i) + R"(","project":")" + ws +
               R"(","sessionId":")" + cl + R"(","timestamp":1700000000000})" + "\n";

    const std::string gm = id("g", i);
    write_file(home / ".gemini/tmp" / (mine ? hash : ls::sha256_hex(kOther)) / "chats" /
                   ("session-2025-05-01T10-00-" + gm.substr(0, 8) + ".json"),
               R"({"sessionId":")" + gm +
                   R"(","messages":[{"type":"user","content":[{"text":"hello"}]}],)"
                   R"("lastUpdated":"2025-05-01T10:00:00Z"})");

    const std::string qw = id("q", i);
    write_file(
        home / ".qwen/projects" / (mine ? "-home-ann-src-web" : "-home-ann-src-api") / "chats" /
            (qw + ".jsonl"),
        R"({"sessionId":")" + qw +
            R"(","type":"user","message":{"content":"hi"},"timestamp":"2025-05-01T10:00:00Z"})" +
            "\n" + body);

    // The record holds no session id; only the file name carries it.
    write_file(
        home / ".cursor/projects" / (mine ? "home-ann-src-web" : "home-ann-src-api") /
            "agent-transcripts" / (id("u", i) + ".jsonl"),
        R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>fix it</user_query>"}]}})" +
            std::string("\n") + body);

    const std::string header = R"({"type":"session","version":3,"id":")" + id("p", i) +
                               R"(","timestamp":"2025-05-01T10:00:00Z","cwd":")" + ws + "\"}\n";
    // The ten directories, --0-- to --9--, do not name a workspace, so the cwd in the header line
    // is what tells the sessions apart.
    write_file(home / ".pi/agent/sessions" / ("--" + std::to_string(i % 10) + "--") /
                   (id("p", i) + ".jsonl"),
               header + body);
    // This store lies under the data directory, not under the home directory, which is why main
    // sets an environment variable for each.
    write_file(data / "agents/qb-agent/sessions" / (id("b", i) + ".jsonl"), header + body);
  }
  write_file(home / ".codex/session_index.jsonl", index);
  write_file(home / ".claude/history.jsonl", history);

  const fs::path db = home / ".local/share/opencode/opencode.db";
  // SQLite creates a missing database file but not its missing parent directories, so this has to
  // come before the open.
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  // One transaction wraps all the inserts; without it SQLite would commit every row on its own and
  // make the setup much slower.
  std::string sql =
      "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated INTEGER, "
      "time_archived INTEGER); CREATE INDEX by_dir ON session(directory); BEGIN;";
  for (std::size_t i = 0; i < share; ++i) {
    sql += "INSERT INTO session VALUES ('" + id("o", i) + "', '" +
           (i % 2 == 0 ? kWorkspace : kOther) + "', 'Title', " + std::to_string(1700000000000 + i) +
           ", NULL);";
  }
  sql += "COMMIT;";
  sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  qb::testing::TempDir home("bench-home");
  qb::testing::TempDir data("bench-data");
  qb::testing::ScopedEnv env("HOME", home.path().string());
  env.set("QUILLBAY_DATA_DIR", data.path().string());
  // This directory is never created here, so a program looked up through PATH is not found and
  // installed agents stay out of the timing.
  env.set("PATH", (home.path() / "no-programs").string());
  build_stores(home.path(), data.path(), total);

  std::size_t listed = 0;
  std::vector<double> ms;
  // Runs one pass more than `rounds`: with the default 20 there are 21 passes, and 20 of them give
  // samples.
  for (int round = 0; round <= rounds; ++round) {
    // Reset in each pass, so the figure printed at the end is the count of one round and not a sum
    // over them.
    listed = 0;
    const auto start = Clock::now();
    for (const char* agent : kAgents) {
      listed += ls::list_agent_sessions(agent, kWorkspace, ls::kNoLimit, false).size();
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The cold time is printed on its own and kept out of `ms`, where it would distort the warm
    // percentiles.
    if (round == 0) {
      std::printf("cold round: %.1f ms\n", took);
    } else {
      ms.push_back(took);
    }
  }
  std::printf("session files: %zu, sessions listed per round: %zu\n", total, listed);
  std::printf(
      "all agents, warm: median %.1f ms, p90 %.1f ms, min %.1f ms (%d rounds; goal < 200 ms)\n",
      qb::bench::percentile(ms, 0.5), qb::bench::percentile(ms, 0.9),
      qb::bench::percentile(ms, 0.0), rounds);
  return 0;
}

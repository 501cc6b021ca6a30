// The launcher as the desktop program starts it, for a plan only: qb_launch --profile-path
// <file> --dry-run --json, from the process start to its exit, with a settings.json and a PATH
// like a developer's (a dozen folders of a few hundred programs, the agent in the last one, its
// remembered executable and terminal stored). Goal: under 100 ms of wall time per run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The files a launch reads and the strings that name them. dir comes first because the constructor
// body builds path and profile from it, and it has to outlive the runs that use them.
struct Setup {
  qb::testing::TempDir dir{"launch-bench"};
  std::string path;
  std::string profile;

  Setup() {
    std::vector<std::string> folders;
    for (int f = 0; f < 12; ++f) {
      const auto folder = dir.dir("path" + std::to_string(f));
      for (int i = 0; i < 300; ++i) {
        // Makes 12 x 300 = 3,600 scripts, with the folder number in each name so that no two
        // folders share one.
        qb::testing::write_script(folder / ("tool" + std::to_string(f) + "-" + std::to_string(i)),
                                  "exit 0");
      }
      folders.push_back(folder.string());
    }
    qb::testing::write_script(dir / "path11" / "codex", "exit 0");
    qb::testing::write_script(dir / "path6" / "xterm", "exit 0");
    for (const char* system : {"/usr/local/bin", "/usr/bin", "/bin"}) folders.emplace_back(system);
    // The check for an empty path avoids a leading colon, since an empty PATH entry means the
    // current folder.
    for (const auto& f : folders) path += (path.empty() ? "" : ":") + f;

    std::string workspaces, agents;
    for (int w = 0; w < 20; ++w) {
      const auto ws = dir.dir("ws" + std::to_string(w)).string();
      workspaces += (w ? "," : "") + ("\"" + ws + "\"");
    }
    for (const char* agent : {"claude", "gemini", "opencode", "kiro", "qwen", "pi"}) {
      // Each entry opens with a comma because this text is appended straight after the codex entry
      // in the settings below.
      agents += std::string(",\"") + agent + R"(":{"workspace":")" + (dir / "ws1").string() +
                R"(","launch_args":{"terminal":["--verbose"]}})";
    }
    // The stored executable must name the codex script written above. The last three braces close
    // the agents, the launcher and the whole object.
    qb::testing::write_file(
        dir / "data" / "settings.json",
        R"({"workspaces":[)" + workspaces + R"(],"default_workspace":")" + (dir / "ws0").string() +
            R"(","default_agent":"codex","enabled_agents":["codex","claude","gemini"],)"
            R"("proxy":{"http_proxy":"http://proxy.local:3128","no_proxy":"localhost"},)"
            R"("channels":{"telegram":{"enabled":false}},"launcher":{"terminal":"system-terminal",)"
            R"("default_agent":"codex","agents":{"codex":{"executable":{"path":")" +
            (dir / "path11" / "codex").string() +
            R"(","source":"path_scan","source_label":"PATH scan","rank":4000}})" + agents + "}}}");
    profile = dir.file("profile.json",
                       R"({"schemaVersion":1,"id":"4f2a","agent":"codex","profileId":"team",)"
                       R"("launchTarget":"codex","workspace":")" +
                           (dir / "ws3").string() +
                           R"(","windowLabel":"Team","env":{"OPENAI_API_KEY":"sk-x",)"
                           R"("OPENAI_BASE_URL":"https://api.example.test/v1","CODEX_HOME":"/h"},)"
                           R"("args":{"native":["--model","gpt-x","-c","x=1"]},"cleanupPaths":[]})")
                  .string();
  }
};

// One run of the program; false when it did not exit with code 0.
bool run_once(const Setup& s) {
  std::vector<std::string> env_text = {"PATH=" + s.path,
                                       "QUILLBAY_DATA_DIR=" + (s.dir / "data").string(),
                                       "HOME=" + s.dir.path().string()};
  // These pointers reach into env_text, so it must be complete before they are taken and stay
  // alive until the spawn. The child gets just these three variables and none of the benchmark's
  // own.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = QB_LAUNCH_PROGRAM, flag = "--profile-path", file = s.profile,
              dry = "--dry-run", json = "--json";
  char* argv[] = {program.data(), flag.data(), file.data(), dry.data(), json.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Drops the printed plan so it does not mix with the benchmark's report; stderr is left as it
  // is.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns its error code and does no PATH search, so argv[0] must be a usable path.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A run ended by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_LaunchDryRunJson(benchmark::State& state) {
  Setup setup;
  // An untimed run first, so a launcher that cannot work is reported before any sample is taken.
  if (!run_once(setup)) {
    state.SkipWithError("qb_launch --dry-run --json failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!run_once(setup)) {
      state.SkipWithError("qb_launch --dry-run --json failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = qb::bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = qb::bench::percentile(ms, 0.99);
  state.counters["goal_ms"] = 100;
}
// The work happens in a child process, so wall time is measured, not the benchmark's own CPU time.
// The fixed count gives the percentiles 100 samples.
BENCHMARK(BM_LaunchDryRunJson)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

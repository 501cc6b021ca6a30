// The built quillbay_desktop with its window and tray, as a user meets them on a Linux desktop:
// the window, in a process of its own, opens the program's page; its close button ends that
// process while the program and its tray stay, free of GTK and WebKit; a second start opens the
// window again with the focus; the tray icon registers with the desktop's watcher, its menu reads
// in English, its Show Window focuses the window, and its Quit stops the daemon, then the
// program, leaving no window process. Runs under xvfb-run and dbus-run-session (CTest does
// both); the test is the X client closing the window and the panel reading the tray.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/data_logs.h"
#include "tests/integration/process_util.h"
#include "tests/integration/window/tray_watcher.h"
#include "tests/integration/window/x_screen.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// How the program is started: from which file, with which display, with which flags.
struct Start {
  std::string program = QB_DESKTOP_PROGRAM;
  bool without_display = false;
  std::optional<std::string> display;  // set DISPLAY to this
  bool headless = false;
};

// The program, tracing the window's events; standard error joined to standard output.
Child start_program(const std::filesystem::path& data, const Start& start) {
  ScopedEnv env;
  if (start.without_display) {
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
  }
  if (start.display) env.set("DISPLAY", *start.display);
  env.set("QUILLBAY_DATA_DIR", data.string());
  env.set("QUILLBAY_SHELL_TRACE", "1");
  env.set("NO_AT_BRIDGE", "1");
  // The program never loads GTK or WebKit, whose threads the leak check cannot walk, so every
  // run checks leaks; the window process ends without the check.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=1");
  env.set("LSAN_OPTIONS", std::string("suppressions=") + QB_WINDOW_LSAN_SUPPRESSIONS);
  return Child({"/bin/sh", "-c", "exec \"$0\" --port 0 $1 2>&1", start.program,
                start.headless ? "--headless" : ""});
}

// The program with its window.
Child start_windowed(const std::filesystem::path& data) {
  return start_program(data, {});
}

// The files mapped into the process `pid`.
std::string mapped_files(pid_t pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The libraries only a window needs.
constexpr std::array<std::string_view, 3> kWindowLibraries{"libqb_window_shell.so", "libgtk-3.so",
                                                           "libwebkit2gtk-4.1.so"};

// Whether process `pid` maps none of the window's libraries (those it maps go to `mapped`).
bool maps_no_window_library(pid_t pid, std::string& mapped) {
  const std::string maps = mapped_files(pid);
  for (auto library : kWindowLibraries) {
    if (maps.find(library) != std::string::npos) mapped += std::string(library) + " ";
  }
  return mapped.empty() && !maps.empty();
}

// Reads the program's output until a line matches `pattern` (within `limit`); the match's
// groups, or none. Every line read goes to `seen`.
std::optional<std::smatch> await_line(Child& child, const std::string& pattern,
                                      std::vector<std::string>& seen,
                                      std::chrono::milliseconds limit = 60s) {
  const std::regex re(pattern);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    seen.push_back(*line);
    std::smatch m;
    if (std::regex_search(seen.back(), m, re)) return m;
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The output the program has written so far, read without waiting for more.
std::string drain(Child& child) {
  std::string out;
  while (auto line = child.read_line(std::chrono::milliseconds(100))) out += *line + "\n";
  return out;
}

int exit_code(Child& child, std::chrono::milliseconds limit) {
  if (!ended_within(child.pid(), limit)) child.kill_hard();
  const int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_env("DISPLAY") || !has_env("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs an X display and a session bus: run under "
                      "`xvfb-run -a dbus-run-session --` (the xvfb and dbus packages)";
  }
  // A data folder whose onboarding is done (the window opens on the main page).
  void onboarded() { write_file(data_.path() / "settings.json", R"({"onboarded":true})"); }

  TempDir data_{"window-shell"};
};

// The pid of the window process that the program reports started next.
std::optional<pid_t> await_window_process(Child& program, std::vector<std::string>& seen) {
  auto started = await_line(program, R"(\[shell\] window process ([0-9]+) started)", seen);
  if (!started) return std::nullopt;
  return static_cast<pid_t>(std::stol((*started)[1]));
}

// A new user's first start: a fresh data folder, so the window opens on the onboarding page.
TEST_F(WindowShell, TheWindowProcessShowsThePageEndsOnCloseAndComesBackOnASecondStart) {
  Child program = start_windowed(data_.path());
  std::vector<std::string> seen;
  auto window = await_window_process(program, seen);
  ASSERT_TRUE(window) << joined(seen);
  auto address =
      await_line(program, R"(running at (http://127\.0\.0\.1:[0-9]+/qb/onboarding))", seen);
  ASSERT_TRUE(address) << joined(seen);
  const std::string page = (*address)[1];
  // GTK and WebKit live in the window process only.
  std::string mapped;
  EXPECT_TRUE(maps_no_window_library(program.pid(), mapped)) << mapped;
  const std::string window_maps = mapped_files(*window);
  for (auto library : kWindowLibraries)
    EXPECT_NE(window_maps.find(library), std::string::npos) << library << " is not mapped";
  // The window loads the address the program printed; the trace leaves the token out.
  auto loaded = await_line(program, R"(\[shell\] page loaded (\S+) )", seen);
  ASSERT_TRUE(loaded) << joined(seen);
  EXPECT_EQ((*loaded)[1], page);
  EXPECT_EQ(joined(seen).find("token="), std::string::npos) << joined(seen);

  XScreen screen;
  ASSERT_TRUE(screen.open());
  std::optional<XScreen::WindowId> shown;
  ASSERT_TRUE(eventually([&] { return (shown = screen.find("Quillbay")).has_value(); }, 30s));
  ASSERT_TRUE(eventually([&] { return screen.viewable(*shown); }, 30s));
  // The window stays up while the user reads the page (the page's scripts come and go under the
  // sanitizers meanwhile): its process does not end within 30 s.
  EXPECT_FALSE(eventually([&] { return process_ended(*window); }, 30s))
      << joined(seen) << drain(program);
  ASSERT_FALSE(process_ended(*window));

  // The close button ends the window process; the program keeps running, free of the window's
  // libraries.
  screen.request_close(*shown);
  ASSERT_TRUE(await_line(program, R"(\[shell\] window closed)", seen)) << joined(seen);
  ASSERT_TRUE(await_line(program, R"(\[shell\] window process [0-9]+ ended)", seen))
      << joined(seen);
  EXPECT_TRUE(gone_within(*window, 30s));
  EXPECT_TRUE(eventually([&] { return !screen.find("Quillbay").has_value(); }, 30s));
  EXPECT_FALSE(process_ended(program.pid()));
  mapped.clear();
  EXPECT_TRUE(maps_no_window_library(program.pid(), mapped)) << mapped;
  screen.focus_root();

  // A second start hands over to this one and ends with 0; a new window shows with the focus.
  Child second = start_windowed(data_.path());
  EXPECT_EQ(exit_code(second, 60s), 0);
  auto again = await_window_process(program, seen);
  ASSERT_TRUE(again) << joined(seen);
  EXPECT_NE(*again, *window);
  ASSERT_TRUE(await_line(program, R"(\[shell\] window shown)", seen)) << joined(seen);
  ASSERT_TRUE(eventually([&] { return (shown = screen.find("Quillbay")).has_value(); }, 30s));
  EXPECT_TRUE(eventually([&] { return screen.viewable(*shown); }, 30s));
  EXPECT_TRUE(eventually([&] { return screen.focused(*shown); }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return logged(data_.path(), "Another instance tried to start, focusing existing window");
      },
      30s));

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(exit_code(program, 60s), 0);
  EXPECT_TRUE(process_gone(*again));
}

// The menu's entries with their labels, separators as "-" and submenus' children after ">".
std::vector<std::string> labels(const std::vector<TrayMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.separator ? "-" : entry.label);
  return out;
}

TEST_F(WindowShell, TheTrayRegistersShowsItsMenuAndQuitStopsTheDaemonThenTheProgram) {
  onboarded();
  TrayWatcher watcher;
  if (auto failed = watcher.start()) FAIL() << *failed;
  Child program = start_windowed(data_.path());
  std::vector<std::string> seen;
  auto window = await_window_process(program, seen);
  ASSERT_TRUE(window) << joined(seen);
  // The daemon runs before the user quits.
  ASSERT_TRUE(await_line(program, R"(Web server listening on)", seen)) << joined(seen);
  auto item = watcher.wait_item(60s);
  ASSERT_TRUE(item) << joined(seen);

  const std::vector<std::string> english{
      "Show Window", "-", "Quick Launch", "Launch Without Profile", "-", "Open Dashboard",
      "Open Tunnel", "-", "Quit"};
  std::string error;
  std::vector<TrayMenuEntry> menu;
  ASSERT_TRUE(eventually(
      [&] {
        menu = watcher.menu(*item, &error);
        return labels(menu) == english;
      },
      30s))
      << ::testing::PrintToString(labels(menu)) << " " << error;

  // The menu may be rebuilt while a click travels (its entries then get new ids): click the
  // entry of the menu as read now until the program reports `reaction`.
  auto click_until = [&](const std::string& label, const std::string& reaction) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : watcher.menu(*item, &error)) {
        if (entry.label == label && !watcher.click(*item, entry.id, &error)) return false;
      }
      if (await_line(program, reaction, seen, 5s)) return true;
    }
    return false;
  };
  // Show Window reaches the running window process.
  ASSERT_TRUE(click_until("Show Window", R"(\[shell\] window shown)")) << error << joined(seen);
  EXPECT_FALSE(process_ended(*window));
  ASSERT_TRUE(click_until("Quit", R"(\[shell\] menu clicked quit)")) << error << joined(seen);

  auto stopped = await_line(program, R"(\[Quillbay\] stopped)", seen);
  ASSERT_TRUE(stopped) << joined(seen);
  EXPECT_EQ(exit_code(program, 60s), 0) << joined(seen);
  EXPECT_TRUE(logged(data_.path(), "[Quillbay] Daemon stopped before exit")) << joined(seen);
  EXPECT_TRUE(process_gone(*window)) << joined(seen);
}

// Runs without a window: they print the reason (none for --headless), serve the page, end
// with 0 on SIGTERM, and never map GTK, WebKit or the window module.
TEST(WindowShellChoice, HeadlessRunsNeverLoadTheWindowLibraries) {
  TempDir copies{"window-module-missing"};
  const auto lone = copies.path() / "quillbay_desktop";
  std::error_code ec;
  std::filesystem::copy_file(QB_DESKTOP_PROGRAM, lone, ec);
  ASSERT_FALSE(ec) << ec.message();
  struct Case {
    std::string name;
    Start start;
    std::string reason;  // the pattern of the reason printed; empty: none is printed
  };
  const std::vector<Case> cases{
      {"no display",
       {.program = QB_DESKTOP_PROGRAM, .without_display = true, .display = {}, .headless = false},
       R"(running without a window: no display is set)"},
      // A display that is never opened: --headless comes first.
      {"--headless with a display",
       {.program = QB_DESKTOP_PROGRAM,
        .without_display = false,
        .display = ":93",
        .headless = true},
       ""},
      {"the module missing beside the program",
       {.program = lone.string(), .without_display = false, .display = ":93", .headless = false},
       R"(running without a window: the window module cannot be loaded: .*libqb_window_shell\.so)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data{"window-none"};
    write_file(data.path() / "settings.json", R"({"onboarded":true})");
    Child program = start_program(data.path(), c.start);
    std::vector<std::string> seen;
    if (!c.reason.empty()) {
      ASSERT_TRUE(await_line(program, c.reason, seen)) << joined(seen);
    }
    ASSERT_TRUE(await_line(program, R"(running at http://127\.0\.0\.1:[0-9]+/qb/)", seen))
        << joined(seen);
    std::string mapped;
    EXPECT_TRUE(maps_no_window_library(program.pid(), mapped)) << mapped;
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(exit_code(program, 60s), 0) << joined(seen);
    if (c.reason.empty()) {
      EXPECT_EQ(joined(seen).find("running without a window"), std::string::npos) << joined(seen);
    }
    EXPECT_EQ(joined(seen).find("[shell]"), std::string::npos) << joined(seen);
  }
}

}  // namespace
}  // namespace qb::testing

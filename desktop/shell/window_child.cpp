// The window process's side of window_process.h.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "desktop/shell/window_channel.h"
#include "desktop/shell/window_process.h"
#include "desktop/shell/window_shell.h"

namespace qb::desktop::shell {

namespace {

// Ends the window process at once: GTK and WebKit are not made to be torn down.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void run_window_process(int fd, const std::filesystem::path& program_dir) {
  // WebKit's own processes must not hold the program's socket open.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    std::cerr << "[Quillbay] the window process has no socket " << fd << "\n";
    end_process(1);
  }
  auto channel = std::make_shared<WindowChannel>(fd);
  auto page = channel->receive();
  if (!page || page->verb != kPageVerb) {
    std::cerr << "[Quillbay] the window process was given no page\n";
    end_process(1);
  }
  WindowOptions options;
  options.page_url = std::move(page->text);
  options.trace = shell_trace_on();
  auto opened = open_window_shell(std::move(options), window_module_dirs(program_dir));
  if (!opened) {
    channel->send(kFailedVerb, opened.error());
    end_process(1);
  }
  WindowShell& window = **opened;
  // A close is the program's to decide; without the program the window just closes.
  window.set_hooks({
      [&window, channel] {
        if (!channel->send(kCloseVerb)) window.end_loop(0);
      },
      [channel](std::string url) { channel->send(kOpenVerb, url); },
  });
  channel->send(kReadyVerb);
  // The program's commands; the end of its socket (the program ended or died) closes the window.
  std::thread commands([&window, channel] {
    while (auto message = channel->receive()) {
      if (message->verb == kShowVerb) {
        window.show_main_window();
      } else if (message->verb == kScriptVerb) {
        window.run_script(message->text);
      } else if (message->verb == kQuitVerb) {
        break;
      }
    }
    window.end_loop(0);
  });
  const int code = window.run_loop();
  // The loop has ended: the reader's wait on the socket ends too, and it is joined.
  channel->shutdown();
  commands.join();
  end_process(code);
}

}  // namespace qb::desktop::shell

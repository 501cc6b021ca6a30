// qb_tui: the terminal dashboard of the local Quillbay server.

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/rt/runtime.h"
#include "core/util/version.h"
#include "tui/app/run_loop.h"
#include "tui/app/startup.h"
#include "tui/client/api.h"

namespace {

using namespace qb::tui;

// Gives the configuration readers a function of their own to point to. The result is null for an
// unset variable and belongs to the environment.
const char* process_env(const char* name) {
  return std::getenv(name);
}

// The text to print after "qb-tui: " when the start fails, or nothing.
boost::asio::awaitable<std::optional<std::string>> main_task(app::Args args) {
  const auto env = app::EnvConfig::from_env(&process_env);
  // Resolved before the modes part, so --once and the dashboard fail with the same messages.
  auto state = app::resolve_start_connection(args, env);
  if (!state) co_return state.error().message();
  client::ApiClient api(*state);
  if (args.once) {
    auto snapshot = co_await client::load_runtime(api);
    if (!snapshot) co_return snapshot.error().message();
    std::cout << app::once_summary(api.connection_snapshot(), *snapshot) << std::flush;
    co_return std::nullopt;
  }
  app::RunOptions options;
  // Tests shorten the sockets' retry delay (milliseconds); the default is 10 s.
  if (auto delay = app::env_value(std::getenv("QUILLBAY_TUI_RETRY_MS"))) {
    std::uint64_t ms = 0;
    const auto* end = delay->data() + delay->size();
    // The whole text must be a number above 0: "250" sets 250 ms, while "250ms" stops early and is
    // ignored. On overflow from_chars leaves `ms` at 0, so that is ignored too.
    if (std::from_chars(delay->data(), end, ms).ptr == end && ms > 0) {
      options.sockets.retry_delay = std::chrono::milliseconds(ms);
    }
  }
  // `api` is moved into the loop and must not be used afterwards.
  auto done =
      co_await app::run_loop(app::LaunchContext::from_env(&process_env), std::move(api), options);
  if (!done) co_return done.error().message();
  co_return std::nullopt;
}

}  // namespace

// Exits with 0 after a normal run, help or version, and with 2 for bad options or a failure.
int main(int argc, char** argv) {
  CLI::App cli("Quillbay terminal dashboard", "qb-tui");
  cli.set_version_flag("-V,--version", std::string(qb::util::program_version()));
  app::Args args;
  cli.add_option("--auth-file", args.auth_file, "auth.json to use instead of the searched one")
      ->option_text("AUTH_FILE");
  cli.add_option("--base-url", args.base_url, "server base URL")->option_text("BASE_URL");
  cli.add_option("--token", args.token, "bearer token")->option_text("TOKEN");
  cli.add_flag("--once", args.once, "print one summary and exit");
  // The help and version exceptions derive from ParseError, so their handlers must come first.
  // Parsing precedes the runtime, so these exits don't start it.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion&) {
    std::cout << qb::util::program_version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    (void)cli.exit(e);
    return 2;
  }

  qb::rt::Runtime runtime;
  std::optional<std::string> failure;
  try {
    failure = runtime.block_on(main_task(std::move(args)));
  } catch (const std::exception& e) {
    // Turned into a failure text, so the runtime is still stopped before the message is printed.
    failure = std::string(e.what());
  }
  runtime.stop();
  if (failure) {
    std::cerr << "qb-tui: " << *failure << "\n";
    return 2;
  }
  return 0;
}

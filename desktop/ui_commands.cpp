/*
 * Turns a command name and a JSON argument value into the answer of one command body. Bodies for
 * the shell's own commands sit in the anonymous namespace, and table() joins their rows once with
 * those of four other areas. dispatch finds the row, checks the arguments and the controller, then
 * runs the body on a blocking thread or awaits it as a coroutine. Bodies report failure as a plain
 * string, which dispatch wraps as Kind::Failed; an unknown name, bad arguments and a missing
 * controller have kinds of their own, so a caller can tell them apart.
 */
#include "desktop/ui_commands.h"

#include <sys/utsname.h>

#include <fmt/format.h>
#include <algorithm>
#include <iterator>
#include <vector>

#include "core/agents/ui_listings.h"
#include "core/auth/auth.h"
#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/process/env/browser.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/version.h"
#include "desktop/app.h"
#include "desktop/apps/commands.h"
#include "desktop/onboarding/commands.h"
#include "desktop/onboarding/plugin_session.h"
#include "desktop/onboarding/settings_commands.h"
#include "desktop/profiles/commands.h"
#include "desktop/service_commands.h"
#include "desktop/startkit/commands.h"
#include "desktop/tray.h"
#include "desktop/tray_menu.h"

namespace qb::desktop::ui {

namespace asio = boost::asio;

namespace {

using K = ArgKind;
constexpr std::string_view kTarget = "quillbay_desktop";

// The shell's bodies are dispatched with the application as their host.
App& app_of(const Call& call) {
  // The cast is unchecked, so it holds only as long as the Call was built from an App, as dispatch
  // does.
  return static_cast<App&>(call.host);
}

// Text that does not parse becomes JSON null, so the listing and token commands answer null
// instead of an error.
json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Json(nullptr);
}

// Also the data folder, where the window's previews of launch commands find what the program
// installed there (the agents' protocol adapters under plugins/).
Answer get_app_info(const Call&) {
  json::Json info = json::object_with_room(4);
  info["version"] = std::string(util::program_version());
  info["os"] = "linux";
  info["arch"] = machine_arch();
  // A Linux path may hold bytes that are not UTF-8, while a JSON string must be UTF-8, hence the
  // lossy conversion.
  info["dataDir"] = text::to_utf8_lossy(config::data_dir().native());
  return info;
}

Answer list_agents(const Call&) {
  return parsed(agents::list_agents_json());
}
Answer list_tunnels(const Call&) {
  return parsed(agents::list_tunnels_json());
}
Answer list_plugin_registry(const Call&) {
  return parsed(agents::list_plugin_registry_json());
}
Answer get_auth_token(const Call&) {
  return parsed(auth::to_ui_json(auth::read_auth_file()));
}

// Without a stored agent token the answer is null; with one, the token stands under the key
// "token" beside the port, the same shape get_auth_token answers.
Answer get_local_agent_api_token(const Call&) {
  return parsed(auth::to_ui_json(auth::read_stored_agent_token()));
}

Answer rotate_local_agent_api_token(const Call& call) {
  // The pointer is used without a null check because this command's row sets needs_controller, so
  // dispatch refuses the call first when no controller is managed.
  auto controller = app_of(call).controller();
  auto rotated = controller->context()->rotate_agent_token();
  if (!rotated) return std::unexpected(rotated.error());
  return json::Json(std::move(*rotated));
}

std::string open_failure_text(const process::env::browser::OpenFailure& failure) {
  using Kind = process::env::browser::OpenFailure::Kind;
  switch (failure.kind) {
    case Kind::Start:
      return failure.start_error.message();
    case Kind::Exit:
      // An exit without a code means that a signal ended the opener; a code of 3 reads "exit code:
      // 3".
      return failure.exit_code ? process::env::browser::exit_status_text(*failure.exit_code)
                               : std::string("ended by a signal");
    case Kind::TimedOut:
      return "timed out";
  }
  return "failed";
}

asio::awaitable<Answer> open_external_url(Call call) {
  const std::string url = call.args.at("url").get<std::string>();
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    co_return std::unexpected("refused to open non-http URL: " + url);
  auto opened = co_await app_of(call).open_url(url);
  if (!opened)
    co_return std::unexpected("failed to open url: " + open_failure_text(opened.error()));
  co_return json::Json(nullptr);
}

Answer set_ui_locale(const Call& call) {
  const std::string text = call.args.at("locale").get<std::string>();
  // Spelling variants are accepted but the canonical form is stored: "  ZH_Hans  " ends up as
  // "zh-CN". An unsupported locale returns before settings.json is touched.
  const auto locale = tray::parse_ui_locale(text);
  if (!locale) return std::unexpected("unsupported locale: " + text);
  auto updated =
      config::update_settings_json([&](json::Json& doc) -> std::expected<void, std::string> {
        json::set_member(doc, "ui_locale", std::string(tray::ui_locale_setting(*locale)));
        return {};
      });
  if (!updated) return std::unexpected(updated.error());
  // The rebuild comes after the store, so an error from here means that the new locale is already
  // in settings.json.
  if (auto rebuilt = tray::rebuild_menu(app_of(call)); !rebuilt)
    return std::unexpected(rebuilt.error());
  return json::Json(nullptr);
}

asio::awaitable<Answer> restart_services(Call call) {
  // The local pointer keeps the controller alive across the await. A null one is passed on, and
  // the callee answers it with an error text.
  auto controller = app_of(call).controller();
  co_return co_await desktop::restart_services(controller.get());
}

// The onboarding's end: every plugin sign-in session closes, settings.json records "onboarded",
// the window and the tray hear "onboarding-complete", and the daemon comes up: a waiting daemon
// task is released through the gate (the flag goes false once), a running daemon restarts.
// The answer waits for the daemon's start, so that the page the window moves to next finds its
// routes served (a start while another runs ends with it).
asio::awaitable<Answer> finish_onboarding(Call call) {
  co_await onboarding::onboarding_sessions().close_all();
  // Returning here leaves the flag and the gate untouched, so a later call can still take the
  // release branch below.
  if (auto stored = co_await onboarding::mark_onboarded(); !stored)
    co_return std::unexpected(std::move(stored.error()));
  app_of(call).emit("onboarding-complete");
  // exchange(false) hands back the old value in one atomic step, so of several calls only one sees
  // true and signals the gate. A call that finds no flag, or finds it already false, restarts the
  // daemon instead.
  if (auto active = app_of(call).onboarding_active(); active && active->exchange(false)) {
    if (auto gate = app_of(call).onboarding_gate()) gate->signal();
    if (auto controller = app_of(call).controller()) {
      auto started = co_await controller->start();
      if (!started) co_return std::unexpected(std::move(started.error()));
    }
  } else if (auto restarted = co_await restart_daemon(app_of(call)); !restarted) {
    co_return std::unexpected(std::move(restarted.error()));
  }
  co_return json::Json(nullptr);
}

// The shell's own commands: the program's state, tokens and catalog listings, the UI locale,
// opening links, the services' restart and the onboarding's end.
std::vector<Command> shell_commands() {
  // Columns after the name: argument specs, run mode, immediate body, task body, needs_controller.
  // dispatch chooses the path by which body pointer is set and does not read the run mode.
  constexpr auto I = Runs::Immediate;
  constexpr auto T = Runs::Task;
  return {
      {"list_agents", {}, I, list_agents},
      {"get_app_info", {}, I, get_app_info},
      {"list_tunnels", {}, I, list_tunnels},
      {"set_ui_locale", {{"locale", K::String}}, I, set_ui_locale},
      {"get_auth_token", {}, I, get_auth_token},
      {"restart_services", {}, T, nullptr, restart_services},
      {"open_external_url", {{"url", K::String}}, I, nullptr, open_external_url},
      {"finish_onboarding", {}, T, nullptr, finish_onboarding},
      {"list_plugin_registry", {}, I, list_plugin_registry},
      {"get_local_agent_api_token", {}, I, get_local_agent_api_token},
      {"rotate_local_agent_api_token", {}, I, rotate_local_agent_api_token, nullptr, true},
  };
}

const std::vector<Command>& table() {
  // Built on the first call, with initialization that the language makes thread-safe, and not
  // changed afterwards. The span from commands() and the pointers from find_command therefore stay
  // valid for the rest of the run.
  static const std::vector<Command> all = [] {
    std::vector<Command> t = shell_commands();
    for (auto area : {profiles::window_commands, onboarding::window_commands,
                      startkit::window_commands, apps::window_commands}) {
      auto rows = area();
      t.insert(t.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return t;
  }();
  return all;
}

}  // namespace

std::span<const Command> commands() {
  return table();
}

// Answers the first row with exactly this name, or null. Names must be unique across the areas, or
// a later duplicate could not be reached.
const Command* find_command(std::string_view name) {
  const auto& all = table();
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
  return it == all.end() ? nullptr : &*it;
}

asio::awaitable<std::expected<json::Json, DispatchError>> dispatch(App& app, std::string_view name,
                                                                   json::Json args,
                                                                   std::uint16_t port) {
  using Kind = DispatchError::Kind;
  const Command* command = find_command(name);
  if (command == nullptr)
    co_return std::unexpected(
        DispatchError{Kind::UnknownCommand, fmt::format("command {} not found", name)});
  // Arguments are checked before the controller, so a call that fails both checks is answered as
  // InvalidArgs.
  if (auto checked = check_args(*command, args); !checked)
    co_return std::unexpected(DispatchError{Kind::InvalidArgs, checked.error()});
  if (command->needs_controller && !app.controller())
    co_return std::unexpected(DispatchError{
        Kind::MissingState,
        fmt::format("state not managed for command `{}`: the daemon controller", command->name)});
  // A row may be listed with neither body; its arguments are still checked before it is answered
  // as unavailable.
  if (command->immediate == nullptr && command->task == nullptr)
    co_return std::unexpected(DispatchError{
        Kind::Failed, fmt::format("command {} is not available in this build yet", command->name)});
  Answer answer;
  if (command->immediate != nullptr) {
    // app and args are captured by reference, which holds because this coroutine's frame stays
    // suspended, with args in it, until the blocking body has ended.
    auto run = [&app, &args, port, body = command->immediate] {
      return body(Call{app, args, port});
    };
    answer = co_await rt::spawn_blocking(std::move(run));
  } else {
    const Call call{app, args, port};
    answer = co_await command->task(call);
  }
  if (!answer) {
    // Only the command's name is logged; the error text goes to the caller alone.
    log::write(log::Level::Debug, kTarget, "UI command failed", {{"command", std::string(name)}});
    co_return std::unexpected(DispatchError{Kind::Failed, std::move(answer.error())});
  }
  co_return std::move(*answer);
}

std::string machine_arch() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace qb::desktop::ui

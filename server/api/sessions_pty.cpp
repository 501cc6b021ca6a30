/*
 * Turns a session request into a running pseudo-terminal session, and the text of a session id
 * into an id. create_pty_session checks the folder first, then takes one of three roads: resuming,
 * a generic session made directly by the manager, or a planned launch. Resuming and launching meet
 * in plan_and_start, which plans off the runtime thread and hands the plan to start_launch_in_pty.
 * Requests refused here carry status 400, the manager's failures become 500, and planning errors
 * keep their own status.
 */
#include "server/api/sessions_pty.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/resources/launch_shell.h"
#include "core/text/unicode.h"
#include "core/workspace/roots/roots.h"
#include "server/api/answers.h"

namespace qb::server::api::sessions {
namespace {

std::unexpected<ApiError> refuse(std::string text) {
  return std::unexpected(ApiError{400, std::move(text)});
}

}  // namespace

std::optional<pty::TermSize> session_size(const CreateSessionBody& body) {
  // Only presence is tested, so a zero is passed on as given. With cols 100 and no rows the result
  // is none.
  if (!body.cols || !body.rows) return std::nullopt;
  return pty::TermSize{*body.cols, *body.rows};
}

std::vector<std::string> launch_argv(const LauncherPlanResponse& plan) {
  // A backslash counts as a separator here too, so "C:\Program Files\qb-tui.exe" stays one
  // program, while "claude code" has no separator and goes on to be split into words.
  if (plan.command.find_first_of("/\\") == std::string::npos) {
    // A fixed POSIX shell: the quoting of the words is POSIX quoting, which other shells
    // (fish) read differently.
    return resources::posix_launch_argv(plan.command, plan.args, "/bin/sh");
  }
  std::vector<std::string> argv{plan.command};
  // Each argument stays one element, so "$(x)" or "s 1" reaches the program as written.
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  return argv;
}

boost::asio::awaitable<std::expected<launch_plan::AgentLaunchPlan, ApiError>> plan_off_thread(
    launch_plan::AgentLaunchRequest request, launch_plan::SettingsFiles files) {
  // The closure owns its request, so the work on the other thread refers to nothing in this
  // coroutine's frame.
  auto plan = [request = std::move(request), files] {
    return launch_plan::plan_agent_launch(request, files);
  };
  auto planning = run_blocking(std::move(plan));
  co_return co_await std::move(planning);
}

boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> start_launch_in_pty(
    const pty::PtyManager& manager, LauncherPlanResponse plan,
    std::optional<std::string> project_path, std::optional<std::string> theme,
    std::optional<pty::TermSize> size) {
  // An id that names no tool and one that names the generic tool end the same way, as none,
  // because a launch needs a terminal tool that belongs to an agent.
  const auto tool = [&]() -> std::optional<pty::PtyTool> {
    auto t = pty::tool_from_serialized(plan.agent_id);
    if (!t || *t == pty::PtyTool::Generic) return std::nullopt;
    return t;
  }();
  if (!tool) {
    co_return refuse(fmt::format("agent '{}' cannot be launched in a PTY", plan.agent_id));
  }
  pty::PtyManager::CommandSession request;
  request.tool = *tool;
  // The PowerShell form is what the Windows terminal runs; here the argument vector runs.
  auto line =
      resources::shell_command_line(resources::ShellKind::PowerShell, plan.command, plan.args);
  // This text is not what runs, yet a command that cannot be written as a line refuses the launch
  // with 400 before the manager is asked for a session.
  if (!line) co_return refuse(std::move(line.error()));
  request.command = std::move(*line);
  request.argv = launch_argv(plan);
  for (auto& entry : plan.env) request.extra_env.emplace_back(entry.key, entry.value);
  request.profile_id = plan.profile_id;
  request.profile_label = plan.display.title;
  request.launch_target = plan.launch_target;
  // The folder from the request wins. The plan's own folder serves only when the request named
  // none.
  request.cwd = project_path ? std::move(project_path) : std::optional<std::string>(plan.cwd);
  request.theme = std::move(theme);
  request.size = size;
  auto creating = manager.create_command_session(std::move(request));
  auto created = co_await std::move(creating);
  // The request has passed the checks above by now, so a failure to create the session is reported
  // as the server's, with 500.
  if (!created) co_return std::unexpected(ApiError{500, created.error().message()});
  co_return std::move(*created);
}

namespace {

// Plans a launch for a terminal (writing a profile's settings files) and starts it.
boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> plan_and_start(
    const pty::PtyManager& manager, launch_plan::AgentLaunchRequest request,
    std::optional<std::string> project_path, std::optional<std::string> theme,
    std::optional<pty::TermSize> size) {
  auto planning = plan_off_thread(std::move(request), launch_plan::SettingsFiles::Write);
  auto planned = co_await std::move(planning);
  // The planner's error goes through with its status, such as 404 for a profile that does not
  // exist.
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  auto starting = start_launch_in_pty(manager, std::move(planned->plan), std::move(project_path),
                                      std::move(theme), size);
  co_return co_await std::move(starting);
}

}  // namespace

boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> resume_launch_in_pty(
    const pty::PtyManager& manager, CreateSessionBody body, std::optional<pty::TermSize> size) {
  // This check comes first, so its text wins when a body breaks several resume rules at once.
  if (body.tmux_session) co_return refuse("resume sessions cannot attach tmux");
  // create_pty_session calls this only with an id present; the check covers callers that come here
  // directly.
  if (!body.resume_session_id) co_return refuse("resume_session_id is required");
  launch_plan::AgentLaunchRequest request;
  request.resume_session_id = body.resume_session_id;
  request.terminal = std::string(kWebPtyTerminal);
  // The profile and its target count only as a pair. Both select the profile road, one alone is
  // refused, and neither leaves the tool to name the agent. The pair is judged before the tool, so
  // a lone profile_id with a tool gets the message about the pair.
  if (body.profile_id && body.launch_target) {
    if (body.tool) co_return refuse("profile resume sessions cannot also specify tool");
    request.profile_id = body.profile_id;
    request.launch_target = body.launch_target;
  } else if (body.profile_id || body.launch_target) {
    co_return refuse("profile_id and launch_target must be provided together");
  } else {
    if (!body.tool) co_return refuse("missing tool for direct resume session");
    // The generic tool has no agent id and stops here. An agent that has one but cannot resume,
    // such as kiro, is refused later by the planner.
    const auto agent = pty::tool_agent_id(*body.tool);
    if (!agent) co_return refuse("resume sessions require a coding-agent tool");
    request.agent = std::string(*agent);
  }
  auto launching = plan_and_start(manager, std::move(request), std::move(body.project_path),
                                  std::move(body.theme), size);
  co_return co_await std::move(launching);
}

boost::asio::awaitable<std::expected<pty::PtySessionSummary, ApiError>> create_pty_session(
    const pty::PtyManager& manager, CreateSessionBody body) {
  // This runs ahead of all other rules, so a bad folder is reported even when the profile is
  // unknown as well. Looking at the disk can block, hence the blocking pool; the closure takes a
  // copy of the path because the body is still needed afterwards.
  if (body.project_path) {
    // A terminal starts in a folder as a workspace is one: absolute and there.
    auto checking = run_blocking([path = *body.project_path]() -> std::expected<void, ApiError> {
      auto folder = workspace::roots::existing_folder(std::filesystem::path(path));
      if (folder) return {};
      return std::unexpected(ApiError{
          400, "project_path: " +
                   workspace::roots::refusal_text(folder.error(), text::to_utf8_lossy(path))});
    });
    if (auto checked = co_await std::move(checking); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  const auto size = session_size(body);
  // Presence decides, not content: an empty id still takes the resume road, while null counts as
  // absent.
  if (body.resume_session_id) {
    auto resuming = resume_launch_in_pty(manager, std::move(body), size);
    co_return co_await std::move(resuming);
  }
  launch_plan::AgentLaunchRequest request;
  request.terminal = std::string(kWebPtyTerminal);
  if (body.profile_id) {
    if (!body.launch_target)
      co_return refuse("profile_id and launch_target must be provided together");
    // The tool is judged before tmux, so a profile body carrying both gets the text about the
    // tool.
    if (body.tool) co_return refuse("profile sessions cannot also specify tool");
    if (body.tmux_session) co_return refuse("profile sessions cannot attach tmux");
    request.profile_id = body.profile_id;
    request.launch_target = body.launch_target;
  } else {
    if (body.launch_target)
      co_return refuse("profile_id and launch_target must be provided together");
    if (!body.tool) co_return refuse("missing tool for direct session");
    // A tmux name is handed on only by the generic road below. A planned launch has nowhere to
    // carry it, so it is refused rather than dropped.
    if (body.tmux_session && *body.tool != pty::PtyTool::Generic) {
      co_return refuse("tmux sessions must use the generic tool");
    }
    // A generic session has no agent to plan for, so it goes straight to the manager.
    if (*body.tool == pty::PtyTool::Generic) {
      auto creating =
          manager.create_session(pty::PtyTool::Generic, std::move(body.project_path),
                                 std::move(body.tmux_session), std::move(body.theme), size);
      auto created = co_await std::move(creating);
      if (!created) co_return std::unexpected(ApiError{500, created.error().message()});
      co_return std::move(*created);
    }
    request.agent = std::string(pty::tool_serialized(*body.tool));
  }
  auto launching = plan_and_start(manager, std::move(request), std::move(body.project_path),
                                  std::move(body.theme), size);
  co_return co_await std::move(launching);
}

std::optional<pty::SessionId> parse_session_id(std::string_view text) {
  // The branches exclude each other, so the forms cannot be combined: "urn:uuid:{...}" keeps its
  // braces, is 38 characters long after the prefix is cut, and fails the length check below. The
  // prefix must be in lower case.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 32) {
    // The hyphens are added by the loop below, so text of this length that already has some is not
    // the plain form.
    if (text.find('-') != std::string_view::npos) return std::nullopt;
    std::string hyphenated;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens go in before digits 8, 12, 16 and 20, counted from zero.
      // "0b1c2d3e4f504a6b8c7d8e9fa0b1c2d3" becomes "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3", 32
      // digits and 4 hyphens.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      hyphenated += text[i];
    }
    return pty::SessionId::parse(hyphenated);
  }
  if (text.size() != 36) return std::nullopt;
  return pty::SessionId::parse(text);
}

json::Json session_info(const pty::PtySessionSummary& summary) {
  SessionCreatedResponse out;
  out.session_id = summary.session_id;
  out.tool = std::string(pty::tool_serialized(summary.tool));
  out.created_at = summary.created_at;
  out.project_path = summary.project_path;
  out.profile_id = summary.profile_id;
  out.profile_label = summary.profile_label;
  out.launch_target = summary.launch_target;
  // Optional values that are absent are written as null, so a client finds the same keys in each
  // answer.
  return json::to_json(out);
}

}  // namespace qb::server::api::sessions

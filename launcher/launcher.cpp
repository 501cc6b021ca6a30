/*
 * Runs the launcher from the command line to its exit code. main parses the arguments, turns
 * logging off, migrates the configuration and passes the arguments to run, which loads one profile
 * and hands it to run_launch or run_dry_run. Both build the same plan, but a real launch also
 * installs the project integrations, adds the MCP token to the environment and opens the terminal.
 * Errors travel up as ChainError values, each layer adding context, until fail prints them to
 * stderr. The lease on the project files must live until the terminal is open, and is detached
 * after that.
 */
#include "launcher/launcher.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <spdlog/sinks/null_sink.h>

#include "core/agents/integrations.h"
#include "core/agents/project_files.h"
#include "core/log/setup.h"
#include "core/migration/migrate.h"
#include "core/platform/error.h"
#include "launcher/platform_launch.h"

namespace qb::launcher {

using errors::ChainError;

std::expected<agents::project_files::Lease, ChainError> prepare_project_integrations(
    std::string_view agent, const std::filesystem::path& workspace) {
  std::string mapped(agent);
  // The match is exact: any other agent name, including one in different case, is passed on
  // unchanged.
  if (agent == "codex-desktop") mapped = "codex";
  if (agent == "claude-desktop") mapped = "claude";
  // The callback can hand back no more than a string, so the error with its context is kept here
  // on the side and preferred when open_session fails.
  std::optional<ChainError> failed;
  auto lease = agents::project_files::open_session(
      mapped, workspace, [&]() -> std::expected<void, std::string> {
        if (auto skills = agents::ensure_project_skills(mapped, workspace); !skills) {
          // The text is copied into the chain first, because the next line moves it out of
          // `skills`.
          failed = ChainError(skills.error()).with_context("sync project skills for " + mapped);
          return std::unexpected(std::move(skills.error()));
        }
        if (auto mcp = agents::ensure_project_mcp_config(mapped, workspace); !mcp) {
          failed = ChainError(mcp.error()).with_context("install project MCP for " + mapped);
          return std::unexpected(std::move(mcp.error()));
        }
        return {};
      });
  // `failed` is empty when open_session failed for a reason outside the callback; its own error is
  // then reported without added context.
  if (!lease) return std::unexpected(failed ? std::move(*failed) : ChainError(lease.error()));
  return std::move(*lease);
}

std::expected<LaunchResult, ChainError> run_launch(LaunchProfile profile) {
  auto plan = plan::build_plan(std::move(profile));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Planning comes first, so a bad workspace, terminal or command is refused before anything is
  // installed in the project.
  auto project = prepare_project_integrations(plan->agent, plan->workspace);
  if (!project) return std::unexpected(std::move(project.error()));
  // The agent's MCP entry reads the token from its environment.
  if (auto token = agents::mcp_token_env()) plan->env[token->first] = std::move(token->second);
  auto script = platform::launch(*plan);
  if (!script) return std::unexpected(std::move(script.error()));
  // The agent runs on in its terminal; a failed launch gave the folder back above.
  project->detach();
  // The view is taken after the token was added, so it lists that variable too; output_view hides
  // the value when the name matches one of the words in mask_env.
  return LaunchResult{LaunchStatus::Launched, plan::output_view(*plan), std::move(*script)};
}

// Goes through the same build_plan as a real launch, so it reports the same planning errors. The
// MCP token isn't added here, and the missing script path tells the printers to leave that line
// out.
std::expected<LaunchResult, ChainError> run_dry_run(LaunchProfile profile) {
  auto plan = plan::build_plan(std::move(profile));
  if (!plan) return std::unexpected(std::move(plan.error()));
  return LaunchResult{LaunchStatus::DryRun, plan::output_view(*plan), std::nullopt};
}

std::string error_report(const ChainError& error) {
  const auto& chain = error.chain();
  std::string out = "qb-launch: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (chain.size() > 2) {
        // The front message is already printed, so causes start at index 1 and are numbered from
        // 0. A chain of three prints chain[1] as "0:" and chain[2] as "1:"; a chain of two prints
        // its one cause without a number.
        out += fmt::format("    {}: {}\n", i - 1, chain[i]);
      } else {
        out += fmt::format("    {}\n", chain[i]);
      }
    }
  }
  return out;
}

namespace {

// The optionals tell an option that was not given from one given with an empty value.
struct CliArgs {
  std::optional<std::string> profile;
  std::optional<std::string> profile_path;
  std::optional<std::string> agent;
  bool dry_run = false;
  bool json = false;
};

std::expected<std::string, ChainError> run(const CliArgs& args) {
  std::expected<LaunchProfile, ChainError> profile;
  if (!args.profile && !args.profile_path) {
    return std::unexpected(
        ChainError("launch profile is required; pass --profile <name> or --profile-path <path>"));
  }
  if (args.profile && args.profile_path) {
    return std::unexpected(ChainError("use either --profile or --profile-path, not both"));
  }
  // Exactly one of the two is set from here on. The agent option is used for a named profile; a
  // profile file states its own agent.
  profile = args.profile_path ? launch_profile::load_path(*args.profile_path)
                              : launch_profile::load_named(*args.profile, args.agent);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto result = args.dry_run ? run_dry_run(std::move(*profile)) : run_launch(std::move(*profile));
  if (!result) return std::unexpected(std::move(result.error()));
  if (args.json) return plan::result_json(*result);
  return plan::result_text(*result);
}

// Returns 2, the same code main uses for usage errors, so callers see one failure code.
int fail(const ChainError& error) {
  const std::string report = error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CliArgs args;
  CLI::App app("Launch local coding agents through the @qb/launcher native boundary", "qb-launch");
  app.add_option("--profile", args.profile, "Name of a stored model profile")
      ->option_text("PROFILE");
  app.add_option("--profile-path", args.profile_path, "Path of a launch profile JSON file")
      ->option_text("PROFILE_PATH");
  app.add_option("--agent", args.agent, "With --profile: the agent to launch with it")
      ->option_text("AGENT");
  app.add_flag("--dry-run", args.dry_run, "Build and print the plan without launching");
  app.add_flag("--json", args.json, "Print the result as JSON");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a help request as a ParseError with exit code 0. app.exit prints the help or
    // the usage error in both cases, and its various error codes are then replaced by 2.
    return e.get_exit_code() == 0 ? app.exit(e) : (app.exit(e), 2);
  }

  // The launcher keeps no log: the diagnostic lines of the services it uses are discarded.
  log::install(log::filter_from("off"), {std::make_shared<spdlog::sinks::null_sink_mt>()});

  // The command line is read first, so a help request or a usage error never touches the data
  // folder; every launch then runs the configuration migration before anything else.
  if (auto migrated = migration::run_configuration_migration(); !migrated) {
    ChainError error(migrated.error().context);
    if (migrated.error().cause) {
      // With a system cause, the chain is rebuilt so that the I/O error sits below the context;
      // without one, the context stands alone as the message.
      error = qb::platform::io_error(migrated.error().cause).with_context(migrated.error().context);
    }
    return fail(error);
  }

  auto output = run(args);
  if (!output) return fail(output.error());
  // Reached on success alone, so stdout holds a complete result or nothing, and a script can parse
  // it without filtering out errors.
  std::fwrite(output->data(), 1, output->size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace qb::launcher

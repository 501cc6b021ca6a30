#pragma once

// Runs one detect or install script of a startkit item and reads the JSON line it prints. On
// Linux the script's text (from the startkit resource folder, else the copy compiled into the
// program) runs in "sh -c" with the script's path as $0, standard input from /dev/null, the
// manifest's time limit and the install run's cancel flag; the child gets only the shared child
// environment and the STARTKIT_ variables.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/chain.h"
#include "core/process/env/env.h"
#include "core/startkit/manifest.h"
#include "core/startkit/reports.h"

namespace qb::desktop::startkit {

using qb::startkit::Manifest;
using qb::startkit::ScriptOutput;
using qb::startkit::ScriptPaths;
using qb::startkit::StartkitChoices;
using qb::startkit::StartkitItem;

// The command line of a script on a platform: "powershell.exe -NoProfile -ExecutionPolicy Bypass
// -File <path> <args...>" on Windows, "sh <path> <args...>" elsewhere.
std::vector<std::string> script_command_line(std::string_view platform,
                                             const std::filesystem::path& script,
                                             const std::vector<std::string>& args);

// Adds the STARTKIT_ variables for the item and choices to `env` (creating the startkit cache
// folder and an item's plugin bin folder on the way; failures to create them are ignored). Fails
// with "startkit source '<source>' not found".
std::expected<void, std::string> apply_script_env(process::env::EnvMap& env,
                                                  const Manifest& manifest,
                                                  const ScriptPaths& paths,
                                                  const StartkitItem& item,
                                                  const StartkitChoices& choices);

struct ScriptRun {
  std::string platform;
  std::string script;  // relative to the startkit resource folder
  std::vector<std::string> args;
  const std::atomic<bool>* cancel = nullptr;  // install runs only
};

// Runs the script. Errors (outermost message first): "script not found: <path>"; "startkit
// source '<id>' not found"; "running startkit script" over "spawning startkit script", "cancelled"
// or "startkit script timed out"; "parsing script JSON: <line>: ..."; "script did not emit JSON"
// (with ": " and the redacted standard error when that is not blank). Only the Linux form runs
// here: another platform's script gives "running startkit script" over "no script host for
// <platform>".
boost::asio::awaitable<std::expected<ScriptOutput, errors::ChainError>> run_script(
    ScriptRun run, const Manifest& manifest, const ScriptPaths& paths, const StartkitItem& item,
    const StartkitChoices& choices);

}  // namespace qb::desktop::startkit

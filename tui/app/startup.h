#pragma once

// The start of qb_tui: its environment, the launch context that the desktop program passes, the
// connection built from the options and the environment, and the one-shot summary.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tui/client/api.h"
#include "tui/client/transport.h"

namespace qb::tui::app {

// The command line after parsing.
struct Args {
  std::optional<std::string> auth_file{};
  std::optional<std::string> base_url{};
  std::optional<std::string> token{};
  bool once = false;
};

// A QUILLBAY_* value: trimmed of white space; unset, not valid UTF-8 or blank counts as absent.
std::optional<std::string> env_value(const char* raw);

// Looks up one environment variable; the process environment by default, a table in tests.
using EnvLookup = const char* (*)(const char* name);

struct EnvConfig {
  std::optional<std::string> base_url{};
  std::optional<std::string> token{};
  std::optional<std::string> auth_file{};
  std::optional<std::string> data_dir{};
  std::optional<std::string> home{};

  static EnvConfig from_env(EnvLookup lookup);
};

struct LaunchContext {
  std::optional<std::string> launch_target{};
  std::optional<std::string> profile_id{};
  std::optional<std::string> workspace{};
  std::optional<std::string> session_id{};

  // Present only when QUILLBAY_LAUNCH_TARGET has a value; "direct" as the profile means none.
  static LaunchContext from_env(EnvLookup lookup);
};

// The connection of this start (the options win over the environment).
std::expected<std::shared_ptr<client::ConnectionState>, client::TransportError>
resolve_start_connection(const Args& args, const EnvConfig& env);

// The --once summary: "endpoint: ...", "service: ... mode=... port=...", then the list counts.
std::string once_summary(const client::ConnectionSnapshot& connection,
                         const client::RuntimeSnapshot& snapshot);

}  // namespace qb::tui::app

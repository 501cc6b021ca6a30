#pragma once

// The UI command table: every command the window calls by name with one JSON object of named
// arguments (desktop/commands: the record of one), assembled from the shell's own commands
// (defined here) and those of each area. Dispatch compares the name exactly; an unknown name, a
// missing argument or one of the wrong shape is refused before any body runs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/kind_error.h"
#include "core/json/json.h"
#include "desktop/commands/command.h"

namespace qb::desktop {
class App;
}

namespace qb::desktop::ui {

using commands::Answer;
using commands::ArgKind;
using commands::ArgSpec;
using commands::Call;
using commands::check_args;
using commands::Command;
using commands::Runs;

// The table: the shell's own commands, then each area's, in a fixed order.
std::span<const Command> commands();
const Command* find_command(std::string_view name);

// Why a call was not answered with a value.
enum class DispatchFailure { UnknownCommand, InvalidArgs, MissingState, Failed };
using DispatchError = errors::KindError<DispatchFailure>;
static_assert(errors::Error<DispatchError>);

// Runs the command `name` with `args` and answers its JSON value or why not.
boost::asio::awaitable<std::expected<json::Json, DispatchError>> dispatch(App& app,
                                                                          std::string_view name,
                                                                          json::Json args,
                                                                          std::uint16_t port);

// The machine name the running system reports (uname), e.g. "x86_64".
std::string machine_arch();

}  // namespace qb::desktop::ui

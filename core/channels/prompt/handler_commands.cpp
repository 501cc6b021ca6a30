#include "core/channels/prompt/handler_commands.h"

namespace qb::channels::prompt::handler {

// Placeholders until the commands land.
std::optional<ChannelCommand> parse_command(std::string_view) {
  return std::nullopt;
}

bool is_cancel_command(std::string_view text) {
  return text == "/stop" || text == "/cancel";
}

boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> handle_command(
    ChannelCommand, std::shared_ptr<workspace::manager::WorkspaceManager>, PluginHost,
    RouteTarget) {
  co_return std::unexpected(acp::AcpError::internal("channel commands are not available"));
}

}  // namespace qb::channels::prompt::handler

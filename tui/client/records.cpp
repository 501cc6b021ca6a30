/*
 * Converts channel wire records to the dashboard's form and writes chat commands as compact JSON.
 */
#include "tui/client/records.h"

#include <utility>

namespace qb::tui::client {

ChannelRuntime to_channel_runtime(ChannelRuntimeWire wire) {
  ChannelRuntime out;
  // The kind is copied here, not moved, because the next line still needs it.
  out.instance_id = wire.instance_id ? std::move(*wire.instance_id) : wire.kind;
  out.kind = std::move(wire.kind);
  out.version = std::move(wire.version);
  out.plugin_dir = std::move(wire.plugin_dir);
  out.status = wire.status;
  out.reason = std::move(wire.reason);
  return out;
}

std::string to_json_text(const ChatCommand& command) {
  return json::write_record_compact(command);
}

}  // namespace qb::tui::client

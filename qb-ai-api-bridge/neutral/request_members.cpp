/*
 * Sorts one body member by key into the neutral request; the result tells whether its value had an
 * accepted form.
 */
#include "qb-ai-api-bridge/neutral/request_members.h"

namespace qb::api_bridge::neutral::request_members {

bool read_common(wire::plain::Ctx& ctx, std::string_view key, const Json& value,
                 const Json*& tool_choice, BridgeRequest& out) {
  if (key == "model") return wire::plain::read(ctx, value, out.model);
  if (key == "tools") return value.is_array();
  if (key == "tool_choice") {
    // Points into the caller's value, which must outlive the pointer.
    tool_choice = value.is_null() ? nullptr : &value;
    return true;
  }
  if (key == "stream") {
    // Absent and null are false.
    out.stream = value.is_boolean() && value.get<bool>();
    // The string "true" leaves stream false and is reported as not read.
    return value.is_boolean() || value.is_null();
  }
  if (key == "temperature") return wire::plain::read(ctx, value, out.temperature);
  if (key == "top_p") return wire::plain::read(ctx, value, out.top_p);
  return true;
}

}  // namespace qb::api_bridge::neutral::request_members

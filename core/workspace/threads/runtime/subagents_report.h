#pragma once
// What a subagent is told about its completion report: the report object it is to emit, and the
// prompt that asks once more when its final response was not accepted as a report.

#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::workspace::threads::runtime::subagents {

// An example "completed" report of `agent`, members in their fixed order.
json::Json report_shape(const ThreadAgent& agent);

// The re-ask prompt: why the last response was refused (`reason`, trimmed), and the report shape
// of `agent` written as indented JSON inside the protocol tags.
std::string report_retry_prompt(const ThreadAgent& agent, std::string_view reason);

}  // namespace qb::workspace::threads::runtime::subagents

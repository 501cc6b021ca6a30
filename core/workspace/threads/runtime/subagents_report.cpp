/*
 * Builds the sample report and the prompt that asks for a report again. The retry prompt embeds
 * the same sample as the first task prompt, so a subagent is held to one shape in both rounds.
 */
#include "core/workspace/threads/runtime/subagents_report.h"

#include "core/text/unicode.h"

namespace qb::workspace::threads::runtime::subagents {

json::Json report_shape(const ThreadAgent& agent) {
  json::Json shape = json::Json::object();
  shape["protocol"] = "qb-agent-protocol";
  shape["kind"] = "report";
  shape["turn_id"] = agent.turn_id;
  shape["from_agent_id"] = agent.id.as_str();
  // A fixed sample value: the agent's current status is not read, so an agent in error is shown
  // "completed" too.
  shape["status"] = "completed";
  shape["summary"] = "One or two sentences describing the outcome.";
  shape["files_changed"] = json::Json::array({"relative/path.rs"});
  shape["tests"] = json::Json::array({"cargo test --manifest-path path/Cargo.toml"});
  shape["notes"] = json::Json::array({"Important caveats, blockers, or follow-up needed."});
  return shape;
}

std::string report_retry_prompt(const ThreadAgent& agent, std::string_view reason) {
  std::string prompt =
      "Your previous response could not be accepted as a Quillbay subagent report.\nReason: ";
  // A reason of white space alone trims to nothing and leaves "Reason: " with an empty rest; the
  // lines around it stay the same.
  prompt += text::trim_unicode_whitespace(reason);
  prompt +=
      "\n\nDo not continue task work. Emit exactly one final `qb-agent-protocol` report envelope "
      "now. Do not put any prose before or after the envelope.\nThe JSON inside the final report "
      "must match this report shape:\n<qb-agent-protocol>\n";
  prompt += json::to_pretty(report_shape(agent));
  prompt += "\n</qb-agent-protocol>";
  return prompt;
}

}  // namespace qb::workspace::threads::runtime::subagents

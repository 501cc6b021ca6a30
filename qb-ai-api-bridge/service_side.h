#pragma once

// The capabilities the bridge runs itself for a conversation: input resolvers that replace image
// or file attachments by text for a model without such input, and host tools whose definitions
// the bridge offers to the model and whose calls it answers itself. A registration holds them for
// one bridged request; the operations here resolve attachments, add the tool definitions, and
// run the host tool calls of an answer. The capabilities themselves live outside the library
// behind the two interfaces; their calls complete before they return.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb-ai-api-bridge/collect/collect.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge {

// The attachment kind an input resolver serves.
enum class InputKind : std::uint8_t { Image, File };
// "Image" or "File".
std::string_view input_kind_text(InputKind kind);

// What a resolver receives for one attachment block.
struct ServiceSideInput {
  std::string context;  // the texts of the text blocks of the same content list, one per line
  std::optional<std::string> media_type;
  std::optional<std::string> filename;  // never for an image
  std::optional<std::string> url;
  std::optional<std::string> data;
  neutral::Extensions extensions;
  InputKind kind = InputKind::Image;
  bool operator==(const ServiceSideInput&) const = default;
};

struct HostToolCall {
  std::string id;
  std::string name;
  json::Json arguments;
  bool operator==(const HostToolCall&) const = default;
};

struct HostToolOutput {
  std::vector<neutral::ContentBlock> content;
  bool is_error = false;
};

// A tool the bridge runs itself.
class ServiceSideTool {
 public:
  virtual ~ServiceSideTool() = default;
  // The definition offered to the model.
  virtual neutral::BridgeTool definition() const = 0;
  virtual std::expected<HostToolOutput, neutral::ServiceSideError> call(HostToolCall call) = 0;
};

// An input resolver: turns one attachment into a replacement text.
class ServiceSideHandler {
 public:
  virtual ~ServiceSideHandler() = default;
  // The resolver's id, the capability named in its errors.
  virtual std::string name() const = 0;
  virtual InputKind input_kind() const = 0;
  virtual std::expected<std::string, neutral::ServiceSideError> call(ServiceSideInput input) = 0;
};

// The outcome of running the tool calls of one answer.
struct HostToolRound {
  std::vector<neutral::BridgeMessage> items;  // one tool result per call run, in call order
  std::vector<HostToolCall> unhandled;        // calls naming no registered tool, in order

  // Appends the results to the request's messages; the unhandled calls are dropped.
  void apply(neutral::BridgeRequest& request) &&;
};

struct InputResolutionCounts {
  std::uint64_t images = 0;
  std::uint64_t files = 0;
  bool operator==(const InputResolutionCounts&) const = default;
};

class ServiceSideRegistration {
 public:
  struct RegisteredTool {
    neutral::BridgeTool definition;  // as the tool gave it
    std::shared_ptr<ServiceSideTool> tool;
  };

  // Registers under the definition's trimmed name; fails for a blank or taken name.
  std::expected<void, neutral::ServiceSideError> register_tool(
      std::shared_ptr<ServiceSideTool> tool);
  // Registers for the resolver's kind; fails for a blank id or a kind already served.
  std::expected<void, neutral::ServiceSideError> register_input_resolver(
      std::shared_ptr<ServiceSideHandler> resolver);

  // Replaces each attachment of a kind with a resolver by the resolver's text, in order: the
  // system blocks, then the content of each message and tool result (nested tool results
  // included). The first error stops the work; replacements made before it stay.
  std::expected<InputResolutionCounts, neutral::ServiceSideError> resolve_inputs(
      neutral::BridgeRequest& request) const;
  // Appends the definitions whose names the request's tools lack, in name order; returns how
  // many.
  std::uint64_t inject_tools(neutral::BridgeRequest& request) const;
  // Runs the answer's calls of registered tools one at a time, in order; the first error
  // discards the round.
  std::expected<HostToolRound, neutral::ServiceSideError> run_tool_calls(
      collect::BridgeResponse response) const;

  const std::map<InputKind, std::shared_ptr<ServiceSideHandler>>& resolvers() const {
    return resolvers_;
  }
  const std::map<std::string, RegisteredTool, std::less<>>& tools() const { return tools_; }

 private:
  std::map<InputKind, std::shared_ptr<ServiceSideHandler>> resolvers_;
  std::map<std::string, RegisteredTool, std::less<>> tools_;
};

namespace service_side {

// Whether the request's system blocks, or the content of a message or tool result, hold an
// attachment of the kind (inside tool result blocks too, to any depth).
bool request_has_input(const neutral::BridgeRequest& request, InputKind kind);

// The tool calls of an answer in order of first appearance, one per id: tool call items, and
// tool call blocks of messages and tool results (nested tool results included).
std::vector<HostToolCall> collect_tool_calls(const collect::BridgeResponse& response);

}  // namespace service_side

}  // namespace qb::api_bridge

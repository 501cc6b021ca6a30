/*
 * Lets the host act on requests and answers: input resolvers turn image and file blocks into text,
 * and host tools are offered to the model and run when it calls them. Registration fills two maps,
 * tools by trimmed name and one resolver per input kind, which the later steps only read. For a
 * request, resolve_inputs and inject_tools edit it in place; for an answer, run_tool_calls gathers
 * the calls and returns a round whose results apply appends to the request.
 */
#include "qb-ai-api-bridge/service_side.h"

#include <algorithm>
#include <set>

#include "core/text/unicode.h"

namespace qb::api_bridge {

namespace {

using collect::BridgeResponse;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::FileBlock;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::ServiceSideError;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolCallItem;
using neutral::ToolResultBlock;
using neutral::ToolResultItem;

std::string trimmed(std::string_view text) {
  return std::string(text::trim_unicode_whitespace(text));
}

// A tool result is searched through its content at any depth, so an image inside a result counts
// as image input.
bool block_has_input(const ContentBlock& block, InputKind kind) {
  if (std::holds_alternative<ImageBlock>(block)) return kind == InputKind::Image;
  if (std::holds_alternative<FileBlock>(block)) return kind == InputKind::File;
  if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
    return std::any_of(result->content.begin(), result->content.end(),
                       [&](const ContentBlock& inner) { return block_has_input(inner, kind); });
  }
  return false;
}

bool blocks_have_input(const std::vector<ContentBlock>& blocks, InputKind kind) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const ContentBlock& block) { return block_has_input(block, kind); });
}

// The texts of the list's own text blocks, one per line.
std::string context_of(const std::vector<ContentBlock>& blocks) {
  std::string context;
  // A flag rather than a test for an empty context, so an empty first text still gets its line: ""
  // and "b" give "\nb".
  bool first = true;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<TextBlock>(&block);
    if (text == nullptr) continue;
    if (!first) context += '\n';
    context += text->text;
    first = false;
  }
  return context;
}

// Copies the block's fields instead of moving them, because the block must stay whole when no
// resolver is found for its kind. An image has no file name; any block but an image or a file
// gives nothing.
std::optional<ServiceSideInput> input_of(const ContentBlock& block, const std::string& context) {
  if (const auto* image = std::get_if<ImageBlock>(&block)) {
    return ServiceSideInput{context,     image->media_type, std::nullopt,    image->url,
                            image->data, image->extensions, InputKind::Image};
  }
  if (const auto* file = std::get_if<FileBlock>(&block)) {
    return ServiceSideInput{context,    file->media_type, file->filename, file->url,
                            file->data, file->extensions, InputKind::File};
  }
  return std::nullopt;
}

// Replaces blocks in place and stops at the first error, leaving the blocks already replaced as
// text.
std::expected<void, ServiceSideError> resolve_blocks(
    const std::map<InputKind, std::shared_ptr<ServiceSideHandler>>& resolvers,
    std::vector<ContentBlock>& blocks, InputResolutionCounts& counts) {
  // Taken before anything is replaced, so the text made from one image does not show up in the
  // context of the next.
  const std::string context = context_of(blocks);
  for (auto& block : blocks) {
    if (auto* result = std::get_if<ToolResultBlock>(&block)) {
      // A tool result stays as a block and only its content is resolved, with the result's own
      // texts as context.
      if (auto nested = resolve_blocks(resolvers, result->content, counts); !nested) {
        return nested;
      }
      continue;
    }
    auto input = input_of(block, context);
    if (!input) continue;
    // Saved now because the input is moved into the call, and the count below still needs the
    // kind.
    const InputKind kind = input->kind;
    auto resolver = resolvers.find(kind);
    // Without a resolver for the kind the block stays as it is, which is no error.
    if (resolver == resolvers.end()) continue;
    auto replacement = resolver->second->call(std::move(*input));
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    // A replacement of nothing but whitespace fails the whole resolution, so an input never
    // silently turns into blank text.
    if (text::trim_unicode_whitespace(*replacement).empty()) {
      return std::unexpected(ServiceSideError::failed(
          resolver->second->name(), "input resolver returned empty replacement text"));
    }
    block = TextBlock{std::move(*replacement)};
    ++(kind == InputKind::Image ? counts.images : counts.files);
  }
  return {};
}

// The calls of an answer, the first one of each id.
struct CallCollector {
  std::vector<HostToolCall> calls;
  std::set<std::string, std::less<>> seen;

  // Later calls with an id already seen are dropped, even if their name or arguments differ.
  void add(const ToolCallBlock& call) {
    if (seen.insert(call.id).second) calls.push_back({call.id, call.name, call.arguments});
  }
  void add_blocks(const std::vector<ContentBlock>& blocks) {
    for (const auto& block : blocks) {
      if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
        add(*call);
      } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        // The nested walk shares the set of seen ids, so a call repeated inside a result is still
        // taken once.
        add_blocks(result->content);
      }
    }
  }
};

}  // namespace

std::string_view input_kind_text(InputKind kind) {
  return kind == InputKind::Image ? "Image" : "File";
}

// Uses the round up: the items move to the end of the request's messages in their order. The
// unhandled calls are cleared as well, so a caller that wants them must take them first.
void HostToolRound::apply(BridgeRequest& request) && {
  request.messages.insert(request.messages.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
  items.clear();
  unhandled.clear();
}

// The tool must not be null. Its definition is asked for once, and this copy is what requests get
// later. Names are compared trimmed, so " f " and "f" clash and the second is refused.
std::expected<void, ServiceSideError> ServiceSideRegistration::register_tool(
    std::shared_ptr<ServiceSideTool> tool) {
  BridgeTool definition = tool->definition();
  std::string name = trimmed(definition.name);
  if (name.empty()) {
    return std::unexpected(
        ServiceSideError::invalid_registration("host tool name cannot be empty"));
  }
  if (tools_.contains(name)) {
    return std::unexpected(
        ServiceSideError::invalid_registration("host tool '" + name + "' is already registered"));
  }
  tools_.emplace(std::move(name), RegisteredTool{std::move(definition), std::move(tool)});
  return {};
}

// One resolver owns each input kind. A second one for the same kind is refused with the owner's
// name, and the first stays in place.
std::expected<void, ServiceSideError> ServiceSideRegistration::register_input_resolver(
    std::shared_ptr<ServiceSideHandler> resolver) {
  if (trimmed(resolver->name()).empty()) {
    return std::unexpected(
        ServiceSideError::invalid_registration("input resolver id cannot be empty"));
  }
  const InputKind kind = resolver->input_kind();
  if (auto owner = resolvers_.find(kind); owner != resolvers_.end()) {
    return std::unexpected(ServiceSideError::invalid_registration(
        "input kind " + std::string(input_kind_text(kind)) + " is already owned by resolver '" +
        owner->second->name() + "'"));
  }
  resolvers_.emplace(kind, std::move(resolver));
  return {};
}

// Covers the system blocks, then messages and tool results in order; other items hold no content
// to resolve. On an error the request may already be partly rewritten, and the counts are not
// returned.
std::expected<InputResolutionCounts, ServiceSideError> ServiceSideRegistration::resolve_inputs(
    BridgeRequest& request) const {
  InputResolutionCounts counts;
  if (auto done = resolve_blocks(resolvers_, request.system, counts); !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (auto& message : request.messages) {
    std::vector<ContentBlock>* content = nullptr;
    if (auto* item = std::get_if<MessageItem>(&message)) content = &item->content;
    if (auto* result = std::get_if<ToolResultItem>(&message)) content = &result->content;
    if (content == nullptr) continue;
    if (auto done = resolve_blocks(resolvers_, *content, counts); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return counts;
}

// A tool the request already names is left alone, so the client's definition wins over the host's.
// The result is the number added, which is 0 when called again on the same request.
std::uint64_t ServiceSideRegistration::inject_tools(BridgeRequest& request) const {
  std::set<std::string, std::less<>> present;
  for (const auto& tool : request.tools) present.insert(tool.name);
  std::uint64_t added = 0;
  for (const auto& [key, registered] : tools_) {
    if (present.contains(registered.definition.name)) continue;
    request.tools.push_back(registered.definition);
    ++added;
  }
  return added;
}

// Runs the calls one after another in the order of the answer. Calls to tools not registered here
// go to unhandled for the caller. The first tool that fails ends the round, and the results of
// tools that already ran are lost with it.
std::expected<HostToolRound, ServiceSideError> ServiceSideRegistration::run_tool_calls(
    BridgeResponse response) const {
  HostToolRound round;
  for (auto& call : service_side::collect_tool_calls(response)) {
    auto registered = tools_.find(call.name);
    if (registered == tools_.end()) {
      round.unhandled.push_back(std::move(call));
      continue;
    }
    // Copied first because the call is moved into the tool, and the result must carry the same id
    // to be matched with its call.
    std::string id = call.id;
    auto output = registered->second.tool->call(std::move(call));
    if (!output) return std::unexpected(std::move(output.error()));
    round.items.emplace_back(
        ToolResultItem{std::move(id), std::move(output->content), {}, output->is_error});
  }
  return round;
}

namespace service_side {

// Looks in the same places as resolve_inputs, the system blocks, messages and tool results, but
// changes nothing and stops at the first match.
bool request_has_input(const BridgeRequest& request, InputKind kind) {
  if (blocks_have_input(request.system, kind)) return true;
  return std::any_of(request.messages.begin(), request.messages.end(),
                     [&](const BridgeMessage& message) {
                       if (const auto* item = std::get_if<MessageItem>(&message)) {
                         return blocks_have_input(item->content, kind);
                       }
                       if (const auto* result = std::get_if<ToolResultItem>(&message)) {
                         return blocks_have_input(result->content, kind);
                       }
                       return false;
                     });
}

// One collector serves the whole answer, so a call that appears both as an item of its own and
// inside a message is returned once, at its first place.
std::vector<HostToolCall> collect_tool_calls(const BridgeResponse& response) {
  CallCollector collector;
  for (const auto& item : response.output) {
    if (const auto* call = std::get_if<ToolCallItem>(&item)) {
      collector.add(*call);
    } else if (const auto* message = std::get_if<MessageItem>(&item)) {
      collector.add_blocks(message->content);
    } else if (const auto* result = std::get_if<ToolResultItem>(&item)) {
      collector.add_blocks(result->content);
    }
  }
  // A member of a local is not moved on return by itself; without std::move the vector would be
  // copied.
  return std::move(collector.calls);
}

}  // namespace service_side

}  // namespace qb::api_bridge

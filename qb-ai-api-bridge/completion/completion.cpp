/*
 * Renders a finished answer, held as neutral events, as one JSON body in the client's API kind.
 * For chat, Anthropic and Responses clients the events are folded into one response by
 * collect_response, flattened by summarize into a CompletionSummary, and written out by a builder
 * for that kind. The Anthropic path also reads the folded response directly, because the summary
 * joins the reasoning texts and keeps a single signature. Gemini takes no summary: its encoder
 * gets the events. A model override is written into the events first, so that it reaches each
 * path.
 */
#include "qb-ai-api-bridge/completion/completion.h"

#include <utility>
#include <variant>

#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/anthropic_messages/stream.h"
#include "qb-ai-api-bridge/collect/collect.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_chat/stream.h"
#include "qb-ai-api-bridge/openai_responses/stream_object.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::api_bridge::completion {

using collect::BridgeResponse;
using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::Extensions;
using neutral::FinishReason;
using neutral::MessageItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::ResponseStart;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolCallItem;

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_upstream_response(
    ApiType upstream, Json body) {
  return translator::decode_response(upstream, std::move(body));
}

namespace {

// The error message of a failed answer: the upstream's text, or its error object's "message".
std::optional<std::string> error_message(const Extensions& extensions) {
  auto it = extensions.find("error");
  if (it == extensions.end()) return std::nullopt;
  const Json& error = it->second;
  if (error.is_string()) return error.get<std::string>();
  if (const Json* message = json::find_member(error, "message"); message && message->is_string())
    return message->get<std::string>();
  // The extension's value may itself wrap an error object: {"error":{"message":"busy"}} yields
  // "busy".
  if (const Json* inner = json::find_member(error, "error")) {
    if (const Json* message = json::find_member(*inner, "message"); message && message->is_string())
      return message->get<std::string>();
  }
  return json::to_compact(error);
}

// Call blocks inside messages and call items beside them both come through here, so one list holds
// them in the order met. An empty name is stored as no name, which call_name later turns into
// "function".
void add_call(CompletionSummary& out, const ToolCallBlock& call) {
  out.tool_calls.push_back(
      SummaryToolCall{call.id, neutral::stream::arguments_text(call.arguments),
                      call.name.empty() ? std::nullopt : std::optional<std::string>(call.name)});
}

// Texts are joined, while the opaque part and the id each keep their first non-empty value. An
// item with text "A" and an empty opaque part, followed by one with "B", "s2" and the id "r2",
// gives "AB", "s2" and "r2". A null id means there is none.
void add_reasoning(CompletionSummary& out, const std::optional<std::string>& text,
                   const std::optional<std::string>& encrypted, const std::string* id) {
  if (text) out.reasoning += *text;
  // An empty opaque part, such as a streamed block may start with, must not take the place of a
  // later real one.
  if (!out.reasoning_encrypted && encrypted && !encrypted->empty()) {
    out.reasoning_encrypted = encrypted;
  }
  if (!out.reasoning_id && id != nullptr && !id->empty()) out.reasoning_id = *id;
}

// The ids the client sees: the upstream's, or distinct fixed ids for the calls that lack one.
std::vector<std::string> call_ids(const std::vector<SummaryToolCall>& calls) {
  std::vector<std::string> ids;
  ids.reserve(calls.size());
  // Counts only the calls without an id, so "", "x", "" become "call_bridge", "x",
  // "call_bridge_1". The result has one id per call at the same index, which the callers rely on.
  std::size_t missing = 0;
  for (const SummaryToolCall& call : calls) {
    if (!call.id.empty()) {
      ids.push_back(call.id);
    } else {
      ids.push_back(missing == 0 ? std::string("call_bridge")
                                 : "call_bridge_" + std::to_string(missing));
      ++missing;
    }
  }
  return ids;
}

// Tests for an empty name as well as an absent one, because chat_tool_calls also accepts calls
// that did not pass through add_call.
std::string call_name(const SummaryToolCall& call) {
  return call.name && !call.name->empty() ? *call.name : "function";
}

Json model_or_null(const CompletionSummary& s) {
  return s.model ? Json(*s.model) : Json(nullptr);
}

Json chat_body(const CompletionSummary& s, std::int64_t now) {
  const bool calls = !s.tool_calls.empty();
  Json message = Json::object();
  message["role"] = "assistant";
  // Text that came with tool calls is kept beside them.
  const bool refused = !s.refusal.empty();
  // Null says that calls or a refusal stand in for the text. An answer with none of the three gets
  // an empty string instead.
  message["content"] = (calls || refused) && s.text.empty() ? Json(nullptr) : Json(s.text);
  if (refused) message["refusal"] = s.refusal;
  if (calls) message["tool_calls"] = chat_tool_calls(s.tool_calls);
  if (!s.reasoning.empty()) message["reasoning_content"] = s.reasoning;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  // Calls outrank the upstream's reason: a turn with calls that ended on Length still reports
  // "tool_calls". Without calls, a reason that has no chat text falls back to "stop".
  choice["finish_reason"] =
      calls ? "tool_calls"
            : openai_chat::stream::finish_reason_text(s.finish_reason).value_or("stop");
  Json body = Json::object();
  body["id"] = s.response_id.value_or("chatcmpl_bridge");
  body["object"] = "chat.completion";
  body["created"] = now;
  body["model"] = model_or_null(s);
  body["choices"] = Json::array({std::move(choice)});
  body["usage"] = openai_chat::stream::usage_object(s.usage).value_or(nullptr);
  return body;
}

// The answer's reasoning as Anthropic thinking blocks, each with its own signature (a client
// sends them back unchanged with the next turn), in the order the upstream gave them.
Json thinking_blocks(const BridgeResponse& collected) {
  Json blocks = Json::array();
  auto add = [&blocks](const std::optional<std::string>& text,
                       const std::optional<std::string>& signature) {
    // A block with neither part is dropped, but a signature alone still makes a block, with empty
    // thinking text, since the client has to return it.
    if (!text && !signature) return;
    ReasoningBlock reasoning;
    reasoning.text = text.value_or("");
    reasoning.encrypted = signature;
    blocks.push_back(anthropic_messages::content_block_json(std::move(reasoning)));
  };
  for (const BridgeMessage& item : collected.output) {
    if (const auto* message = std::get_if<MessageItem>(&item)) {
      for (const ContentBlock& block : message->content) {
        if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
          add(reasoning->text, reasoning->encrypted);
        }
      }
    } else if (const auto* reasoning = std::get_if<ReasoningItem>(&item)) {
      add(reasoning->text, reasoning->encrypted);
    }
  }
  return blocks;
}

// Thinking blocks come first, as Anthropic answers give them.
Json anthropic_body(const CompletionSummary& s, Json thinking) {
  const bool calls = !s.tool_calls.empty();
  Json content = std::move(thinking);
  // A refusal has no block of its own here: the client reads it as text.
  if (!calls || !s.text.empty() || !s.refusal.empty()) {
    // Without calls this block is written even when its text is empty, so the content list always
    // has an entry. Calls that came without text or refusal get no such block.
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = s.text + s.refusal;
    content.push_back(std::move(text));
  }
  const std::vector<std::string> ids = call_ids(s.tool_calls);
  for (std::size_t i = 0; i < s.tool_calls.size(); ++i) {
    const SummaryToolCall& call = s.tool_calls[i];
    Json block = Json::object();
    block["type"] = "tool_use";
    block["id"] = ids[i];
    block["name"] = call_name(call);
    // "input" is always an object, as the streamed answer gives it.
    block["input"] = neutral::stream::text_arguments_object(call.arguments);
    content.push_back(std::move(block));
  }
  Json usage = Json::object();
  // Unknown counts are written as 0 here, where the chat body gives null for missing usage.
  usage["input_tokens"] = s.usage ? s.usage->input_tokens.value_or(0) : 0;
  usage["output_tokens"] = s.usage ? s.usage->output_tokens.value_or(0) : 0;
  Json body = Json::object();
  // The message's own id wins over the response's: with "msg_7" and "up_1" the body carries
  // "msg_7".
  body["id"] = s.message_id ? *s.message_id : s.response_id.value_or("msg_bridge");
  body["type"] = "message";
  body["role"] = "assistant";
  body["model"] = model_or_null(s);
  body["content"] = std::move(content);
  Json stop_reason = anthropic_messages::stream::stop_reason_for(
      calls ? FinishReason::ToolCall : s.finish_reason.value_or(FinishReason::Stop));
  // A reason for which stop_reason_for gives null is written as "end_turn", so the body's stop
  // reason is never null.
  body["stop_reason"] = stop_reason.is_null() ? Json("end_turn") : std::move(stop_reason);
  body["stop_sequence"] = nullptr;
  body["usage"] = std::move(usage);
  return body;
}

Json responses_body(const CompletionSummary& s, std::int64_t created_at) {
  Json output = Json::array();
  namespace items = openai_responses::stream;
  // Both helpers return views into the summary's strings, so the result is good only while the
  // summary lives. This one keeps an empty string as a given value; unless_empty turns it into
  // nothing.
  auto given = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  auto unless_empty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
  };
  if (!s.reasoning.empty() || s.reasoning_encrypted) {
    // The client sends it back with the next turn; only the upstream can read it.
    output.push_back(items::reasoning_item(s.reasoning_id.value_or("rs_bridge"),
                                           unless_empty(s.reasoning),
                                           given(s.reasoning_encrypted)));
  }
  // The message item is left out only when calls came with neither text nor refusal. An answer
  // with nothing at all still gets one, with an empty text part.
  if (!s.text.empty() || !s.refusal.empty() || s.tool_calls.empty()) {
    const bool text = !s.text.empty() || s.refusal.empty();
    output.push_back(items::message_item(
        s.message_id.value_or("msg_bridge"),
        text ? std::optional<std::string_view>(s.text) : std::nullopt, unless_empty(s.refusal)));
  }
  const std::vector<std::string> ids = call_ids(s.tool_calls);
  for (std::size_t i = 0; i < s.tool_calls.size(); ++i) {
    output.push_back(
        items::function_call_item(ids[i], call_name(s.tool_calls[i]), s.tool_calls[i].arguments));
  }
  Json body = Json::object();
  body["id"] = s.response_id.value_or("resp_bridge");
  body["object"] = "response";
  body["created_at"] = created_at;
  // A cut-short answer is incomplete, and says why; a failed one carries its error.
  if (s.status == "failed") {
    // The status is tested before the finish reason, so a failed answer that also stopped on
    // Length is reported as failed, not incomplete.
    body["status"] = "failed";
    Json error = Json::object();
    error["code"] = "server_error";
    error["message"] = s.error.value_or("");
    body["error"] = std::move(error);
  } else if (s.finish_reason == FinishReason::Length ||
             s.finish_reason == FinishReason::ContentFilter) {
    body["status"] = "incomplete";
    Json details = Json::object();
    details["reason"] =
        s.finish_reason == FinishReason::Length ? "max_output_tokens" : "content_filter";
    body["incomplete_details"] = std::move(details);
  } else {
    body["status"] = "completed";
  }
  body["model"] = model_or_null(s);
  body["output"] = std::move(output);
  body["usage"] = openai_responses::stream::usage_object(s.usage);
  return body;
}

// Flattens the folded response in one walk over its items, so the joined texts and the call list
// each keep the upstream's order. How text, reasoning and calls were interleaved is not kept.
CompletionSummary summarize(const BridgeResponse& collected) {
  CompletionSummary out;
  out.usage = collected.usage;
  out.response_id = collected.id;
  out.model = collected.model;
  out.finish_reason = collected.finish_reason;
  out.status = collected.status;
  if (collected.status == "failed") out.error = error_message(collected.extensions);
  for (const BridgeMessage& item : collected.output) {
    if (const auto* message = std::get_if<MessageItem>(&item)) {
      if (!out.message_id && message->id) out.message_id = message->id;
      for (const ContentBlock& block : message->content) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
          out.text += text->text;
        } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
          add_call(out, *call);
        } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
          // A reasoning block keeps its id among its extensions, unlike a ReasoningItem, which has
          // a field for it. get_ptr yields null if the value is no string, and add_reasoning reads
          // that as no id.
          auto id = reasoning->extensions.find("id");
          add_reasoning(out, reasoning->text, reasoning->encrypted,
                        id != reasoning->extensions.end() ? id->second.get_ptr<const std::string*>()
                                                          : nullptr);
        } else if (auto refusal = neutral::stream::refusal_text(block)) {
          out.refusal += *refusal;
        }
      }
    } else if (const auto* call = std::get_if<ToolCallItem>(&item)) {
      add_call(out, *call);
    } else if (const auto* reasoning = std::get_if<ReasoningItem>(&item)) {
      add_reasoning(out, reasoning->text, reasoning->encrypted,
                    reasoning->id ? &*reasoning->id : nullptr);
    }
  }
  return out;
}

}  // namespace

// An empty event list is accepted: the body builders fill the summary's gaps with fixed ids, nulls
// or zeros.
CompletionSummary summarize_completion(const std::vector<BridgeStreamEvent>& events) {
  return summarize(collect::collect_response(events));
}

std::vector<Json> chat_tool_calls(const std::vector<SummaryToolCall>& calls) {
  const std::vector<std::string> ids = call_ids(calls);
  std::vector<Json> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json function = Json::object();
    function["name"] = call_name(calls[i]);
    function["arguments"] = calls[i].arguments;
    Json call = Json::object();
    call["id"] = ids[i];
    call["type"] = "function";
    call["function"] = std::move(function);
    out.push_back(std::move(call));
  }
  return out;
}

Json render_responses_completion(const std::vector<BridgeStreamEvent>& events,
                                 std::int64_t created_at) {
  return responses_body(summarize_completion(events), created_at);
}

Json render_client_body(ApiType client, std::vector<BridgeStreamEvent> events,
                        std::optional<std::string> model_override, std::int64_t now) {
  if (model_override) {
    // The list was passed by value, so the caller's events keep the upstream's model.
    for (BridgeStreamEvent& event : events) {
      if (auto* start = std::get_if<ResponseStart>(&event)) start->model = *model_override;
    }
  }
  switch (client) {
    case ApiType::OpenAiChat:
      return chat_body(summarize_completion(events), now);
    case ApiType::Anthropic: {
      // Folded once for both uses: the summary gives text, calls and usage, the response itself
      // gives the separate thinking blocks.
      const BridgeResponse collected = collect::collect_response(events);
      return anthropic_body(summarize(collected), thinking_blocks(collected));
    }
    case ApiType::Gemini:
      return gemini_generate_content::response::encode_response(events);
    default:
      // Responses is the default, so an ApiType without a case above gets this body.
      return render_responses_completion(events, now);
  }
}

}  // namespace qb::api_bridge::completion

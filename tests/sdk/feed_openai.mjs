// The openai SDK reads our answers as a Chat Completions client and as a Responses client: each
// upstream case of the other kinds, whole and streamed, through the SDK's own parsers (the
// stream helpers that assemble the final answer), must give the case's text, reasoning, tool
// calls, usage and stop reason; an upstream error must raise the SDK's APIError.

import OpenAI from "openai";

import {
  KINDS,
  answeringFetch,
  args,
  expectRejects,
  runRows,
  same,
  translateRequest,
} from "./feed_support.mjs";

function client(fetch) {
  return new OpenAI({ apiKey: "test-key", baseURL: "http://127.0.0.1:9/v1", fetch, maxRetries: 0 });
}

const CHAT_FINISH = { stop: "stop", length: "length", tool: "tool_calls", filter: "content_filter" };
const ASK = { model: "gpt-4.1", messages: [{ role: "user", content: "Weather in Paris?" }] };

async function checkChat(row, bytes) {
  const text = bytes.toString("utf8");
  const { fetch } = answeringFetch(bytes, row.stream);
  const sdk = client(fetch);
  if (row.error) {
    const run = sdk.chat.completions.stream(ASK).finalChatCompletion();
    return expectRejects(run, row.error, OpenAI.APIError, row.label);
  }
  let completion;
  let reasoning = "";
  let argumentPieces = 0;
  if (row.stream) {
    if (!text.endsWith("data: [DONE]\n\n")) throw new Error("a chat stream ends with data: [DONE]");
    const stream = sdk.chat.completions.stream(ASK);
    stream.on("chunk", (chunk) => {
      for (const choice of chunk.choices ?? []) {
        reasoning += choice.delta?.reasoning_content ?? "";
        for (const call of choice.delta?.tool_calls ?? []) if (call.function?.arguments) argumentPieces++;
      }
    });
    completion = await stream.finalChatCompletion();
  } else {
    completion = await sdk.chat.completions.create(ASK);
    reasoning = completion.choices[0].message.reasoning_content ?? "";
  }
  const choice = completion.choices[0];
  same(choice.message.content ?? "", row.text, "text");
  same(reasoning, row.reasoning ?? "", "reasoning");
  const calls = (choice.message.tool_calls ?? []).map((c) => ({ name: c.function.name, args: args(c.function.arguments) }));
  same(calls, row.calls, "tool calls");
  for (const call of choice.message.tool_calls ?? []) if (!call.id) throw new Error("a tool call without an id");
  if (new Set((choice.message.tool_calls ?? []).map((c) => c.id)).size !== calls.length) throw new Error("tool call ids repeat");
  same(choice.finish_reason, CHAT_FINISH[row.stop], "finish_reason");
  if (row.usage) {
    same([completion.usage?.prompt_tokens, completion.usage?.completion_tokens], [row.usage.input, row.usage.output], "usage");
  }
  // Arguments that came in pieces go out in pieces, not held back to the end.
  if (row.stream && row.name === "parallel_tools" && row.upstream !== "gemini" && argumentPieces < 3) {
    throw new Error(`tool arguments came in ${argumentPieces} pieces`);
  }
}

const RESPONSES_STATUS = { stop: "completed", tool: "completed", length: "incomplete", filter: "incomplete" };
const INCOMPLETE_REASON = { length: "max_output_tokens", filter: "content_filter" };
const RESPONSES_ASK = { model: "gpt-4.1", input: "Weather in Paris?" };

async function checkResponses(row, bytes) {
  const text = bytes.toString("utf8");
  const { fetch } = answeringFetch(bytes, row.stream);
  const sdk = client(fetch);
  if (row.error) {
    const run = sdk.responses.stream(RESPONSES_ASK).finalResponse();
    return expectRejects(run, row.error, OpenAI.APIError, row.label);
  }
  let response;
  if (row.stream) {
    if (text.includes("[DONE]")) throw new Error("a Responses stream carries no [DONE]");
    response = await sdk.responses.stream(RESPONSES_ASK).finalResponse();
  } else {
    response = await sdk.responses.create(RESPONSES_ASK);
  }
  same(response.output_text, row.text, "output_text");
  const reasoning = response.output
    .filter((item) => item.type === "reasoning")
    .map((item) => [...(item.content ?? []), ...(item.summary ?? [])].map((part) => part.text).join(""))
    .join("");
  same(reasoning, row.reasoning ?? "", "reasoning");
  const calls = response.output
    .filter((item) => item.type === "function_call")
    .map((item) => ({ name: item.name, args: args(item.arguments) }));
  same(calls, row.calls, "function calls");
  same(response.status, RESPONSES_STATUS[row.stop], "status");
  same(response.incomplete_details?.reason ?? null, INCOMPLETE_REASON[row.stop] ?? null, "incomplete_details");
  if (row.usage) {
    same([response.usage?.input_tokens, response.usage?.output_tokens], [row.usage.input, row.usage.output], "usage");
  }
}

// The body the SDK sends for `request`, as `client` sends it.
async function sentBody(call) {
  const { fetch, requests } = answeringFetch(Buffer.from("{}"), false);
  await call(client(fetch)).catch(() => {});
  return requests[0].body;
}

// A system message in the middle of a conversation reaches every upstream kind, as each kind
// can carry it (the chat kind's system messages all become the request's system text).
async function midConversationSystem(clientKind) {
  const note = "From now on answer in French.";
  // The same turns are valid chat messages and Responses input items.
  const turns = [
    { role: "user", content: "Weather in Paris?" },
    { role: "assistant", content: "It is 18 °C." },
    { role: "system", content: note },
    { role: "user", content: "And tomorrow?" },
  ];
  const body = await sentBody((sdk) =>
    clientKind === "openai-chat"
      ? sdk.chat.completions.create({ model: "gpt-4.1", messages: turns })
      : sdk.responses.create({ model: "gpt-4.1", input: turns }),
  );
  for (const upstream of Object.keys(KINDS)) {
    if (upstream === clientKind) continue;
    const text = JSON.stringify(translateRequest(clientKind, upstream, body));
    if (!text.includes(note)) throw new Error(`${upstream}: the system message was dropped: ${text}`);
    if (!text.includes("And tomorrow?")) throw new Error(`${upstream}: the turn after it was dropped`);
  }
}

const kind = process.argv[2] ?? "openai-chat";
if (kind === "openai-chat") {
  await runRows("openai-chat", "openai chat", checkChat, [
    { label: "mid-conversation system message reaches every upstream", run: () => midConversationSystem("openai-chat") },
  ]);
}
else {
  await runRows("openai-responses", "openai responses", checkResponses, [
    { label: "mid-conversation system message reaches every upstream", run: () => midConversationSystem("openai-responses") },
  ]);
}

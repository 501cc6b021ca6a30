// The @anthropic-ai/sdk client reads our answers: each upstream case of the other kinds, whole
// and streamed (MessageStream assembles the final message), must give the case's text,
// thinking, tool calls, usage and stop reason; an upstream error must raise the SDK's APIError.
// A stream must also be one that stricter clients take: every delta and stop names a block
// whose content_block_start came first ("Content block not found" otherwise), blocks are
// numbered 0, 1, 2 ... in start order and stopped once, and no "data: [DONE]" line follows.

import Anthropic from "@anthropic-ai/sdk";

import { KINDS, answeringFetch, expectRejects, runRows, same, translateRequest } from "./feed_support.mjs";

const STOP = { stop: "end_turn", length: "max_tokens", tool: "tool_use", filter: "content_filter" };
const ASK = { model: "claude-sonnet-4-5", max_tokens: 1024, messages: [{ role: "user", content: "Weather in Paris?" }] };

function client(fetch) {
  return new Anthropic({ apiKey: "test-key", baseURL: "http://127.0.0.1:9", fetch, maxRetries: 0 });
}

// The events of an SSE text, as {event, data}.
function events(text) {
  return text
    .split("\n\n")
    .filter((block) => block.trim() !== "")
    .map((block) => {
      const lines = block.split("\n");
      const name = lines.find((l) => l.startsWith("event: "))?.slice(7);
      const data = lines.filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
      return { event: name, data };
    });
}

function checkBlockOrder(text) {
  if (text.includes("[DONE]")) throw new Error("an Anthropic stream carries no [DONE]");
  const open = new Set();
  const stopped = new Set();
  let next = 0;
  for (const { event, data } of events(text)) {
    const value = JSON.parse(data);
    if (value.type !== event) throw new Error(`event name ${event} for data of type ${value.type}`);
    if (event === "content_block_start") {
      if (value.index !== next) throw new Error(`block ${value.index} started where ${next} was next`);
      next++;
      open.add(value.index);
    } else if (event === "content_block_delta" || event === "content_block_stop") {
      if (!open.has(value.index)) throw new Error(`Content block not found: ${event} for block ${value.index}`);
      if (event === "content_block_stop") {
        if (stopped.has(value.index)) throw new Error(`block ${value.index} stopped twice`);
        stopped.add(value.index);
        open.delete(value.index);
      }
    }
  }
  if (open.size) throw new Error(`blocks never stopped: ${[...open]}`);
}

async function check(row, bytes) {
  const text = bytes.toString("utf8");
  const { fetch } = answeringFetch(bytes, row.stream);
  const sdk = client(fetch);
  if (row.error) {
    return expectRejects(sdk.messages.stream(ASK).finalMessage(), row.error, Anthropic.APIError, row.label);
  }
  let message;
  let inputPieces = 0;
  if (row.stream) {
    checkBlockOrder(text);
    const stream = sdk.messages.stream(ASK);
    stream.on("streamEvent", (event) => {
      if (event.type === "content_block_delta" && event.delta.type === "input_json_delta" && event.delta.partial_json) {
        inputPieces++;
      }
    });
    message = await stream.finalMessage();
  } else {
    message = await sdk.messages.create(ASK);
  }
  const blocks = message.content;
  same(blocks.filter((b) => b.type === "text").map((b) => b.text).join(""), row.text, "text");
  // A whole Anthropic body carries no thinking of another kind's answer.
  if (row.stream) {
    same(blocks.filter((b) => b.type === "thinking").map((b) => b.thinking).join(""), row.reasoning ?? "", "thinking");
  }
  const calls = blocks.filter((b) => b.type === "tool_use").map((b) => ({ name: b.name, args: b.input }));
  same(calls, row.calls, "tool calls");
  const ids = blocks.filter((b) => b.type === "tool_use").map((b) => b.id);
  if (ids.some((id) => !id) || new Set(ids).size !== ids.length) throw new Error(`tool ids ${ids}`);
  same(message.stop_reason, STOP[row.stop], "stop_reason");
  if (row.usage) {
    same([message.usage.input_tokens, message.usage.output_tokens], [row.usage.input, row.usage.output], "usage");
  }
  if (row.stream && row.name === "parallel_tools" && row.upstream !== "gemini" && inputPieces < 3) {
    throw new Error(`tool input came in ${inputPieces} pieces`);
  }
}

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A tool result holding text and an image (a screenshot tool) reaches every upstream kind with
// both, as each kind can carry them.
async function imageInToolResult() {
  const { fetch, requests } = answeringFetch(Buffer.from("{}"), false);
  await client(fetch)
    .messages.create({
      model: "claude-sonnet-4-5",
      max_tokens: 1024,
      messages: [
        { role: "user", content: "Take a screenshot." },
        { role: "assistant", content: [{ type: "tool_use", id: "toolu_s1", name: "screenshot", input: {} }] },
        {
          role: "user",
          content: [
            {
              type: "tool_result",
              tool_use_id: "toolu_s1",
              content: [
                { type: "text", text: "Here is the screen." },
                { type: "image", source: { type: "base64", media_type: "image/png", data: PNG } },
              ],
            },
          ],
        },
      ],
    })
    .catch(() => {});
  for (const upstream of Object.keys(KINDS)) {
    if (upstream === "anthropic") continue;
    const text = JSON.stringify(translateRequest("anthropic", upstream, requests[0].body));
    if (!text.includes("Here is the screen.")) throw new Error(`${upstream}: the result's text was dropped`);
    if (!text.includes(PNG)) throw new Error(`${upstream}: the result's image was dropped: ${text}`);
  }
}

await runRows("anthropic", "anthropic", check, [
  { label: "an image inside a tool result reaches every upstream", run: imageInToolResult },
]);

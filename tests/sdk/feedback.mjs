// Our streams read by the official SDKs. Each SDK gets a fetch that answers with the bytes the
// stream translator gave its kind of client (qb-ai-api-bridge/testdata/stream_matrix/), from an
// upstream of every kind; the SDK's own stream parser must accept them and give the answer:
// the text, both tool calls with their arguments, and the usage.
//
//   node tests/sdk/feedback.mjs

import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";

const here = dirname(fileURLToPath(import.meta.url));
const matrix = join(here, "..", "..", "qb-ai-api-bridge", "testdata", "stream_matrix");
const upstreams = ["openai_responses", "openai_chat", "anthropic_messages", "gemini_generate_content"];

let body = "";
async function answeringFetch() {
  return new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } });
}

const openai = new OpenAI({ apiKey: "k", baseURL: "http://127.0.0.1:9/v1", fetch: answeringFetch, maxRetries: 0 });
const anthropic = new Anthropic({ apiKey: "k", baseURL: "http://127.0.0.1:9", fetch: answeringFetch, maxRetries: 0 });
const genai = new GoogleGenAI({ apiKey: "k", httpOptions: { baseUrl: "http://127.0.0.1:9", fetch: answeringFetch } });
const messages = [{ role: "user", content: "Weather in Paris, time in Tokyo?" }];

// What each SDK makes of a stream: text, calls as [name, arguments object], output tokens.
const clients = {
  openai_chat: async () => {
    const stream = openai.chat.completions.stream({ model: "m", messages, stream: true });
    const done = await stream.finalChatCompletion();
    const message = done.choices[0].message;
    return {
      text: message.content ?? "",
      calls: (message.tool_calls ?? []).map((c) => [c.function.name, JSON.parse(c.function.arguments)]),
      outputTokens: done.usage?.completion_tokens,
    };
  },
  openai_responses: async () => {
    const stream = openai.responses.stream({ model: "m", input: "q" });
    const done = await stream.finalResponse();
    return {
      text: done.output_text,
      calls: done.output.filter((i) => i.type === "function_call").map((c) => [c.name, JSON.parse(c.arguments)]),
      outputTokens: done.usage?.output_tokens,
    };
  },
  anthropic_messages: async () => {
    const stream = anthropic.messages.stream({ model: "m", max_tokens: 64, messages });
    const done = await stream.finalMessage();
    return {
      text: done.content.filter((b) => b.type === "text").map((b) => b.text).join(""),
      calls: done.content.filter((b) => b.type === "tool_use").map((b) => [b.name, b.input]),
      outputTokens: done.usage?.output_tokens,
    };
  },
  gemini_generate_content: async () => {
    let text = "";
    const calls = [];
    let outputTokens;
    for await (const chunk of await genai.models.generateContentStream({ model: "m", contents: "q" })) {
      for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
        if (part.text && !part.thought) text += part.text;
        if (part.functionCall) calls.push([part.functionCall.name, part.functionCall.args]);
      }
      outputTokens = chunk.usageMetadata?.candidatesTokenCount ?? outputTokens;
    }
    return { text, calls, outputTokens };
  },
};

const expected = {
  text: "Checking both.",
  calls: [["get_weather", { city: "Paris" }], ["get_time", { zone: "Asia/Tokyo" }]],
};

// Streams an SDK does not read as expected yet, with the cause; each is reported, not counted.
// Remove an entry once its cause is mended (the run then fails if the entry stays).
const known = {
  "openai_responses to openai_chat":
    "a Responses upstream's completion gives Finish without a reason and the chat chunk says finish_reason null; the SDK requires one",
  "openai_chat to openai_chat": "chat chunks after the first carry no \"id\", so the SDK drops the usage chunk",
  "anthropic_messages to openai_chat": "chat chunks after the first carry no \"id\", so the SDK drops the usage chunk",
  "gemini_generate_content to openai_chat": "chat chunks after the first carry no \"id\", so the SDK drops the usage chunk",
  "anthropic_messages to openai_responses": "an Anthropic upstream's message_stop gives a Done without the usage of message_start and message_delta",
};

let failures = 0;
let knownSeen = 0;
for (const [client, read] of Object.entries(clients)) {
  for (const upstream of upstreams) {
    const label = `${upstream} to ${client}`;
    body = readFileSync(join(matrix, `${upstream}.to_${client}.sse`), "utf8");
    let got;
    try {
      got = await read();
    } catch (e) {
      got = { refused: e.message };
    }
    if (got.refused !== undefined) {
      if (label in known) {
        console.log(`${label}: known: ${known[label]} (refused: ${got.refused})`);
        knownSeen++;
      } else {
        console.error(`${label}: the SDK refused the stream: ${got.refused}`);
        failures++;
      }
      continue;
    }
    const problems = [];
    if (got.text !== expected.text) problems.push(`text ${JSON.stringify(got.text)}`);
    if (JSON.stringify(got.calls) !== JSON.stringify(expected.calls)) problems.push(`calls ${JSON.stringify(got.calls)}`);
    if (got.outputTokens !== 12) problems.push(`output tokens ${got.outputTokens}`);
    if (label in known) {
      if (problems.length) {
        console.log(`${label}: known: ${known[label]} (${problems.join("; ")})`);
        knownSeen++;
      } else {
        console.error(`${label}: now read as expected; remove it from the known list`);
        failures++;
      }
      continue;
    }
    if (problems.length) {
      console.error(`${label}: ${problems.join("; ")}`);
      failures++;
    }
  }
}
console.log(`feedback: ${Object.keys(clients).length * upstreams.length} streams, ${failures} failures, ${knownSeen} known`);
process.exit(failures === 0 ? 0 : 1);

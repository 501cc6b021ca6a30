// Request bodies as the official SDKs build them. Each SDK gets a fetch that keeps the request
// and answers nothing, so no request leaves the machine. The bodies are the fixtures of
// qb-ai-api-bridge/testdata/sdk/<kind>/<case>.json, byte for byte.
//
//   node tests/sdk/capture.mjs           compares every body with its fixture (exit 1 on any
//                                        difference or missing fixture)
//   node tests/sdk/capture.mjs --write   writes the fixtures

import { readFileSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";

const [major] = process.versions.node.split(".").map(Number);
if (major < 20) {
  console.error(`capture: node ${process.versions.node} is too old; the SDKs need node 20 or newer`);
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "..", "..", "qb-ai-api-bridge", "testdata", "sdk");

class Captured extends Error {}

// The fetch given to every SDK: keeps what would have been sent, then fails the call.
let last = null;
async function capturingFetch(url, init = {}) {
  last = { url: String(url), method: init.method, body: init.body };
  throw new Captured("captured");
}

async function capture(run) {
  last = null;
  try {
    const result = await run();
    // A streamed call may only start its request once iterated.
    if (result && typeof result[Symbol.asyncIterator] === "function") {
      for await (const _ of result) break;
    }
  } catch (e) {
    if (last === null) throw e;
  }
  if (last === null) throw new Error("the SDK sent no request");
  if (typeof last.body !== "string") throw new Error(`body of ${last.url} is not text`);
  return last.body;
}

const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const IMAGE_URL = "https://example.com/cat.png";
const SYSTEM = "You are a terse assistant. Answer in one sentence.";
const QUESTION = "What is the weather in Paris and the time in Tokyo?";
const WEATHER = '{"city":"Paris","temperature_c":18,"sky":"cloudy"}';
const TIME = '{"zone":"Asia/Tokyo","time":"21:04"}';
const weatherSchema = {
  type: "object",
  properties: { city: { type: "string", description: "City name" } },
  required: ["city"],
};
const timeSchema = {
  type: "object",
  properties: { zone: { type: "string", description: "IANA time zone" } },
  required: ["zone"],
};

// ---- OpenAI Chat Completions ----
const openai = new OpenAI({
  apiKey: "test-key",
  baseURL: "http://127.0.0.1:9/v1",
  fetch: capturingFetch,
  maxRetries: 0,
});
const chatTools = [
  { type: "function", function: { name: "get_weather", description: "Current weather", parameters: weatherSchema } },
  { type: "function", function: { name: "get_time", description: "Local time", parameters: timeSchema } },
];
const chatHistory = [
  { role: "system", content: SYSTEM },
  { role: "user", content: QUESTION },
  {
    role: "assistant",
    content: null,
    tool_calls: [
      { id: "call_w1", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } },
      { id: "call_t1", type: "function", function: { name: "get_time", arguments: '{"zone":"Asia/Tokyo"}' } },
    ],
  },
  { role: "tool", tool_call_id: "call_w1", content: WEATHER },
  { role: "tool", tool_call_id: "call_t1", content: TIME },
];
const chatCases = {
  system: () =>
    openai.chat.completions.create({
      model: "gpt-4.1",
      messages: [
        { role: "system", content: SYSTEM },
        { role: "user", content: "Hello" },
      ],
      temperature: 0.2,
      max_tokens: 256,
    }),
  parallel_tools: () =>
    openai.chat.completions.create({
      model: "gpt-4.1",
      messages: chatHistory,
      tools: chatTools,
      parallel_tool_calls: true,
    }),
  images: () =>
    openai.chat.completions.create({
      model: "gpt-4.1",
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: "Compare these two images." },
            { type: "image_url", image_url: { url: IMAGE_URL, detail: "high" } },
            { type: "image_url", image_url: { url: `data:image/png;base64,${PNG_BASE64}` } },
          ],
        },
      ],
    }),
  reasoning: () =>
    openai.chat.completions.create({
      model: "o4-mini",
      messages: [{ role: "user", content: QUESTION }],
      reasoning_effort: "high",
      max_completion_tokens: 4096,
    }),
  tool_choice_auto: () =>
    openai.chat.completions.create({ model: "gpt-4.1", messages: chatHistory.slice(0, 2), tools: chatTools, tool_choice: "auto" }),
  tool_choice_none: () =>
    openai.chat.completions.create({ model: "gpt-4.1", messages: chatHistory.slice(0, 2), tools: chatTools, tool_choice: "none" }),
  tool_choice_required: () =>
    openai.chat.completions.create({ model: "gpt-4.1", messages: chatHistory.slice(0, 2), tools: chatTools, tool_choice: "required" }),
  tool_choice_function: () =>
    openai.chat.completions.create({
      model: "gpt-4.1",
      messages: chatHistory.slice(0, 2),
      tools: chatTools,
      tool_choice: { type: "function", function: { name: "get_weather" } },
    }),
  stream: () =>
    openai.chat.completions.create({
      model: "gpt-4.1",
      messages: chatHistory,
      tools: chatTools,
      stream: true,
      stream_options: { include_usage: true },
    }),
};

// ---- OpenAI Responses ----
const responsesTools = [
  { type: "function", name: "get_weather", description: "Current weather", parameters: weatherSchema, strict: false },
  { type: "function", name: "get_time", description: "Local time", parameters: timeSchema, strict: false },
];
const responsesHistory = [
  { role: "user", content: QUESTION },
  { type: "function_call", call_id: "call_w1", name: "get_weather", arguments: '{"city":"Paris"}' },
  { type: "function_call", call_id: "call_t1", name: "get_time", arguments: '{"zone":"Asia/Tokyo"}' },
  { type: "function_call_output", call_id: "call_w1", output: WEATHER },
  { type: "function_call_output", call_id: "call_t1", output: TIME },
];
const responsesCases = {
  system: () =>
    openai.responses.create({ model: "gpt-4.1", instructions: SYSTEM, input: "Hello", max_output_tokens: 256 }),
  parallel_tools: () =>
    openai.responses.create({
      model: "gpt-4.1",
      instructions: SYSTEM,
      input: responsesHistory,
      tools: responsesTools,
      parallel_tool_calls: true,
    }),
  images: () =>
    openai.responses.create({
      model: "gpt-4.1",
      input: [
        {
          role: "user",
          content: [
            { type: "input_text", text: "Compare these two images." },
            { type: "input_image", image_url: IMAGE_URL, detail: "high" },
            { type: "input_image", image_url: `data:image/png;base64,${PNG_BASE64}`, detail: "auto" },
          ],
        },
      ],
    }),
  reasoning: () =>
    openai.responses.create({
      model: "o4-mini",
      input: QUESTION,
      reasoning: { effort: "high", summary: "auto" },
      include: ["reasoning.encrypted_content"],
      store: false,
    }),
  tool_choice_auto: () =>
    openai.responses.create({ model: "gpt-4.1", input: QUESTION, tools: responsesTools, tool_choice: "auto" }),
  tool_choice_none: () =>
    openai.responses.create({ model: "gpt-4.1", input: QUESTION, tools: responsesTools, tool_choice: "none" }),
  tool_choice_required: () =>
    openai.responses.create({ model: "gpt-4.1", input: QUESTION, tools: responsesTools, tool_choice: "required" }),
  tool_choice_function: () =>
    openai.responses.create({
      model: "gpt-4.1",
      input: QUESTION,
      tools: responsesTools,
      tool_choice: { type: "function", name: "get_weather" },
    }),
  stream: () =>
    openai.responses.create({ model: "gpt-4.1", input: responsesHistory, tools: responsesTools, stream: true }),
};

// ---- Anthropic Messages ----
const anthropic = new Anthropic({
  apiKey: "test-key",
  baseURL: "http://127.0.0.1:9",
  fetch: capturingFetch,
  maxRetries: 0,
});
const anthropicTools = [
  { name: "get_weather", description: "Current weather", input_schema: weatherSchema },
  { name: "get_time", description: "Local time", input_schema: timeSchema },
];
const anthropicHistory = [
  { role: "user", content: QUESTION },
  {
    role: "assistant",
    content: [
      { type: "text", text: "Let me look both up." },
      { type: "tool_use", id: "toolu_w1", name: "get_weather", input: { city: "Paris" } },
      { type: "tool_use", id: "toolu_t1", name: "get_time", input: { zone: "Asia/Tokyo" } },
    ],
  },
  {
    role: "user",
    content: [
      { type: "tool_result", tool_use_id: "toolu_w1", content: WEATHER },
      { type: "tool_result", tool_use_id: "toolu_t1", content: [{ type: "text", text: TIME }] },
    ],
  },
];
const model = "claude-sonnet-4-5";
const anthropicCases = {
  system: () =>
    anthropic.messages.create({
      model,
      max_tokens: 256,
      system: SYSTEM,
      messages: [{ role: "user", content: "Hello" }],
      temperature: 0.2,
    }),
  parallel_tools: () =>
    anthropic.messages.create({
      model,
      max_tokens: 1024,
      system: [{ type: "text", text: SYSTEM }],
      messages: anthropicHistory,
      tools: anthropicTools,
    }),
  images: () =>
    anthropic.messages.create({
      model,
      max_tokens: 1024,
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: "Compare these two images." },
            { type: "image", source: { type: "url", url: IMAGE_URL } },
            { type: "image", source: { type: "base64", media_type: "image/png", data: PNG_BASE64 } },
          ],
        },
      ],
    }),
  reasoning: () =>
    anthropic.messages.create({
      model,
      max_tokens: 8192,
      thinking: { type: "enabled", budget_tokens: 4096 },
      messages: [{ role: "user", content: QUESTION }],
    }),
  tool_choice_auto: () =>
    anthropic.messages.create({ model, max_tokens: 1024, messages: anthropicHistory.slice(0, 1), tools: anthropicTools, tool_choice: { type: "auto" } }),
  tool_choice_none: () =>
    anthropic.messages.create({ model, max_tokens: 1024, messages: anthropicHistory.slice(0, 1), tools: anthropicTools, tool_choice: { type: "none" } }),
  tool_choice_any: () =>
    anthropic.messages.create({
      model,
      max_tokens: 1024,
      messages: anthropicHistory.slice(0, 1),
      tools: anthropicTools,
      tool_choice: { type: "any", disable_parallel_tool_use: true },
    }),
  tool_choice_tool: () =>
    anthropic.messages.create({
      model,
      max_tokens: 1024,
      messages: anthropicHistory.slice(0, 1),
      tools: anthropicTools,
      tool_choice: { type: "tool", name: "get_weather" },
    }),
  stream: () =>
    anthropic.messages.create({ model, max_tokens: 1024, messages: anthropicHistory, tools: anthropicTools, stream: true }),
};

// ---- Gemini generateContent ----
const genai = new GoogleGenAI({
  apiKey: "test-key",
  httpOptions: { baseUrl: "http://127.0.0.1:9", fetch: capturingFetch, retryOptions: { attempts: 1 } },
});
const geminiTools = [
  {
    functionDeclarations: [
      { name: "get_weather", description: "Current weather", parametersJsonSchema: weatherSchema },
      { name: "get_time", description: "Local time", parametersJsonSchema: timeSchema },
    ],
  },
];
const geminiHistory = [
  { role: "user", parts: [{ text: QUESTION }] },
  {
    role: "model",
    parts: [
      { functionCall: { id: "call_w1", name: "get_weather", args: { city: "Paris" } }, thoughtSignature: "c2lnLXdlYXRoZXI=" },
      { functionCall: { id: "call_t1", name: "get_time", args: { zone: "Asia/Tokyo" } } },
    ],
  },
  {
    role: "user",
    parts: [
      { functionResponse: { id: "call_w1", name: "get_weather", response: JSON.parse(WEATHER) } },
      { functionResponse: { id: "call_t1", name: "get_time", response: { output: TIME } } },
    ],
  },
];
const geminiModel = "gemini-2.5-flash";
const mode = (m, names) => ({ functionCallingConfig: names ? { mode: m, allowedFunctionNames: names } : { mode: m } });
const geminiCases = {
  system: () =>
    genai.models.generateContent({
      model: geminiModel,
      contents: "Hello",
      config: { systemInstruction: SYSTEM, temperature: 0.2, maxOutputTokens: 256 },
    }),
  parallel_tools: () =>
    genai.models.generateContent({
      model: geminiModel,
      contents: geminiHistory,
      config: { systemInstruction: SYSTEM, tools: geminiTools },
    }),
  images: () =>
    genai.models.generateContent({
      model: geminiModel,
      contents: [
        {
          role: "user",
          parts: [
            { text: "Compare these two images." },
            { fileData: { fileUri: IMAGE_URL, mimeType: "image/png" } },
            { inlineData: { mimeType: "image/png", data: PNG_BASE64 } },
          ],
        },
      ],
    }),
  reasoning: () =>
    genai.models.generateContent({
      model: geminiModel,
      contents: QUESTION,
      config: { thinkingConfig: { thinkingBudget: 4096, includeThoughts: true } },
    }),
  tool_choice_auto: () =>
    genai.models.generateContent({ model: geminiModel, contents: QUESTION, config: { tools: geminiTools, toolConfig: mode("AUTO") } }),
  tool_choice_none: () =>
    genai.models.generateContent({ model: geminiModel, contents: QUESTION, config: { tools: geminiTools, toolConfig: mode("NONE") } }),
  tool_choice_any: () =>
    genai.models.generateContent({ model: geminiModel, contents: QUESTION, config: { tools: geminiTools, toolConfig: mode("ANY") } }),
  tool_choice_function: () =>
    genai.models.generateContent({
      model: geminiModel,
      contents: QUESTION,
      config: { tools: geminiTools, toolConfig: mode("ANY", ["get_weather"]) },
    }),
  stream: () =>
    genai.models.generateContentStream({ model: geminiModel, contents: geminiHistory, config: { tools: geminiTools } }),
};

const kinds = {
  openai_chat: chatCases,
  openai_responses: responsesCases,
  anthropic_messages: anthropicCases,
  gemini_generate_content: geminiCases,
};

const write = process.argv.includes("--write");
let failures = 0;
let count = 0;
for (const [kind, cases] of Object.entries(kinds)) {
  for (const [name, run] of Object.entries(cases)) {
    const file = join(fixtures, kind, `${name}.json`);
    let body;
    try {
      body = await capture(run);
    } catch (e) {
      console.error(`${kind}/${name}: ${e.stack ?? e}`);
      failures++;
      continue;
    }
    count++;
    if (write) {
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, body);
      continue;
    }
    if (!existsSync(file)) {
      console.error(`${kind}/${name}: no fixture ${file}`);
      failures++;
      continue;
    }
    const want = readFileSync(file, "utf8");
    if (want !== body) {
      let at = 0;
      while (at < want.length && want[at] === body[at]) at++;
      console.error(`${kind}/${name}: the SDK's body differs from the fixture at character ${at}`);
      console.error(`  fixture: ${JSON.stringify(want.slice(Math.max(0, at - 40), at + 60))}`);
      console.error(`  SDK:     ${JSON.stringify(body.slice(Math.max(0, at - 40), at + 60))}`);
      failures++;
    }
  }
}
console.log(`capture: ${count} bodies ${write ? "written" : "compared"}, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);

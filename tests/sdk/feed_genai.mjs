// The @google/genai client reads our answers: each upstream case of the other kinds, whole and
// streamed, must give the case's text, thoughts, function calls, usage and finish reason; an
// upstream error must raise the SDK's ApiError. A stream carries no "data: [DONE]" line. The
// SDK has no fetch option of its own, so globalThis.fetch answers it.

import { ApiError, GoogleGenAI } from "@google/genai";

import { answeringFetch, expectRejects, runRows, same } from "./feed_support.mjs";

const FINISH = { stop: "STOP", length: "MAX_TOKENS", tool: "STOP", filter: "SAFETY" };
const ASK = { model: "gemini-2.5-flash", contents: "Weather in Paris?" };

function client() {
  return new GoogleGenAI({ apiKey: "test-key", httpOptions: { baseUrl: "http://127.0.0.1:9" } });
}

// The answer's parts, finish reason and usage, from one body or from the chunks of a stream.
function fold(chunks) {
  const parts = [];
  let finish;
  let usage;
  for (const chunk of chunks) {
    const candidate = chunk.candidates?.[0];
    parts.push(...(candidate?.content?.parts ?? []));
    finish = candidate?.finishReason ?? finish;
    usage = chunk.usageMetadata ?? usage;
  }
  return { parts, finish, usage };
}

async function check(row, bytes) {
  const text = bytes.toString("utf8");
  const { fetch } = answeringFetch(bytes, row.stream);
  globalThis.fetch = fetch;
  const sdk = client();
  if (row.error) {
    const run = (async () => {
      for await (const _ of await sdk.models.generateContentStream(ASK));
    })();
    return expectRejects(run, row.error, ApiError, row.label);
  }
  let chunks;
  if (row.stream) {
    if (text.includes("[DONE]")) throw new Error("a Gemini stream carries no [DONE]");
    chunks = [];
    for await (const chunk of await sdk.models.generateContentStream(ASK)) chunks.push(chunk);
  } else {
    chunks = [await sdk.models.generateContent(ASK)];
  }
  const { parts, finish, usage } = fold(chunks);
  same(parts.filter((p) => p.text !== undefined && !p.thought).map((p) => p.text).join(""), row.text, "text");
  same(parts.filter((p) => p.thought).map((p) => p.text ?? "").join(""), row.reasoning ?? "", "thoughts");
  const calls = parts.filter((p) => p.functionCall).map((p) => ({ name: p.functionCall.name, args: p.functionCall.args }));
  same(calls, row.calls, "function calls");
  const ids = parts.filter((p) => p.functionCall).map((p) => p.functionCall.id);
  if (new Set(ids).size !== ids.length) throw new Error(`function call ids repeat: ${ids}`);
  same(finish, FINISH[row.stop], "finishReason");
  if (row.usage) {
    same([usage?.promptTokenCount, usage?.candidatesTokenCount], [row.usage.input, row.usage.output], "usage");
  }
}

await runRows("gemini", "genai", check);

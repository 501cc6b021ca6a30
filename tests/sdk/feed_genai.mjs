// The @google/genai client reads our answers: each upstream case of the other kinds, whole and
// streamed, must give the case's text, thoughts, function calls, usage and finish reason; an
// upstream error must raise the SDK's ApiError. A stream carries no "data: [DONE]" line. The
// SDK has no fetch option of its own, so globalThis.fetch answers it.

import { ApiError, GoogleGenAI } from "@google/genai";

import {
  answerBytes,
  answeringFetch,
  expectRejects,
  runRows,
  same,
  translateRequest,
} from "./feed_support.mjs";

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

// A Gemini answer's function call carries its thoughtSignature to the client, the SDK sends it
// back in the history of the next request, and that request reaches a Gemini upstream with it:
// Gemini refuses a replayed call without its signature. A call that came without one gets the
// placeholder; a chat client's history (which cannot keep signatures) gets it too.
async function signatureRoundTrip(stream) {
  const row = { upstream: "gemini", name: "parallel_tools", stream, label: "signature" };
  const answer = answeringFetch(answerBytes(row, "gemini"), stream);
  globalThis.fetch = answer.fetch;
  let content;
  if (stream) {
    const parts = [];
    for await (const chunk of await client().models.generateContentStream(ASK)) {
      parts.push(...(chunk.candidates?.[0]?.content?.parts ?? []));
    }
    content = { role: "model", parts };
  } else {
    content = (await client().models.generateContent(ASK)).candidates[0].content;
  }
  const next = answeringFetch(Buffer.from('{"candidates":[]}'), false);
  globalThis.fetch = next.fetch;
  const results = content.parts
    .filter((p) => p.functionCall)
    .map((p) => ({ functionResponse: { id: p.functionCall.id, name: p.functionCall.name, response: { ok: true } } }));
  await client().models.generateContent({
    model: "gemini-2.5-flash",
    contents: [{ role: "user", parts: [{ text: "Weather in Paris?" }] }, content, { role: "user", parts: results }],
  });
  const upstream = translateRequest("gemini", "gemini", next.requests[0].body);
  const signatures = upstream.contents
    .flatMap((c) => c.parts)
    .filter((p) => p.functionCall)
    .map((p) => [p.functionCall.name, p.thoughtSignature]);
  same(signatures, [["get_weather", "c2lnLWcx"], ["get_time", "skip_thought_signature_validator"]], "signatures sent upstream");
}

async function chatHistoryToGemini() {
  const body = JSON.stringify({
    model: "gpt-4.1",
    messages: [
      { role: "user", content: "Weather in Paris?" },
      { role: "assistant", content: null, tool_calls: [{ id: "call_w1", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } }] },
      { role: "tool", tool_call_id: "call_w1", content: "18 C" },
    ],
  });
  const upstream = translateRequest("openai-chat", "gemini", body);
  const call = upstream.contents.flatMap((c) => c.parts).find((p) => p.functionCall);
  same(call?.thoughtSignature, "skip_thought_signature_validator", "placeholder signature");
}

await runRows("gemini", "genai", check, [
  { label: "thoughtSignature round trip whole", run: () => signatureRoundTrip(false) },
  { label: "thoughtSignature round trip streamed", run: () => signatureRoundTrip(true) },
  { label: "chat history to Gemini gets the placeholder signature", run: chatHistoryToGemini },
]);

// What the SDK feed tests share: the upstream answers of qb-ai-api-bridge/testdata/upstream/
// carried to a client kind by the helper program (tests/integration/api_bridge_feed_helper.cpp),
// a fetch that answers an SDK with those bytes, and the table of upstream cases with what every
// client must see in them.

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [major] = process.versions.node.split(".").map(Number);
if (major < 20) {
  console.error(`feed: node ${process.versions.node} is too old; the SDKs need node 20 or newer`);
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const tree = join(here, "..", "..");
export const upstreamDir = join(tree, "qb-ai-api-bridge", "testdata", "upstream");

const helper =
  process.env.QB_FEED_HELPER ?? join(tree, "build", "debug", "tests", "integration", "api_bridge_feed_helper");
if (!existsSync(helper)) {
  console.error(`feed: no helper program at ${helper} (set QB_FEED_HELPER)`);
  process.exit(2);
}

// The kinds as the helper names them, with their folders under testdata/upstream/.
export const KINDS = {
  "openai-chat": "openai_chat",
  "openai-responses": "openai_responses",
  anthropic: "anthropic_messages",
  gemini: "gemini_generate_content",
};

export const TEXT = "It is 18 °C in Paris.";
export const REASONING = "Paris is mild in spring.";
const WEATHER = { name: "get_weather", args: { city: "Paris" } };
const TIME = { name: "get_time", args: { zone: "Asia/Tokyo" } };
const USAGE = { input: 12, output: 7 };

// The upstream cases. `stop` is neutral: stop, length, tool, filter. `only` limits a case to the
// upstream kinds that have it; `provider` names the provider rules it goes through; `whole` and
// `stream` say which forms exist.
export const CASES = [
  { name: "text", text: TEXT, calls: [], stop: "stop", usage: USAGE },
  { name: "reasoning", text: TEXT, reasoning: REASONING, calls: [], stop: "stop", usage: USAGE },
  { name: "parallel_tools", text: "", calls: [WEATHER, TIME], stop: "tool", usage: USAGE },
  { name: "length", text: "It is 18", calls: [], stop: "length", usage: USAGE },
  { name: "content_filter", text: "", calls: [], stop: "filter" },
  { name: "error", error: /overloaded/, wholeForm: false },
  {
    name: "kimi_markers", only: ["openai-chat"], provider: "kimi", wholeForm: false,
    text: "", calls: [{ name: "functions.get_weather", args: { city: "Paris" } }], stop: "tool", usage: USAGE,
  },
  {
    name: "minimax_think", only: ["openai-chat"], provider: "minimax", wholeForm: false,
    text: TEXT, reasoning: REASONING, calls: [], stop: "stop", usage: USAGE,
  },
  // A message and then calls in one answer: the message's end is not the answer's.
  {
    name: "text_then_calls", only: ["openai-responses"], text: "Checking both.", calls: [WEATHER, TIME],
    stop: "tool", usage: USAGE,
  },
  // Items that arrive whole at their end, without deltas: each text reaches the client once.
  {
    name: "whole_items", only: ["openai-responses"], wholeForm: false, text: TEXT, reasoning: REASONING,
    calls: [], stop: "stop", usage: USAGE,
  },
  {
    name: "text_after_call", only: ["gemini"], text: "Checking the weather.", calls: [WEATHER],
    stop: "tool", usage: USAGE,
  },
];

// Every (upstream kind, case, form) an SDK of `clientKind` is fed: upstreams of the other kinds.
export function rows(clientKind) {
  const out = [];
  for (const upstream of Object.keys(KINDS)) {
    if (upstream === clientKind) continue;
    for (const c of CASES) {
      if (c.only && !c.only.includes(upstream)) continue;
      for (const stream of [false, true]) {
        if (!stream && c.wholeForm === false) continue;
        out.push({ upstream, stream, ...c, label: `${upstream}/${c.name} ${stream ? "streamed" : "whole"}` });
      }
    }
  }
  return out;
}

function runHelper(args, input) {
  return execFileSync(helper, args, { input, maxBuffer: 64 << 20 });
}

// The client's bytes for one row. A stream is translated twice, from one piece and from
// 7-byte pieces, and must give the same bytes.
export function answerBytes(row, clientKind) {
  const file = join(upstreamDir, KINDS[row.upstream], `${row.name}.${row.stream ? "sse" : "json"}`);
  const input = readFileSync(file);
  const args = [row.upstream, clientKind, row.stream ? "stream" : "whole", row.provider ?? "-"];
  const whole = runHelper(args, input);
  if (row.stream) {
    const pieces = runHelper([...args, "7"], input);
    if (!pieces.equals(whole)) throw new Error(`${row.label}: 7-byte pieces give other bytes`);
  }
  return whole;
}

// The upstream body a client's request body becomes.
export function translateRequest(clientKind, upstreamKind, body) {
  return JSON.parse(runHelper([clientKind, upstreamKind, "request"], body).toString("utf8"));
}

// A fetch that answers every call with `bytes`, as an event stream in 11-byte pieces when
// `stream`, else as one JSON body; the request bodies it was given are kept in `requests`.
export function answeringFetch(bytes, stream) {
  const requests = [];
  const fetch = async (url, init = {}) => {
    requests.push({ url: String(url), body: init.body });
    const headers = { "content-type": stream ? "text/event-stream" : "application/json" };
    if (!stream) return new Response(bytes, { status: 200, headers });
    let at = 0;
    const body = new ReadableStream({
      pull(controller) {
        if (at >= bytes.length) return controller.close();
        controller.enqueue(new Uint8Array(bytes.subarray(at, at + 11)));
        at += 11;
      },
    });
    return new Response(body, { status: 200, headers });
  };
  return { fetch, requests };
}

// Runs every row through `check` (async; throws on a fault), prints one line per row and exits
// 1 when any row failed.
export async function runRows(clientKind, name, check, extra = []) {
  let failed = 0;
  const all = [
    ...rows(clientKind).map((row) => ({
      label: row.label,
      run: () => check(row, answerBytes(row, clientKind)),
    })),
    ...extra,
  ];
  for (const { label, run } of all) {
    try {
      await run();
      console.log(`ok   ${name} ${label}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name} ${label}: ${process.env.QB_FEED_VERBOSE && e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`${name}: ${all.length - failed} of ${all.length} passed`);
  process.exit(failed ? 1 : 0);
}

// Fails with `what` when `got` differs from `want` (compared as JSON).
export function same(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

// The call arguments as a value: the SDKs hand them over as JSON text or as objects.
export function args(value) {
  return typeof value === "string" ? JSON.parse(value) : value;
}

// An error must come from the SDK's own error classes and carry the upstream's message.
export async function expectRejects(promise, pattern, ErrorClass, what) {
  try {
    await promise;
  } catch (e) {
    if (ErrorClass && !(e instanceof ErrorClass)) throw new Error(`${what}: not the SDK's error: ${e && e.stack}`);
    if (!pattern.test(String(e && e.message))) throw new Error(`${what}: message ${e && e.message}`);
    return;
  }
  throw new Error(`${what}: the SDK raised no error`);
}

// A fake Gemini API on loopback for the real Gemini CLI: it answers generateContent and
// streamGenerateContent (alt=sse) with scripted turns and keeps every request it received. A
// user's turn (a request that declares tools) is scripted by the text of its last prompt:
//   "write <file> <text>"  a functionCall of the CLI's own file-writing tool (its name and its
//                          argument names taken from the declarations of the request); once the
//                          tool's result comes back, the text "wrote it"
//   "slow"                 streams "thinking", then holds the stream open until the client goes
//                          (a turn to cancel)
//   anything else          streams "you said: <text>" in three pieces
// Side calls (routing, summaries, next-speaker checks) get a short answer.

import { createServer } from "node:http";

// The text parts of one content.
const texts = (content) =>
  (content?.parts ?? []).filter((p) => typeof p.text === "string").map((p) => p.text);

// The prompts a user wrote, in order, as the request carries them: the last text part of each
// user content (the CLI puts its session context in a part before the first prompt; a tool's
// result is a user content without text).
export function userPrompts(body) {
  return (body.contents ?? []).filter((c) => c.role === "user")
    .map((c) => texts(c).at(-1)?.trim()).filter(Boolean);
}

// The file-writing tool the request declares: its name and its path and content arguments.
function writeTool(body) {
  for (const tool of body.tools ?? []) {
    for (const fn of tool.functionDeclarations ?? []) {
      if (!/write/i.test(fn.name)) continue;
      const schema = fn.parametersJsonSchema ?? fn.parameters ?? {};
      const names = Object.keys(schema.properties ?? {});
      const path = names.find((n) => /path/i.test(n));
      const content = names.find((n) => /content/i.test(n));
      if (path && content) return { name: fn.name, path, content };
    }
  }
  return null;
}

function answer(parts, last) {
  const candidate = { content: { role: "model", parts }, index: 0 };
  if (last) candidate.finishReason = "STOP";
  return {
    candidates: [candidate],
    usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
    modelVersion: "fake-gemini",
  };
}

export class FakeGemini {
  constructor() {
    this.requests = [];     // { path, body } of every call, in order
    this.open = new Set();  // the held streams of "slow" turns
    this.server = createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this.url;
  }

  async stop() {
    for (const res of this.open) res.destroy();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // The requests of a user's turn, in order.
  turns() {
    return this.requests.filter((r) => (r.body.tools ?? []).length > 0);
  }

  // The pieces of the answer to a user's turn, or "slow".
  script(body) {
    const last = (body.contents ?? []).at(-1);
    const result = (last?.parts ?? []).find((p) => p.functionResponse);
    if (result) return [[{ text: "wrote it" }]];
    const prompt = texts(last).at(-1)?.trim() ?? "";
    const write = /^write (\S+) (.*)$/s.exec(prompt);
    const tool = writeTool(body);
    if (write && tool) {
      return [[{ functionCall: { name: tool.name,
                                 args: { [tool.path]: write[1], [tool.content]: write[2] } } }]];
    }
    if (prompt === "slow") return "slow";
    const said = `you said: ${prompt}`;
    const third = Math.ceil(said.length / 3);
    return [0, 1, 2].map((i) => [{ text: said.slice(i * third, (i + 1) * third) }]);
  }

  handle(req, res) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let body = {};
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
      } catch {}
      const path = new URL(req.url, "http://fake").pathname;
      this.requests.push({ path, body });
      const streamed = path.endsWith(":streamGenerateContent");
      if (!streamed && !path.endsWith(":generateContent")) {
        // countTokens and the like.
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ totalTokens: 10 }));
        return;
      }
      const turn = (body.tools ?? []).length > 0;
      if (!streamed) {
        // A side call; one that asks for JSON gets an object naming the usual choices.
        const json = body.generationConfig?.responseMimeType === "application/json";
        const text = json ? JSON.stringify({ reasoning: "fake", model_choice: "flash",
                                             next_speaker: "user" })
                          : "ok";
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(answer([{ text }], true)));
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const send = (value) => res.write(`data: ${JSON.stringify(value)}\r\n\r\n`);
      const script = turn ? this.script(body) : [[{ text: "ok" }]];
      if (script === "slow") {
        send(answer([{ text: "thinking" }], false));
        this.open.add(res);
        res.on("close", () => this.open.delete(res));
        return;
      }
      script.forEach((parts, i) => send(answer(parts, i === script.length - 1)));
      res.end();
    });
  }
}

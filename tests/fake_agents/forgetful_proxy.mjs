// Runs the ACP agent given as its first argument (a node script) and passes every line between
// it and the client unchanged, except that it answers "session/load" and "session/resume" of the
// sessions named in FAKE_FORGET_SESSIONS (comma-separated) itself with the error an agent gives
// for a session it no longer knows, as after a restart. Each refusal is recorded in
// FAKE_ACP_RECORD as {"method":"refused/<method>","params":...}. With FAKE_PROXY_EXIT_MID_SLOW=1
// it exits, leaving its agent running, once the agent has sent the first line after a prompt
// whose text starts with "!slow".
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const forgotten = new Set((process.env.FAKE_FORGET_SESSIONS ?? "").split(",").filter(Boolean));
let slowPrompt = false;
const agent = spawn(process.execPath, [process.argv[2]], { stdio: ["pipe", "pipe", "inherit"] });
agent.on("exit", (code) => process.exit(code ?? 1));

createInterface({ input: process.stdin }).on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    agent.stdin.write(line + "\n");
    return;
  }
  if (message.method === "session/prompt" && message.params?.prompt?.[0]?.text?.startsWith("!slow")) {
    slowPrompt = process.env.FAKE_PROXY_EXIT_MID_SLOW === "1";
  }
  const restore = message.method === "session/load" || message.method === "session/resume";
  if (restore && forgotten.has(message.params?.sessionId)) {
    if (process.env.FAKE_ACP_RECORD) {
      appendFileSync(
        process.env.FAKE_ACP_RECORD,
        JSON.stringify({ method: `refused/${message.method}`, params: message.params }) + "\n",
      );
    }
    const error = { code: -32002, message: "Unknown sessionId", data: message.params.sessionId };
    process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: message.id, error }) + "\n");
    return;
  }
  agent.stdin.write(line + "\n");
}).on("close", () => agent.stdin.end());

createInterface({ input: agent.stdout }).on("line", (line) => {
  process.stdout.write(line + "\n");
  if (slowPrompt) process.exit(4);
});

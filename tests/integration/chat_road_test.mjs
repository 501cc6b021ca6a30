// The browser chat's road through the built quillbay_desktop, on a fresh data folder: an agent
// CLI found on the user's machine (a fake "gemini" on the SDK-based fake agent, in the folder
// npm's global installs use) takes the first prompt without waiting for its version to be
// asked, and a stop closes the chat sockets at once. Run by CTest with QB_DESKTOP_PROGRAM naming
// the built program.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client, Daemon, descendants, eventually, processesWithEnv,
         stillRunning } from "./daemon_clients.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_agents",
                       "acp_agent.mjs");

const root = mkdtempSync(join(tmpdir(), "qb-chat-road-"));
const data = join(root, "data");
const home = join(root, "home");
const project = join(root, "project");
// The version probe of the agent's executable answers only once this file exists.
const versionGate = join(root, "version-may-answer");
const bin = join(home, ".npm-global", "bin");
for (const dir of [data, project, bin]) mkdirSync(dir, { recursive: true });
writeFileSync(join(data, "settings.json"), JSON.stringify({
  onboarded: true, default_agent: "gemini", enabled_agents: ["gemini"],
  default_workspace: project }));
writeFileSync(join(bin, "gemini"),
              "#!/bin/sh\n" +
              `if [ "$1" = "--version" ]; then\n` +
              `  while [ ! -e '${versionGate}' ]; do sleep 0.05; done\n` +
              "  echo 9.9.9; exit 0\nfi\n" +
              `exec node '${fakeAgent}' "$@"\n`);
chmodSync(join(bin, "gemini"), 0o755);

const marker = `QUILLBAY_DATA_DIR=${data}`;
const env = { QUILLBAY_DATA_DIR: data, HOME: home };
const text = (frame) => frame.kind === "acp_notification" ? frame.payload?.update?.content?.text
                                                           : undefined;
const turnEnded = (f) => f.kind === "turn_status" && f.active === false;

let daemon;
const first = {};  // what the first test leaves for the next
after(async () => {
  writeFileSync(versionGate, "");
  if (daemon && daemon.child.exitCode === null && daemon.child.signalCode === null)
    await daemon.stop("SIGKILL").catch(() => {});
  for (const { pid } of processesWithEnv(marker)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  rmSync(root, { recursive: true, force: true });
});

test("the first prompt reaches the agent without waiting for its version", async (t) => {
  daemon = new Daemon(program, env);
  const { base } = await daemon.address;
  const token = JSON.parse(readFileSync(join(data, "auth.json"), "utf8")).token;
  const chat = await Client.open(`${base.replace(/^http/, "ws")}ws/chat?chat_id=road`, token);
  assert.equal((await chat.until(() => true)).kind, "config");

  // Nothing knows the agent's executable yet: it is searched for on this first prompt, and its
  // version probe does not answer while the prompt goes its way.
  const sent = Date.now();
  chat.send({ type: "message", text: "hi", agent: "gemini" });
  await chat.until((f) => text(f) === " world", 20000);
  await chat.until(turnEnded);
  t.diagnostic(`first prompt to its reply: ${Date.now() - sent} ms`);

  // The version still reaches the detection file, once the probe answers.
  writeFileSync(versionGate, "");
  const detected = () => {
    try {
      return JSON.parse(readFileSync(join(data, "agents.detected.json"), "utf8"))
        .agents?.gemini?.default?.version;
    } catch {
      return undefined;
    }
  };
  assert.equal(await eventually("the probed version is recorded", detected), "9.9.9");

  first.chat = chat;
});

test("a stop closes the chat sockets at once and leaves nothing behind", async (t) => {
  // The chat is connected and its agent runs: the socket gets a close frame at once ("going
  // away"), the program does not wait for the chat, and nothing of the run is left.
  const chat = first.chat;
  const children = descendants(daemon.pid);
  assert.ok(children.some((p) => p.cmdline.includes("acp_agent.mjs")), JSON.stringify(children));
  const stopping = Date.now();
  const ended = daemon.stop("SIGTERM");
  await eventually("the chat socket is closed", () => chat.closed, 10000);
  t.diagnostic(`SIGTERM to the chat's close frame: ${Date.now() - stopping} ms`);
  assert.equal(chat.closeCode, 1001);
  assert.deepEqual(await ended, { code: 0, signal: null }, daemon.output.join("\n"));
  t.diagnostic(`SIGTERM to exit: ${Date.now() - stopping} ms`);
  assert.ok(!daemon.output.some((l) => l.includes("websocket session failed")),
            daemon.output.join("\n"));
  const left = () => [...stillRunning(children), ...processesWithEnv(marker)];
  await eventually("no process of the run is left", () => left().length === 0, 10000);
});

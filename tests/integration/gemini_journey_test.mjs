// A user's journey with a real agent CLI through the built quillbay_desktop's chat socket, on a
// fresh data folder: the Gemini CLI from npm (pinned in tests/package.json, found where npm's
// global installs go) answered by a fake Gemini server on loopback. A prompt, a tool call with
// its permission request and answer (a file written), a cancel, a restart and a reopened chat
// that goes on with its conversation in one agent, and nothing left after the stop. Run by CTest
// with QB_DESKTOP_PROGRAM naming the built program.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client, Daemon, curl, descendants, eventually, processesWithEnv,
         stillRunning } from "./daemon_clients.mjs";
import { FakeGemini, userPrompts } from "./fake_gemini.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
const cli = join(dirname(fileURLToPath(import.meta.url)), "..", "node_modules", "@google",
                 "gemini-cli", "bundle", "gemini.js");
assert.ok(existsSync(cli), `${cli} is missing: run npm ci in tests/`);

const root = mkdtempSync(join(tmpdir(), "qb-gemini-journey-"));
const data = join(root, "data");
const home = join(root, "home");
const project = join(root, "project");
for (const dir of [data, project, join(home, ".gemini"), join(home, ".npm-global", "bin")])
  mkdirSync(dir, { recursive: true });
// The CLI as `npm install -g` leaves it for a user whose npm prefix is ~/.npm-global.
const gemini = join(home, ".npm-global", "bin", "gemini");
symlinkSync(cli, gemini);
// Headless runs need an auth type and a trusted folder; nothing may reach the network.
writeFileSync(join(home, ".gemini", "settings.json"), JSON.stringify({
  security: { auth: { selectedType: "gemini-api-key" } },
  privacy: { usageStatisticsEnabled: false },
  general: { disableAutoUpdate: true, disableUpdateNag: true },
  telemetry: { enabled: false } }));
writeFileSync(join(home, ".gemini", "trustedFolders.json"),
              JSON.stringify({ [project]: "TRUST_FOLDER" }));
writeFileSync(join(data, "settings.json"), JSON.stringify({
  onboarded: true, default_agent: "gemini", enabled_agents: ["gemini"],
  default_workspace: project }));

const model = new FakeGemini();
const marker = `QUILLBAY_DATA_DIR=${data}`;
// The text of the agent's reply in a frame, if it carries a piece of one.
const text = (frame) => frame.kind === "acp_notification" &&
                        frame.payload?.update?.sessionUpdate === "agent_message_chunk"
  ? frame.payload.update.content?.text : undefined;
const turnEnded = (f) => f.kind === "turn_status" && f.active === false;
// Every process of the CLI (it starts itself again as a child node process).
const agents = (daemon) => descendants(daemon.pid).filter((p) => p.cmdline.includes(gemini));

const runs = [];
let env;
let daemon;
let auth;
const journey = {};  // what one step leaves for the next

async function startDaemon() {
  daemon = new Daemon(program, env);
  runs.push(daemon);
  await daemon.address;
  auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
  return daemon;
}
const chatUrl = () => `ws://127.0.0.1:${auth.port}/qb/ws/chat?chat_id=journey`;
async function openChat() {
  const chat = await Client.open(chatUrl(), auth.token);
  assert.equal((await chat.until(() => true)).kind, "config");
  return chat;
}
// The agent's reply in the frames up to the end of the turn.
async function replyOfTurn(chat) {
  let reply = "";
  await chat.until((f) => {
    reply += text(f) ?? "";
    return turnEnded(f);
  }, 60000);
  return reply;
}
// Stops the program with SIGTERM while `chat` is open: the chat is told the server goes away,
// the program ends with status 0 and no process of the run is left.
async function stopAndCheck(t, chat) {
  const children = descendants(daemon.pid);
  const started = Date.now();
  const ended = daemon.stop("SIGTERM");
  await eventually("the chat socket is closed", () => chat.closed, 10000);
  assert.equal(chat.closeCode, 1001);
  assert.deepEqual(await ended, { code: 0, signal: null }, daemon.output.join("\n"));
  t.diagnostic(`SIGTERM to exit: ${Date.now() - started} ms`);
  const left = () => [...stillRunning(children), ...processesWithEnv(marker)];
  await eventually("no process of the run is left", () => left().length === 0, 10000)
    .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(left(), null, 1)}`));
}

before(async () => {
  const url = await model.start();
  env = { QUILLBAY_DATA_DIR: data, HOME: home, GEMINI_API_KEY: "fake-key",
          GOOGLE_GEMINI_BASE_URL: url };
  await startDaemon();
});

after(async () => {
  for (const run of runs) {
    if (run.child.exitCode === null && run.child.signalCode === null)
      await run.stop("SIGKILL").catch(() => {});
  }
  for (const { pid } of processesWithEnv(marker)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  await model.stop();
  rmSync(root, { recursive: true, force: true });
});

test("a prompt, a tool call with its permission, and a cancel", async (t) => {
  const chat = await openChat();
  const sent = Date.now();
  chat.send({ type: "message", text: "hello there", agent: "gemini" });
  journey.session = (await chat.until((f) => f.kind === "session_ready", 60000)).session_id;
  assert.ok(journey.session);
  t.diagnostic(`first prompt to its session: ${Date.now() - sent} ms`);
  assert.equal(await replyOfTurn(chat), "you said: hello there");

  // The model calls the CLI's file-writing tool: the CLI asks, the user allows it once.
  chat.send({ type: "message", text: "write notes.txt some words" });
  const asked = await chat.until((f) => f.kind === "permission_request", 60000);
  const once = asked.request.options.find((o) => o.kind === "allow_once");
  assert.ok(once, JSON.stringify(asked.request.options));
  chat.send({ type: "permission_response", requestId: asked.request_id, optionId: once.optionId });
  await chat.until((f) => f.kind === "acp_notification" &&
                          f.payload?.update?.sessionUpdate === "tool_call_update" &&
                          f.payload.update.status === "completed", 60000);
  await chat.until((f) => text(f)?.startsWith("wrote"), 60000);
  await chat.until(turnEnded, 60000);
  assert.equal(readFileSync(join(project, "notes.txt"), "utf8"), "some words");

  // A turn the model holds open is cancelled.
  chat.send({ type: "message", text: "slow" });
  await chat.until((f) => text(f) === "thinking", 60000);
  chat.send({ type: "cancel" });
  await chat.until(turnEnded, 30000);
  assert.equal(agents(daemon).length, 2, JSON.stringify(agents(daemon)));
  journey.chat = chat;
});

test("a stop closes the chat and ends the agent", async (t) => {
  const chat = journey.chat;
  await stopAndCheck(t, chat);
});

test("after a restart the reopened chat goes on with its conversation in one agent", async (t) => {
  await startDaemon();
  // The chat comes back and asks for its session, with its history.
  const reopened = await openChat();
  reopened.send({ type: "resume_session", sessionId: journey.session, agent: "gemini",
                  replay: true });
  const ready = await reopened.until((f) => f.kind === "session_ready", 60000);
  assert.equal(ready.session_id, journey.session);
  await reopened.until((f) => f.kind === "session_info", 60000);
  // The page is loaded again: the chat's socket goes and a new one comes.
  await reopened.close();
  const chat = await openChat();
  const turnsBefore = model.turns().length;
  chat.send({ type: "message", text: "what did I say" });
  assert.equal(await replyOfTurn(chat), "you said: what did I say");
  // The model is given the conversation so far: the prompts before the restart come first.
  const asked = model.turns().slice(turnsBefore).at(-1);
  assert.deepEqual(userPrompts(asked.body).filter((p) => p !== "slow"),
                   ["hello there", "write notes.txt some words", "what did I say"]);
  assert.equal(agents(daemon).length, 2, JSON.stringify(agents(daemon)));
  const runtimes = JSON.parse((await curl(`http://127.0.0.1:${auth.port}/qb/api/agents/runtime`,
                                          { token: auth.token })).body);
  assert.equal(runtimes.length, 1, JSON.stringify(runtimes));
  assert.equal(runtimes[0].session_id, journey.session);
  assert.deepEqual(runtimes[0].attached_routes, [{ channel_kind: "web", chat_id: "journey" }]);

  await stopAndCheck(t, chat);
});

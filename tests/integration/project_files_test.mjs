// What the built quillbay_desktop writes into a user's project, and what it leaves there. The
// project is a git repository whose tracked .gemini/settings.json has no final line feed; the
// agent is the fake ACP agent behind a `gemini` on PATH, which reads its MCP server from that
// file as Gemini CLI does. While a session runs, the file holds the program's entry without the
// MCP token (the agent takes the token from its environment and reaches the endpoint with it),
// no file of the project holds the token and `git status` shows only that file. The project is
// byte for byte as it was once the folder's last session has ended, after the program's stop, and
// after a kill at the next start. The MCP event streams of agents that exit leave no half-closed
// socket, and the stop ends the streams still open without a failure in its log. Run by CTest
// with QB_DESKTOP_PROGRAM naming the built program.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  Client, Daemon, cleanUp, curl, eventually, openSockets, processesWithEnv, tcpSockets,
} from "./daemon_clients.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_agents",
                       "acp_agent.mjs");

const root = mkdtempSync(join(tmpdir(), "qb-project-files-"));
const data = join(root, "data");
const home = join(root, "home");
const bin = join(root, "bin");
const project = join(root, "my project");
for (const dir of [home, bin, join(project, ".gemini")]) mkdirSync(dir, { recursive: true });
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, "settings.json"), '{"onboarded": true}\n', { mode: 0o600 });
// The Gemini CLI of this test: its version probe answered, everything else the fake agent.
writeFileSync(join(bin, "gemini"),
              `#!/bin/sh\nif [ "$1" = --version ]; then echo 0.72.0; exit 0; fi\n` +
              `exec node '${fakeAgent}' "$@"\n`);
chmodSync(join(bin, "gemini"), 0o755);

const git = (...args) => execFileSync("git", ["-C", project, ...args], { encoding: "utf8" });
const settingsFile = join(project, ".gemini", "settings.json");
const original = '{\n  "ui": {\n    "theme": "Dracula"\n  }\n}';
git("init", "-q");
writeFileSync(settingsFile, original);
writeFileSync(join(project, "README.md"), "shop\n");
git("add", ".");
git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first");
const exclude = readFileSync(join(project, ".git", "info", "exclude"));

const env = {
  QUILLBAY_DATA_DIR: data,
  HOME: home,
  SHELL: "/bin/sh",
  PATH: `${bin}:${process.env.PATH}`,
};

const text = (frame) => frame.kind === "acp_notification" ? frame.payload?.update?.content?.text
                                                           : undefined;
const turnEnded = (f) => f.kind === "turn_status" && f.active === false;

// Every file of the project (its .git left out) that holds `needle`.
function filesHolding(needle, dir = project) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name === ".git") continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(needle, path));
    else if (readFileSync(path, "latin1").includes(needle)) found.push(path);
  }
  return found;
}

// The project as it was before any session.
function assertUntouched() {
  assert.equal(readFileSync(settingsFile, "utf8"), original);
  assert.equal(git("status", "--porcelain", "--ignored"), "");
  assert.deepEqual(readFileSync(join(project, ".git", "info", "exclude")), exclude);
  assert.deepEqual(readdirSync(join(project, ".gemini")), ["settings.json"]);
}
const untouched = () => {
  try {
    assertUntouched();
    return true;
  } catch {
    return false;
  }
};

// The sockets of the program's port that the program holds half closed: the client has gone
// (CLOSE_WAIT, state 08 of /proc/net/tcp).
function halfClosed(pid, port) {
  const owned = new Set(openSockets(pid));
  return tcpSockets(port).filter((s) => s.state === "08" && owned.has(s.inode)).length;
}

let daemon;
let auth;
let base;

async function start() {
  daemon = new Daemon(program, env);
  base = (await daemon.address).base;
  auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
}

// A new chat of a Gemini thread in the project.
async function openChat() {
  const made = await curl(base + "api/workspace-threads/init", {
    token: auth.token, method: "POST", json: { agent_id: "gemini", workspace_path: project } });
  assert.equal(made.status, 200, made.body);
  const { chat_id } = JSON.parse(made.body);
  return Client.open(`${base.replace(/^http/, "ws")}ws/chat?chat_id=${chat_id}` +
                     `&token=${auth.token}`, undefined, `http://127.0.0.1:${auth.port}`);
}

// Has the chat's agent call the MCP endpoint through its project entry; gives the reply.
async function callThroughEntry(chat) {
  chat.send({ type: "message", text: "!mcp-entry tools/list" });
  const reply = text(await chat.until((f) => text(f)?.startsWith("entry "), 60000));
  await chat.until(turnEnded);
  return reply;
}

before(start);

after(() => cleanUp(daemon, data, root));

describe("the project of a Gemini session", () => {
  test("holds the entry without the token while the folder's sessions run", async () => {
    const first = await openChat();
    const second = await openChat();
    for (const chat of [first, second]) {
      const reply = await callThroughEntry(chat);
      // The agent reached the endpoint with the token of its environment: the tools answer.
      assert.match(reply, /^entry 200 .*"qb_mcp_preview"/, reply);
    }
    const settings = JSON.parse(readFileSync(settingsFile, "utf8"));
    assert.equal(settings.ui.theme, "Dracula");
    assert.deepEqual(settings.mcpServers.quillbay, {
      httpUrl: `http://127.0.0.1:${auth.port}/qb/mcp`,
      headers: { Authorization: "Bearer ${QUILLBAY_MCP_TOKEN}" },
    });
    assert.deepEqual(filesHolding(auth.mcp_token), []);
    assert.equal(git("status", "--porcelain"), " M .gemini/settings.json\n");

    // The agents exit one after the other: their event streams go with them, and the entry
    // stays until the folder's last session has ended.
    first.send({ type: "message", text: "!exit" });
    await eventually("the first agent's stream is closed",
                     () => halfClosed(daemon.pid, auth.port) === 0, 5000);
    assert.ok(JSON.parse(readFileSync(settingsFile, "utf8")).mcpServers.quillbay);
    second.send({ type: "message", text: "!exit" });
    await eventually("the second agent's stream is closed",
                     () => halfClosed(daemon.pid, auth.port) === 0, 5000);
    await eventually("the project is as it was", untouched);
    await first.close();
    await second.close();
  });

  test("is given back at the stop, and its event stream ends without a failure", async () => {
    const chat = await openChat();
    assert.match(await callThroughEntry(chat), /^entry 200 /);
    assert.ok(!untouched());
    const { code } = await daemon.stop("SIGTERM");
    assert.equal(code, 0);
    assertUntouched();
    const failures = daemon.output.filter((line) => line.includes("streamed body failed"));
    assert.deepEqual(failures, []);
  });

  test("left behind by a killed run is given back at the next start", async () => {
    await start();
    const chat = await openChat();
    assert.match(await callThroughEntry(chat), /^entry 200 /);
    await daemon.stop("SIGKILL");
    await eventually("the agent has ended with the program",
                     () => processesWithEnv(`QUILLBAY_DATA_DIR=${data}`).length === 0);
    assert.ok(!untouched());
    await start();
    assertUntouched();
    // The next session writes the entry again, with the new run's port.
    const again = await openChat();
    assert.match(await callThroughEntry(again), /^entry 200 /);
    await again.close();
    await daemon.stop("SIGTERM");
    assertUntouched();
  });
});

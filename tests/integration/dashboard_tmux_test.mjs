// The built qb_tui as a user drives it: in a tmux pane (keys sent with send-keys, the screen read
// with capture-pane), against the built quillbay_desktop on a temporary data folder and a free
// port with the SDK-based fake agent behind the chat. Run by CTest with QB_DESKTOP_PROGRAM and
// QB_TUI_PROGRAM naming the built programs. Every wait is on the pane's text, with a deadline.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client, Daemon, curl, eventually } from "./daemon_clients.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
const dashboard = process.env.QB_TUI_PROGRAM;
assert.ok(program && dashboard, "QB_DESKTOP_PROGRAM and QB_TUI_PROGRAM name the built programs");
const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_agents",
                       "acp_agent.mjs");

const root = mkdtempSync(join(tmpdir(), "qb-dashboard-"));
const data = join(root, "data");
const home = join(root, "home");
const record = join(root, "received.jsonl");
const tmuxDir = join(root, "tmux");
for (const dir of [home, tmuxDir]) mkdirSync(dir, { recursive: true });
// A data folder that has been through onboarding: the daemon starts at once.
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, "settings.json"), '{"onboarded": true}\n', { mode: 0o600 });
const env = {
  QUILLBAY_DATA_DIR: data,
  QUILLBAY_QB_AGENT_PATH: fakeAgent,
  FAKE_ACP_RECORD: record,
  HOME: home,
  SHELL: "/bin/sh",
  QUILLBAY_TUI_RETRY_MS: "200",  // the dashboard's sockets retry quickly
};
const tmuxEnv = { ...process.env, TMUX_TMPDIR: tmuxDir };

function tmux(...args) {
  return execFileSync("tmux", args, { env: tmuxEnv, encoding: "utf8",
                                      stdio: ["ignore", "pipe", "pipe"] });
}
const pane = "dash";
const screen = () => tmux("capture-pane", "-p", "-t", pane);
const alternate = () => tmux("display-message", "-p", "-t", pane, "#{alternate_on}").trim();
const keys = (...k) => tmux("send-keys", "-t", pane, ...k);
const literal = (text) => tmux("send-keys", "-t", pane, "-l", text);
// Types a line and presses Enter; waits until the input box shows it first, so that the Enter
// is not taken for part of a paste.
async function line(text) {
  literal(text);
  await shows(text.slice(-12));
  keys("Enter");
}
async function shows(text, ms = 60000) {
  return eventually(`the dashboard shows ${JSON.stringify(text)}`, () => {
    const s = screen();
    return s.includes(text) ? s : null;
  }, ms).catch((e) => {
    throw new Error(`${e.message}\n--- screen ---\n${screen()}\n--- agent ---\n${existsSync(record) ? readFileSync(record, "utf8").slice(-1500) : ""}\n--- daemon ---\n${(daemon?.output ?? []).slice(-40).join("\n")}`);
  });
}

// The turn has ended: the spinner line is gone.
const idle = () => eventually("the turn ends", () => !screen().includes("esc to interrupt"), 60000);

function received(method) {
  if (!existsSync(record)) return [];
  return readFileSync(record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => m.method === method).map((m) => m.params);
}

let daemon;
let base;
let auth;
const api = (path, options = {}) => curl(base + path, { token: auth.token, ...options });

// Starts qb_tui in the pane under a shell that records the terminal settings before and after
// and the exit code.
function startDashboard(name, args = "") {
  const vars = Object.entries({ ...env, TERM: "xterm-256color" })
    .map(([k, v]) => `${k}='${v}'`).join(" ");
  const script = `stty -g > ${root}/${name}.before; env ${vars} '${dashboard}' ${args}; ` +
    `echo "rc=$?"; stty -g > ${root}/${name}.after; exec sleep 600`;
  // A session of its own keeps the tmux server up: killing the last session ends the server,
  // and a new session asked for while it is still going away fails.
  try {
    tmux("has-session", "-t", "keep");
  } catch {
    tmux("new-session", "-d", "-s", "keep", "sleep", "3600");
  }
  try {
    tmux("kill-session", "-t", pane);
  } catch {}
  tmux("new-session", "-d", "-s", pane, "-x", "130", "-y", "44", "sh", "-c", script);
}
// The dashboard's process: the one child of the pane's shell.
function dashboardPid() {
  const shell = tmux("display-message", "-p", "-t", pane, "#{pane_pid}").trim();
  const children = readFileSync(`/proc/${shell}/task/${shell}/children`, "utf8").trim();
  return Number(children.split(" ")[0]);
}
const sttyRestored = (name) =>
  readFileSync(join(root, `${name}.before`), "utf8") ===
  readFileSync(join(root, `${name}.after`), "utf8");

before(async () => {
  daemon = new Daemon(program, env);
  const address = await daemon.address;
  base = address.base;
  auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
  // New chats run the built-in agent, the fake one here.
  const picked = await api("api/launcher/default-agent", { method: "PUT",
                                                           json: { agentId: "qb-agent" } });
  assert.equal(picked.status, 200, picked.body);
});

after(async () => {
  try {
    tmux("kill-server");
  } catch {}
  await daemon?.stop("SIGTERM").catch(() => daemon.stop("SIGKILL"));
  rmSync(root, { recursive: true, force: true });
});

describe("the dashboard in a terminal", () => {
  test("welcome, help, pickers, chat, tools, permissions, modes, sessions, live lists, quit", async () => {
    startDashboard("first");
    await shows("Tip  type / for commands, or just write and press Enter");
    assert.equal(alternate(), "1");

    // /help answers at once, on the welcome screen too; /clear brings the welcome back.
    await line("/help");
    await shows("/status runtime status");
    assert.match(screen(), /\/allow \[number\|option-id\] answer permission/);
    await shows("/clear clear chat");
    await line("/clear");
    await shows("Tip  type / for commands, or just write and press Enter");

    // The agent picker lists the daemon's agents; a pick is stored in the launcher preferences.
    await line("/agent");
    const agents = await shows("settings / agents");
    assert.match(agents, /qb-agent/);
    const listed = JSON.parse((await api("api/agents")).body).agents.map((a) => a.id);
    const row = listed.indexOf("qb-agent");
    for (let i = 0; i < row; ++i) keys("Down");
    keys("Enter");
    await shows("selected agent qb-agent");
    await eventually("the pick is stored", async () =>
      JSON.parse((await api("api/launcher/preferences")).body).selectedAgent === "qb-agent");

    // Profile: "direct" is always the first row; workspace: the built-in one.
    await line("/profile");
    await shows("no managed profile");
    keys("Enter");
    await shows("direct profile");
    await line("/workspaces");
    const spaces = await shows("settings / workspaces");
    const builtin = JSON.parse((await api("api/workspaces")).body).workspaces[0].path;
    assert.ok(spaces.includes(builtin), spaces);
    keys("Enter");
    await shows(`selected workspace ${builtin}`);
    await eventually("the workspace is stored", async () =>
      JSON.parse((await api("api/launcher/preferences")).body)
        .agentPreferences?.["qb-agent"]?.workspace === builtin);
    await shows("workspace " + builtin);

    // The runtime status popup, then a chat: streamed text, a tool call, a permission.
    await line("/status");
    await shows("runtime status");
    keys("Escape");
    await eventually("the popup closes", () => !screen().includes("runtime status"));
    await line('!say ["Hel","lo wor","ld"]');
    await shows("Hello world");
    await idle();
    await line("!tool");
    await shows("ls -la");
    await shows("listed");
    await idle();
    await line("!ask");
    await shows("Permission required: Write file");
    await shows("1 Allow (allow)");
    await line("/allow 1");
    await shows("permission allow");
    assert.equal(received("permission/answer").at(-1).outcome.optionId, "allow");

    // Modes: the session offers none, so the aliases name them; the daemon answers that modes
    // are no longer set per chat.
    await idle();
    await line("/mode");
    await shows("Usage: /mode default|plan|accept|bypass|dontask");
    await line("/mode accept-edits");
    await shows("requested mode acceptEdits");
    await shows("Session mode `acceptEdits` is no longer a route-level setting");

    // The daemon goes away: the chat gives up after its failed attempts; the daemon comes back
    // on the same port with a new token in auth.json, and `reconnect` picks that up.
    const port = auth.port;
    await daemon.stop("SIGTERM");
    await shows("Daemon unreachable. Type `reconnect` to retry.");
    daemon = new Daemon(program, env, port);
    await daemon.address;
    const old = auth.token;
    auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
    assert.notEqual(auth.token, old);
    const loads = received("session/load").length;
    await line("reconnect");
    // The reconnect's and the resume's notices can come and go between two looks at the screen;
    // the agent loading the first session again shows the resume.
    await eventually("the new daemon resumes session-1", () => {
      const seen = received("session/load");
      return seen.length > loads && seen.at(-1).sessionId === "session-1";
    }, 60000);
    // The new connection carries the session again (the daemon answers the resume); the HTTP
    // calls below use the new token.
    await shows("agent qb-agent  ready");

    // The runtime lists follow the daemon live while the status popup is open: another chat
    // starts a second agent.
    await line("/status");
    await shows("agents  1");
    const other = await Client.open(base.replace(/^http/, "ws") + "ws/chat?chat_id=other",
                                    auth.token);
    other.send({ type: "message", text: "hi", agent: "qb-agent" });
    await shows("agents  2");
    keys("Down", "Down", "Enter");
    await shows("runtime status / agents");
    keys("Escape", "Escape");
    await eventually("the popup closes", () => !screen().includes("runtime status"));
    other.socket.close();

    // Sessions: a new one, then back to the first.
    await idle();
    const first = received("session/new").length;
    await line("/new");
    await shows("Next message will start a new session.");
    await line("again");
    await eventually("a second session", () => received("session/new").length > first);
    await shows("hello world");
    // (every run of the fake agent numbers its sessions from 1)
    await line("/resume session-1");
    await shows("resuming session session-1");
    await shows("session session-1");

    // A double Ctrl+C quits and gives the terminal back.
    const pid = dashboardPid();
    keys("C-c");
    await shows("session session-1");
    assert.ok(existsSync(`/proc/${pid}`), "one Ctrl+C does not quit");
    keys("C-c");
    await shows("rc=0");
    assert.equal(alternate(), "0");
    assert.ok(sttyRestored("first"));
  });

  test("SIGTERM gives the terminal back", async () => {
    startDashboard("second");
    await shows("Tip");
    assert.equal(alternate(), "1");
    process.kill(dashboardPid(), "SIGTERM");
    await shows("rc=");
    assert.equal(alternate(), "0");
    assert.ok(sttyRestored("second"));
  });

  test("a server that never answers does not keep a double Ctrl+C from quitting", async () => {
    const sockets = [];
    const server = createServer((socket) => sockets.push(socket));  // accepts, never answers
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address();
    try {
      startDashboard("stalled", `--base-url http://127.0.0.1:${port}/qb --token t`);
      await eventually("the dashboard asks the server", () => sockets.length > 0);
      await eventually("the dashboard holds the alternate screen", () => alternate() === "1");
      assert.ok(!screen().includes("Tip"), "no frame before the start-up load ends");
      keys("C-c");
      keys("C-c");
      await shows("rc=0");
      assert.equal(alternate(), "0");
      assert.ok(sttyRestored("stalled"));
    } finally {
      for (const socket of sockets) socket.destroy();
      server.close();
    }
  });
});

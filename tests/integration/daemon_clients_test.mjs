// The built quillbay_desktop as its real clients see it: curl on the HTTP API and the `ws`
// package on the chat and terminal sockets, against the program started on a temporary data
// folder and a free port, with the SDK-based fake agent behind the chat and a fake agent CLI
// behind the launch. Run by CTest with QB_DESKTOP_PROGRAM naming the built program.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client, Daemon, curl, descendants, eventually, openSockets, processesWithEnv,
         socketInodes, stillRunning } from "./daemon_clients.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_agents",
                       "acp_agent.mjs");

const root = mkdtempSync(join(tmpdir(), "qb-daemon-clients-"));
const data = join(root, "fresh", "data");  // a fresh machine's, onboarding done
const home = join(root, "home");
const record = join(root, "received.jsonl");
// A folder with a space: the launched CLI runs there and must get it as one argument.
const project = join(root, "my project");
const tmuxDir = join(root, "tmux");
const exe = join(root, "my tools", "codex");
for (const dir of [home, project, tmuxDir, dirname(exe)]) mkdirSync(dir, { recursive: true });
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, "settings.json"), '{"onboarded": true}\n', { mode: 0o600 });
// The agent CLI of the launch: prints each argument in brackets and its folder, then echoes one
// typed line and keeps running until its terminal goes.
writeFileSync(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n" +
                   "echo \"cwd=$(pwd)\"; echo cli-ready; read line; echo \"got:$line\"\n" +
                   "exec sleep 300\n");
chmodSync(exe, 0o755);

const marker = `QUILLBAY_DATA_DIR=${data}`;  // in the environment of every process of a run
const env = {
  QUILLBAY_DATA_DIR: data,
  QUILLBAY_QB_AGENT_PATH: fakeAgent,  // the built-in agent is the fake one
  FAKE_ACP_RECORD: record,
  HOME: home,
  SHELL: "/bin/sh",
  TMUX_TMPDIR: tmuxDir,   // a tmux server of this test's own
  QUILLBAY_LOG: "debug",  // every request is logged: none may show its token
};

// What the agent received with `method`, in order.
function received(method) {
  let text = "";
  try {
    text = readFileSync(record, "utf8");
  } catch {
    return [];
  }
  return text.split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => m.method === method).map((m) => m.params);
}

const apiKey = "sk-e2e-secret-0123456789";  // of the model profile
const searchKey = "tvly-e2e-secret-9876";    // of the settings
const isHex64 = (t) => /^[0-9a-f]{64}$/.test(t);
const text = (frame) => frame.kind === "acp_notification" ? frame.payload?.update?.content?.text
                                                           : undefined;
const turnEnded = (f) => f.kind === "turn_status" && f.active === false;

// Every file below `dir` with its size and modification time, for telling whether a call wrote;
// the program's own log is left out.
function tree(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { recursive: true })) {
    if (entry.startsWith("logs/")) continue;
    const s = statSync(join(dir, entry), { throwIfNoEntry: false });
    if (s?.isFile()) out.push(`${entry} ${s.size} ${s.mtimeMs}`);
  }
  return out.sort();
}

let daemon;
const runs = [];  // every start of the program, in order
let base;    // http://127.0.0.1:<port>/qb/
let wsBase;  // ws://127.0.0.1:<port>/qb/
let auth;    // auth.json of the running program
const first = {};  // what the first run leaves for the restart to find

async function startDaemon() {
  daemon = new Daemon(program, env);
  runs.push(daemon);
  const address = await daemon.address;
  base = address.base;
  wsBase = base.replace(/^http/, "ws");
  auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
  return address;
}
const api = (path, options = {}) => curl(base + path, { token: auth.token, ...options });
const jsonOf = (answer) => {
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
};

before(async () => {
  await startDaemon();
});

after(async () => {
  // After a failure: nothing of the test may outlive it.
  for (const run of runs) {
    if (run.child.exitCode === null && run.child.signalCode === null) {
      await run.stop("SIGKILL").catch(() => {});
    }
  }
  for (const { pid } of [...stillRunning(seenChildren), ...processesWithEnv(marker)]) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  try {
    execFileSync("tmux", ["kill-server"], { env: { ...process.env, TMUX_TMPDIR: tmuxDir },
                                            stdio: "ignore" });
  } catch {}  // none left running
  rmSync(root, { recursive: true, force: true });
});

describe("a first run", () => {
  test("writes fresh private tokens and answers health and info", async (t) => {
    const { port, after } = await daemon.address;
    t.diagnostic(`spawn to printed address: ${after} ms`);
    assert.equal(statSync(join(data, "auth.json")).mode & 0o777, 0o600);
    assert.equal(auth.port, port);
    for (const key of ["token", "mcp_token", "bridge_token", "agent_token"]) {
      assert.ok(isHex64(auth[key]), `${key} is 64 hexadecimal digits`);
    }
    assert.equal(new Set([auth.token, auth.mcp_token, auth.bridge_token, auth.agent_token]).size,
                 4, "every token is its own");
    first.token = auth.token;

    const health = await curl(base + "api/service/health");
    assert.equal(health.status, 200);
    assert.equal(JSON.parse(health.body).service, "quillbay-server");
    // The API group admits this run's token only; the other tokens of the file do not open it.
    for (const token of [undefined, "a".repeat(64), auth.mcp_token, auth.bridge_token]) {
      assert.equal((await curl(base + "api/service/info", { token })).status, 401);
    }
    const info = jsonOf(await api("api/service/info"));
    assert.equal(info.port, port);
  });

  test("the chat streams a reply, cancels a turn and takes a permission answer", async () => {
    // The user picks the built-in agent (the fake one here) as the default of new chats.
    const picked = await api("api/launcher/default-agent", { method: "PUT",
                                                             json: { agentId: "qb-agent" } });
    assert.equal(picked.status, 200, picked.body);
    assert.equal(jsonOf(await api("api/launcher/preferences")).defaultAgent, "qb-agent");

    // A page of another site is refused even with the token; the daemon's own origin is not.
    const chatUrl = `${wsBase}ws/chat?chat_id=e2e&token=${auth.token}`;
    await assert.rejects(Client.open(chatUrl, undefined, "https://evil.example"),
                         /answered 403/);
    const chat = await Client.open(chatUrl, undefined, `http://127.0.0.1:${auth.port}`);
    const config = await chat.until((f) => true);
    assert.equal(config.kind, "config", JSON.stringify(config));
    assert.equal(config.channel_id, "web:e2e");
    assert.equal(config.default_agent, "qb-agent");

    chat.send({ type: "message", text: "  hi  ", agent: "qb-agent" });
    const ready = await chat.until((f) => f.kind === "session_ready");
    first.session = ready.session_id;
    assert.ok(first.session, JSON.stringify(ready));
    // The reply comes as separate streamed frames, in order, then the turn ends.
    await chat.until((f) => text(f) === "hello");
    await chat.until((f) => text(f) === " world");
    await chat.until(turnEnded);
    assert.deepEqual(received("session/prompt").map((p) => p.prompt[0].text), ["hi"]);

    // A running turn is cancelled; the route then takes the next message as usual.
    chat.send({ type: "message", text: "!wait-cancel" });
    await chat.until((f) => text(f) === "hello");
    chat.send({ type: "cancel" });
    await chat.until(turnEnded);
    assert.equal(received("session/cancel").length, 1);

    // A permission request reaches the client; its answer reaches the agent once.
    chat.send({ type: "message", text: "!ask" });
    const asked = await chat.until((f) => f.kind === "permission_request");
    const answer = { type: "permission_response", requestId: asked.request_id,
                     optionId: "allow" };
    chat.send(answer);
    await chat.until((f) => text(f) === "permission allow");
    await chat.until(turnEnded);
    chat.send(answer);
    const refused = await chat.until((f) => f.kind === "error");
    assert.match(refused.error, /permission request is not pending/);
    const answers = received("permission/answer");
    assert.equal(answers.length, 1);
    assert.equal(answers[0].outcome.optionId, "allow");
    // Every prompt went to the one session of this chat.
    assert.ok(received("session/prompt").every((p) => p.sessionId === first.session));
    // Kept open: the agent of a chat runs while a client is connected, and the stop must end it.
    first.chat = chat;
  });

  test("a terminal runs a command and replays its scrollback after a reconnect", async () => {
    const info = jsonOf(await api("api/sessions", { method: "POST",
                                                    json: { tool: "generic", cols: 100,
                                                            rows: 30 } }));
    assert.equal(info.tool, "generic");
    // A browser terminal: the token in the query, which no log may show.
    const url = `${wsBase}ws?session_id=${info.session_id}&token=${auth.token}`;
    const term = await Client.open(url);
    term.send("echo qb-$((40+2))\r");
    await term.output("qb-42");
    await term.close();

    // The session outlives its client: a new one is given the scrollback first, then goes on.
    const again = await Client.open(url);
    const scrollback = await again.next();
    assert.ok(scrollback.binary);
    assert.ok(scrollback.data.includes("qb-42"), scrollback.data);
    again.send("echo back-$((6*7))\r");
    await again.output("back-42");
    const listed = jsonOf(await api("api/sessions"));
    const mine = listed.find((s) => s.session_id === info.session_id);
    assert.deepEqual(mine?.status, { type: "running", tool: "generic" });
    await again.close();
    // Left running: the stop must end it.
  });

  test("a terminal on a tmux session shows in the tmux listing", async () => {
    const info = jsonOf(await api("api/sessions", {
      method: "POST", json: { tool: "generic", tmux_session: "e2e-main" } }));
    assert.equal(info.tool, "generic");
    const term = await Client.open(`${wsBase}ws?session_id=${info.session_id}`, auth.token);
    term.send("echo tm-$((3*3))\r");
    await term.output("tm-9");
    const listing = jsonOf(await api("api/tmux/sessions"));
    assert.deepEqual(listing, { available: true, sessions: ["e2e-main"] });
    const listed = jsonOf(await api("api/sessions"));
    assert.equal(listed.find((s) => s.session_id === info.session_id)?.tmux_session, "e2e-main");

    // tmux keeps its sessions beyond the program by design: its server is ended here, which
    // ends the terminal attached to it.
    execFileSync("tmux", ["kill-server"], { env: { ...process.env, TMUX_TMPDIR: tmuxDir } });
    await eventually("the terminal ends with its tmux session", () => term.closed);
    assert.deepEqual(jsonOf(await api("api/tmux/sessions")), { available: true, sessions: [] });
  });

  test("a launch is planned without a trace, then run in a terminal", async () => {
    // The agent's executable is chosen through the settings API.
    const patched = await api("api/settings", {
      method: "PATCH",
      json: [{ op: "add", path: "/launcher/agents",
               value: { codex: { executable: { path: exe },
                                 launch_args: { terminal: ["a b", "$(touch pwned)"] } } } }],
    });
    assert.equal(patched.status, 200, patched.body);

    const before = tree(data);
    const plans = [];
    for (let i = 0; i < 2; ++i) {
      plans.push(jsonOf(await api("api/launcher/plan", { method: "POST",
                                                         json: { agentId: "codex" } })));
    }
    assert.deepEqual(tree(data), before, "the dry plan wrote no file");
    const [plan, second] = plans;
    assert.equal(plan.agentId, "codex");
    assert.equal(plan.command, exe);
    assert.ok(plan.args.includes("a b") && plan.args.includes("$(touch pwned)"),
              JSON.stringify(plan.args));
    assert.notEqual(plan.launchId, second.launchId, "every plan draws its launch id");

    const unknown = await api("api/launcher/plan", { method: "POST", json: { agentId: "nope" } });
    assert.equal(unknown.status, 400);
    assert.equal(unknown.body, "unknown agent: 'nope'");

    const info = jsonOf(await api("api/sessions", {
      method: "POST", json: { tool: "codex", project_path: project } }));
    assert.equal(info.tool, "codex");
    assert.equal(info.project_path, project);
    assert.equal(info.launch_target, "codex");
    first.launch = info.session_id;
    const term = await Client.open(wsBase + "ws?session_id=" + info.session_id, auth.token);
    const shown = await term.output("cli-ready");
    // Each planned argument arrives as one, uninterpreted.
    assert.ok(shown.includes("[a b][$(touch pwned)]"), shown);
    assert.ok(shown.includes(`cwd=${project}`), shown);
    term.send("typed line\r");
    await term.output("got:typed line");
    // Kept open: the stop must end a connected terminal too.
    first.terminal = term;
    for (const dir of [project, data, root]) {
      assert.equal(statSync(join(dir, "pwned"), { throwIfNoEntry: false }), undefined);
    }
  });

  test("settings are replaced only against their revision and read back", async () => {
    // A secret of the settings is shown masked, and the document sent back with the mask keeps it.
    const stored = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
    const added = await api("api/settings", { method: "PATCH", json: [
      { op: "add", path: "/search_tool", value: { sources: { tavily: { api_key: searchKey } } } }] });
    assert.equal(added.status, 200, added.body);
    const read = await api("api/settings");
    assert.equal(read.status, 200);
    assert.ok(!read.body.includes(searchKey), read.body);
    const value = JSON.parse(read.body);
    const mask = value.search_tool.sources.tavily.api_key;
    assert.equal(value.launcher.agents.codex.executable.path, exe);
    const maskBack = await api("api/settings", { method: "PATCH", json: [
      { op: "replace", path: "/search_tool/sources/tavily/api_key", value: mask }] });
    assert.equal(maskBack.status, 400);
    const etag = read.headers.etag;
    assert.match(etag, /^"[0-9a-f]{64}"$/);

    value.default_agent = "qb-agent";
    const put = (ifMatch) => api("api/settings", { method: "PUT", json: value,
                                                   headers: ifMatch ? { "If-Match": ifMatch } : {} });
    assert.equal((await put()).status, 428);
    assert.equal((await put(`"${"0".repeat(64)}"`)).status, 412);
    const replaced = await put(etag);
    assert.equal(replaced.status, 200, replaced.body);
    assert.notEqual(replaced.headers.etag, etag);
    // The old revision is stale now.
    assert.equal((await put(etag)).status, 412);

    // A patch whose test fails changes nothing.
    const conflict = await api("api/settings", { method: "PATCH", json: [
      { op: "test", path: "/default_agent", value: "codex" },
      { op: "replace", path: "/default_agent", value: "gemini" }] });
    assert.equal(conflict.status, 409);
    const back = await api("api/settings");
    assert.equal(JSON.parse(back.body).default_agent, "qb-agent");
    assert.equal(back.headers.etag, replaced.headers.etag);
    assert.equal(stored().default_agent, "qb-agent");
    assert.equal(stored().search_tool.sources.tavily.api_key, searchKey);
    assert.equal(statSync(join(data, "settings.json")).mode & 0o777, 0o600);
  });

  test("a model profile is created, edited with its key masked, and read back", async () => {
    const secret = apiKey;
    const draft = (label, key) => ({
      label, provider: "deepseek", auth_mode: "api_key", credentials: { api_key: key },
      api_configs: { "openai-chat": { enabled: true } } });
    const created = jsonOf(await api("api/model-profiles", { method: "POST",
                                                             json: draft("Deep", secret) }));
    const id = created.id;
    assert.match(id, /^deepseek-[a-z0-9]{12}$/);
    assert.ok(!JSON.stringify(created).includes(secret));
    const file = join(data, "profiles", `${id}.json`);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(JSON.parse(readFileSync(file, "utf8")).credentials.api_key, secret);

    // Sending the mask back keeps the stored key.
    const mask = created.credentials.api_key;
    jsonOf(await api(`api/model-profiles/${id}`, { method: "PUT", json: draft("Renamed", mask) }));
    const read = jsonOf(await api(`api/model-profiles/${id}`));
    assert.equal(read.label, "Renamed");
    assert.equal(read.credentials.api_key, mask);
    assert.equal(JSON.parse(readFileSync(file, "utf8")).credentials.api_key, secret);
    const listed = await api("api/model-profiles");
    assert.ok(JSON.parse(listed.body).some((p) => p.id === id && p.label === "Renamed"));
    assert.ok(!listed.body.includes(secret));

    // A profile launch plan shows the key masked too.
    const before = tree(data);
    const plan = await api("api/launcher/plan", { method: "POST",
                                                  json: { profileId: id, launchTarget: "pi" } });
    assert.equal(plan.status, 200, plan.body);
    assert.deepEqual(tree(data), before, "the dry plan wrote no file");
    assert.ok(!plan.body.includes(secret), plan.body);
    first.profile = id;

    // A second profile, deleted again.
    const other = jsonOf(await api("api/model-profiles", { method: "POST",
                                                           json: draft("Other", "k") }));
    assert.deepEqual(jsonOf(await api(`api/model-profiles/${other.id}`, { method: "DELETE" })),
                     { deleted: other.id });
    assert.equal((await api(`api/model-profiles/${other.id}`)).status, 404);
  });

  test("workspaces are added, made default and read back", async () => {
    const start = jsonOf(await api("api/workspaces"));
    const builtin = start.workspaces.find((w) => w.is_builtin);
    assert.ok(builtin, JSON.stringify(start));

    const added = jsonOf(await api("api/workspaces", { method: "POST", json: { path: project } }));
    assert.equal(added.added, project);
    const missing = await api("api/workspaces", { method: "POST",
                                                  json: { path: join(root, "nowhere") } });
    assert.equal(missing.status, 400);
    assert.equal(missing.body,
                 `Path does not exist or is not a directory: ${join(root, "nowhere")}`);

    const made = jsonOf(await api("api/workspaces/default", { method: "PUT",
                                                              json: { path: project } }));
    assert.equal(made.default_workspace, project);
    const list = jsonOf(await api("api/workspaces"));
    assert.equal(list.workspaces[0].path, project);
    assert.equal(list.workspaces[0].is_default, true);
    const removeDefault = await api("api/workspaces/remove", { method: "POST",
                                                               json: { path: project } });
    assert.equal(removeDefault.status, 400);
    assert.equal(removeDefault.body, "Cannot remove the default workspace");
    first.workspaces = list;
  });

  test("SIGTERM stops the program and every process it started", async (t) => {
    // The stop comes in the middle of a turn, with a chat and a terminal client connected.
    first.chat.send({ type: "message", text: "!wait-cancel" });
    await first.chat.until((f) => text(f) === "hello");
    // The chat's agent, the shell and the launched CLI still run below the program.
    const children = descendants(daemon.pid);
    const shown = JSON.stringify(children, null, 1);
    assert.ok(children.some((p) => p.cmdline.includes("acp_agent.mjs")), shown);
    assert.ok(children.some((p) => p.cmdline.startsWith("sleep 300")), shown);
    assert.ok(children.length >= 3, shown);
    // None of them holds the program's sockets: the port is the program's alone.
    const ours = socketInodes(auth.port);
    for (const child of children) {
      assert.deepEqual(openSockets(child.pid).filter((inode) => ours.has(inode)), [],
                       child.cmdline);
    }
    await stopAndCheck(t, "SIGTERM", children);
    await eventually("the clients' connections end",
                     () => first.chat.closed && first.terminal.closed, 10000);
  });
});

// Stops the program with `signal`: it ends by itself with status 0, and neither `children` nor
// any other process of the run is left.
const seenChildren = [];  // for the clean-up after a failure
async function stopAndCheck(t, signal, children) {
  seenChildren.push(...children);
  const port = socketInodes(auth.port);
  const sockets = openSockets(daemon.pid).filter((inode) => port.has(inode));
  assert.ok(sockets.length > 0, "the program's listener is seen");
  const started = Date.now();
  const ended = await daemon.stop(signal);
  t.diagnostic(`${signal} to exit: ${Date.now() - started} ms`);
  assert.deepEqual(ended, { code: 0, signal: null }, daemon.output.join("\n"));
  // The program's sockets on its port are closed with it (another program may bind the port
  // meanwhile: its sockets are not these).
  const open = () => sockets.filter((inode) => socketInodes(auth.port).has(inode));
  await eventually("the program's sockets are closed", () => open().length === 0, 10000);
  const left = () => [...stillRunning(children), ...processesWithEnv(marker)];
  await eventually("no process of the run is left", () => left().length === 0, 10000)
    .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(left(), null, 1)}`));
}

describe("a restart on the same data folder", () => {
  before(async () => {
    await startDaemon();
  });

  test("makes new tokens and finds the thread, settings, profile and workspaces", async (t) => {
    assert.equal(statSync(join(data, "auth.json")).mode & 0o777, 0o600);
    assert.ok(isHex64(auth.token));
    assert.notEqual(auth.token, first.token);
    assert.equal((await curl(base + "api/service/info", { token: first.token })).status, 401);

    const loadsBefore = received("session/load").length;
    const newBefore = received("session/new").length;
    const chat = await Client.open(wsBase + "ws/chat?chat_id=e2e", auth.token);
    assert.equal((await chat.until(() => true)).kind, "config");
    chat.send({ type: "message", text: "again" });
    await chat.until((f) => text(f) === " world");
    await chat.until(turnEnded);
    // The chat's thread was found: its agent session is loaded, not made anew.
    const loads = received("session/load").slice(loadsBefore);
    assert.ok(loads.some((l) => l.sessionId === first.session), readFileSync(record, "utf8"));
    assert.equal(received("session/new").length, newBefore);
    assert.equal(received("session/prompt").at(-1).sessionId, first.session);
    await chat.close();

    assert.equal(JSON.parse((await api("api/settings")).body).default_agent, "qb-agent");
    assert.equal(jsonOf(await api(`api/model-profiles/${first.profile}`)).label, "Renamed");
    assert.deepEqual(jsonOf(await api("api/workspaces")), first.workspaces);
    // Terminals do not outlive the program.
    assert.deepEqual(jsonOf(await api("api/sessions")), []);

    await stopAndCheck(t, "SIGINT", descendants(daemon.pid));
  });

  test("no token or API key reached a log or the program's output", () => {
    const logs = join(data, "logs");
    const texts = runs.map((run) => run.output.join("\n"));
    for (const entry of readdirSync(logs, { recursive: true })) {
      if (statSync(join(logs, entry)).isFile()) texts.push(readFileSync(join(logs, entry), "utf8"));
    }
    assert.ok(texts.join("").includes("/qb/ws"), "the logs show the requests");
    for (const secret of [first.token, auth.token, auth.mcp_token, auth.bridge_token,
                          auth.agent_token, apiKey, searchKey]) {
      assert.ok(texts.every((t) => !t.includes(secret)), "a secret was logged");
    }
  });
});

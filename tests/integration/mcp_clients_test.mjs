// The MCP endpoint of the built quillbay_desktop with the official MCP TypeScript SDK as its
// client: initialize, the seven tools listed and each one called, bad calls answered with their
// exact errors; then a host agent (the SDK-based fake agent behind a web chat) runs two subagents
// in git worktrees of a real repository through the same endpoint, their status reaches the web
// chat, the wait returns both results, a failed subagent ends the wait with its error, and the
// worktrees go; the host also reaches the tools over its ACP connection. Run by CTest with QB_DESKTOP_PROGRAM naming the built program.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client as McpClient } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { Client, Daemon, cleanUp, curl } from "./daemon_clients.mjs";

const program = process.env.QB_DESKTOP_PROGRAM;
assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_agents",
                       "acp_agent.mjs");

const root = mkdtempSync(join(tmpdir(), "qb-mcp-clients-"));
const data = join(root, "data");
const home = join(root, "home");
const project = join(root, "shop app");
for (const dir of [home, project]) mkdirSync(dir, { recursive: true });
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, "settings.json"), '{"onboarded": true}\n', { mode: 0o600 });
const git = (...args) => execFileSync("git", ["-C", project, ...args], { encoding: "utf8" }).trim();
git("init", "-q");
writeFileSync(join(project, "README.md"), "shop\n");
// The skills the program installs into the project at the host agent's start are kept out of
// git by the repository's info/exclude, so the tree counts as clean.
git("add", "README.md");
git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first");

const env = {
  QUILLBAY_DATA_DIR: data,
  QUILLBAY_QB_AGENT_PATH: fakeAgent,
  FAKE_ACP_MCP_ACP: "1",  // the fake agents speak MCP over ACP too
  HOME: home,
  SHELL: "/bin/sh",
};

let daemon;
let auth;
let base;
let mcp;

async function connect(token) {
  const client = new McpClient({ name: "qb-test", version: "1.0.0" });
  const url = new URL(`${base}mcp`);
  if (token) url.searchParams.set("token", token);
  await client.connect(new StreamableHTTPClientTransport(url));
  return client;
}
const textOf = (result) => result.content[0].text;

before(async () => {
  daemon = new Daemon(program, env);
  base = (await daemon.address).base;
  auth = JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
  mcp = await connect(auth.mcp_token);
});

after(async () => {
  await mcp?.close().catch(() => {});
  await cleanUp(daemon, data, root);
});

describe("the MCP endpoint", () => {
  test("initializes and lists the seven tools", async () => {
    assert.deepEqual(mcp.getServerVersion(), { name: "quillbay", version: mcp.getServerVersion().version });
    assert.deepEqual(mcp.getServerCapabilities(), { tools: {} });
    const { tools } = await mcp.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [
      "qb_mcp_get_session_id", "qb_mcp_initialize_subagents", "qb_mcp_prepare_handover",
      "qb_mcp_preview", "qb_mcp_register_workspace", "qb_mcp_send_file",
      "qb_mcp_wait_for_subagents"]);
    // Every agent-kind property lists the catalog's agents.
    const init = tools.find((t) => t.name === "qb_mcp_initialize_subagents");
    assert.ok(JSON.stringify(init.inputSchema).includes('"qb-agent"'));
  });

  test("refuses a client without the MCP token inside a 200 answer", async () => {
    for (const token of [undefined, auth.token]) {
      const answer = await curl(`${base}mcp`, { method: "POST", token,
                                                json: { jsonrpc: "2.0", id: 1, method: "tools/list" } });
      assert.equal(answer.status, 200);
      assert.equal(answer.body, '{"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":' +
        '"Unauthorized — Quillbay MCP requires a token. Restart your coding agent so it reloads ' +
        'the MCP config written by the Quillbay daemon (includes ?token=… in the URL)."}}');
    }
    await assert.rejects(connect(undefined));
  });

  test("calls each tool", async () => {
    assert.equal(textOf(await mcp.callTool({ name: "qb_mcp_get_session_id",
                                             arguments: { session_id: " s-42 " } })), "s-42");
    const registered = await mcp.callTool({ name: "qb_mcp_register_workspace",
                                            arguments: { cwd: project } });
    assert.equal(textOf(registered), `Workspace ${project} registered successfully.`);
    assert.equal(textOf(await mcp.callTool({ name: "qb_mcp_register_workspace",
                                             arguments: { cwd: project } })),
                 `Workspace ${project} is already registered.`);
    const handover = await mcp.callTool({ name: "qb_mcp_prepare_handover",
                                          arguments: { cwd: project, agent_kind: "claude",
                                                       session_id: "s-42" } });
    assert.match(textOf(handover), /^Handover prepared\.\n\n[^]*\n\/pickup [A-HJ-NP-Z2-9]{4}\n\n/);
    const sent = await mcp.callTool({ name: "qb_mcp_send_file",
                                      arguments: { thread_id: "wt_none", file: "README.md" } });
    assert.equal(sent.isError, true);
    assert.match(textOf(sent), /^Failed to load thread runtime wt_none: /);
    const preview = await mcp.callTool({ name: "qb_mcp_preview",
                                         arguments: { port: 5173, cwd: project } });
    assert.equal(preview.isError, undefined);
    const owner = textOf(preview).match(
      /^Preview ready\.\n\nLocal owner: `http:\/\/127\.0\.0\.1:\d+\/qb\/preview\/u\/([a-z0-9-]+-port-5173-[0-9a-f]{16})`\n/);
    assert.ok(owner, textOf(preview));
    assert.match(textOf(preview), /\nPort: 5173\n/);
    const listed = await curl(`${base}api/previews`, { token: auth.token });
    assert.equal(listed.status, 200);
    const { previews } = JSON.parse(listed.body);
    assert.deepEqual(previews.map((p) => [p.slug, p.kind, p.port]), [[owner[1], "server", 5173]]);
    assert.match(previews[0].share_code, /^\d{6}$/);
    const closed = await curl(`${base}api/previews/${owner[1]}`, { method: "DELETE", token: auth.token });
    assert.equal(closed.body, `Preview ${owner[1]} closed`);
    const waited = await mcp.callTool({ name: "qb_mcp_wait_for_subagents",
                                        arguments: { thread_id: "wt_none" } });
    assert.equal(waited.isError, true);
    assert.match(textOf(waited), /^Failed to load thread runtime wt_none: /);
    const init = await mcp.callTool({ name: "qb_mcp_initialize_subagents",
                                      arguments: { thread_id: "t", cwd: project, mode: "fast",
                                                   agents: [] } });
    assert.equal(textOf(init),
                 "Unknown subagent mode `fast`. Valid modes: parallel, collaboration, brainstorming.");
  });

  test("answers bad calls with their exact errors", async () => {
    const cases = [
      [{ name: "nope", arguments: {} }, -32602, "Unknown tool: nope"],
      [{ name: "qb_mcp_send_file", arguments: { thread_id: "  " } }, -32602,
       "Missing required argument: thread_id"],
      [{ name: "qb_mcp_initialize_subagents",
         arguments: { thread_id: "t", cwd: project, mode: "parallel", agents: [] } }, -32602,
       "Missing required argument: agents"],
      [{ name: "qb_mcp_wait_for_subagents", arguments: { thread_id: "t", timeout_ms: -1 } },
       -32602, "Invalid arguments: invalid value: integer `-1`, expected u64"],
      [{ name: "qb_mcp_get_session_id", arguments: {} }, -32602,
       "Missing required arguments: provide session_id, channel_kind/chat_id, or agent_kind"],
    ];
    for (const [params, code, message] of cases) {
      await assert.rejects(mcp.callTool(params), (e) => {
        assert.equal(e.code, code);
        assert.equal(e.message, `MCP error ${code}: ${message}`);
        return true;
      });
    }
    await assert.rejects(mcp.ping(), (e) => e.code === -32601 &&
                                           e.message === "MCP error -32601: Method not found: ping");
    // Without "arguments" (the SDK always sends them) and with a bad version, through curl.
    const raw = async (body) =>
      (await curl(`${base}mcp`, { method: "POST", token: auth.mcp_token, json: body })).body;
    assert.equal(await raw({ jsonrpc: "2.0", id: 9, method: "tools/call", params: { name: "x" } }),
                 '{"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Missing arguments"}}');
    assert.equal(await raw({ jsonrpc: "1.0", id: 9, method: "tools/list" }),
                 '{"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}}');
  });
});

describe("a multi-agent turn", () => {
  test("two subagents work in worktrees, report, and the host cleans up", async () => {
    const api = (path, options = {}) => curl(base + path, { token: auth.token, ...options });
    const made = await api("api/workspace-threads/init", {
      method: "POST", json: { agent_id: "qb-agent", workspace_path: project } });
    assert.equal(made.status, 200, made.body);
    const { thread_id, chat_id } = JSON.parse(made.body);
    const chat = await Client.open(`${base.replace(/^http/, "ws")}ws/chat?chat_id=${chat_id}` +
                                   `&token=${auth.token}`, undefined, `http://127.0.0.1:${auth.port}`);
    const said = (prefix) => (f) => f.kind === "acp_notification" &&
      f.payload?.update?.content?.text?.startsWith(prefix);
    const statuses = [];
    const run = async (agents) => {
      chat.send({ type: "message", text: `!subagents ${JSON.stringify(agents)}` });
      const initText = (await chat.until((f) => {
        if (f.kind === "subagent_status") statuses.push(f.agent);
        return said("init ")(f);
      }, 60000)).payload.update.content.text.slice(5);
      assert.ok(initText.startsWith("{"), initText + "\n" + git("status", "--porcelain=v1", "--untracked-files=all"));
      const init = JSON.parse(initText);
      const waited = await chat.until((f) => {
        if (f.kind === "subagent_status") statuses.push(f.agent);
        return said("wait ")(f) || said("failed ")(f);
      }, 90000);
      const text = waited.payload.update.content.text;
      assert.ok(text.startsWith("wait "), text);
      await chat.until((f) => said("cleaned")(f) || said("failed ")(f), 30000);
      return { init, wait: JSON.parse(text.slice(5)) };
    };

    const first = await run([{ name: "Planner", kind: "qb-agent", task: "plan" },
                             { name: "Reviewer", agent_kind: "qb-agent", task: "review" }]);
    assert.equal(first.init.kind, "multi_agent_turn");
    assert.equal(first.init.started, true, JSON.stringify(first.init.start_errors));
    assert.equal(first.init.agents.length, 2);
    for (const agent of first.init.agents) {
      assert.equal(agent.status, "ready");
      assert.match(agent.branch, /^qb\/subagents\/a[0-9a-f]{7}\/(planner|reviewer)-[0-9a-f]{8}$/);
      assert.ok(agent.worktree.startsWith(join(data, "worktrees", "shop-app", first.init.turn.id)));
    }
    assert.equal(first.wait.complete, true);
    assert.equal(first.wait.timed_out, false);
    assert.equal(first.wait.turn_id, first.init.turn.id);
    assert.deepEqual(first.wait.agents.map((a) => [a.name, a.status]).sort(),
                     [["Planner", "completed"], ["Reviewer", "completed"]]);
    assert.deepEqual(first.wait.agents.map((a) => a.report.summary).sort(), ["did plan", "did review"]);
    // Each subagent's status reached the web chat: running, then completed.
    for (const name of ["Planner", "Reviewer"]) {
      const seen = statuses.filter((a) => a.name === name).map((a) => a.status);
      assert.deepEqual([seen[0], seen.at(-1)], ["running", "completed"], name);
    }
    for (const agent of first.wait.agents) assert.equal(existsSync(agent.worktree), false);
    assert.equal(git("branch", "--list", "qb/*"), "");

    const second = await run([{ name: "Builder", kind: "qb-agent", task: "build" },
                              { name: "Breaker", kind: "qb-agent", task: "!fail on purpose" }]);
    assert.equal(second.wait.complete, true);
    assert.equal(second.wait.turn_id, second.init.turn.id);
    const failed = second.wait.agents.find((a) => a.name === "Breaker");
    assert.equal(failed.status, "error");
    assert.equal(failed.report.status, "error");
    assert.equal(second.wait.agents.find((a) => a.name === "Builder").status, "completed");
    for (const agent of second.wait.agents) assert.equal(existsSync(agent.worktree), false);
    assert.equal(git("worktree", "list").split("\n").length, 1);

    // The same host reaches the same tools over its ACP connection.
    chat.send({ type: "message", text: "!mcp-acp tools/list" });
    const overAcp = await chat.until(said("mcp "), 30000);
    const listed = JSON.parse(overAcp.payload.update.content.text.slice(4));
    assert.equal(listed.tools.length, 7);
    chat.send({ type: "message", text: "!mcp-acp ping" });
    const refused = await chat.until(said("mcp "), 30000);
    assert.equal(refused.payload.update.content.text, "mcp error -32601 Method not found: ping null");
    await chat.close();
  });
});

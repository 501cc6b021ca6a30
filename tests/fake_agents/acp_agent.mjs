// A scripted ACP agent for the agent runtime tests, speaking ACP through the protocol's
// reference SDK over standard input and output. Behaviour is chosen by environment variables:
//   FAKE_ACP_RECORD=<file>       append every request and notification received as a JSON line
//   FAKE_ACP_FAIL_INITIALIZE=1   answer "initialize" with an error
//   FAKE_ACP_MCP_ACP=1           advertise mcpCapabilities.acp
//   FAKE_ACP_REPLAY=1            "session/load" replays two history updates before answering
//   FAKE_ACP_RESUME=1            advertise sessionCapabilities.resume and answer "session/resume"
//                                (without it the agent has no "session/resume" at all)
//   FAKE_ACP_EXIT_MID_PROMPT=1   a prompt streams one update, then the process exits
//   FAKE_ACP_RECORD_ENV=1        record, once at start, the QUILLBAY_* environment, PATH, the
//                                names of the variables called "path" in any letter case and
//                                the command-line arguments as {"method":"process",...}
//   FAKE_ACP_IGNORE_CANCEL=1     a prompt never ends, "session/cancel" or not
//   FAKE_ACP_ASK_PERMISSION=1    a prompt asks for permission and reports the chosen option
//   FAKE_ACP_STOP_READING=1      stop reading standard input after "initialize"
//   FAKE_ACP_PROBE_CLIENT=1      a prompt first calls "fs/read_text_file" on the client and
//                                reports the error it got
//   FAKE_ACP_REFUSE_SESSIONS=<n> refuse "session/new" while the record file (shared by every
//                                process of a test) holds at most <n> of them, this one counted
// A prompt whose first text block starts with one of these words picks a behaviour for itself:
//   "!wait-cancel"  streams "hello", then ends with stop reason "cancelled" once cancelled
//   "!exit"         streams "hello", then the process exits
//   "!slow <ms>"    streams "hello", waits <ms> milliseconds, then ends normally
//   "!say <json>"   streams each text of the JSON array as one agent message chunk, then ends
//                   normally (a protocol block may be split across chunks this way)
//   "!ask"          asks for permission with two options, records the answer as
//                   {"method":"permission/answer","params":...}, then streams
//                   "permission <option id>" or "permission cancelled"; a turn cancelled
//                   meanwhile ends with stop reason "cancelled"
//   "!tool"         reports a tool call running "ls -la", then completed, then streams "listed"
//   "!ask-empty"    asks for permission with no options, then streams "permission error <code>"
//                   or, when it was answered, "permission answered"
//   "!mcp-acp <method>" connects to the client's MCP server over ACP ("mcp/connect" with server
//                   id "quillbay"), sends <method> as "mcp/message", and streams "mcp <result
//                   JSON>" or "mcp error <code> <message> <data JSON>"
//   "!subagents <json>" as a host agent over the program's MCP endpoint (address and token from
//                   auth.json of QUILLBAY_DATA_DIR): starts the subagents of the JSON array in
//                   the session's folder for thread QUILLBAY_THREAD_ID, waits for them, streams
//                   "init <result>" and "wait <result>" (each tool result's text), then removes
//                   their worktrees and branches with git and streams "cleaned"
//   "!mcp-entry <method>" as an agent that reads its MCP server from its project settings:
//                   takes the "quillbay" entry of .gemini/settings.json in the session's folder,
//                   puts this process's environment into its "${NAME}" references, opens the
//                   entry's event stream (GET, left open until the process ends) and sends
//                   <method> as a request; streams "entry <stream status> <answer body>"
// A prompt that holds an assignment block (a subagent's task) is answered with "working on
// <task>" and a report of the assigned subagent, its block split across chunks: "error" when
// the task starts with "!fail", else "completed".
import { execFileSync } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
// An agent that speaks MCP over ACP reads its session requests by the unstable schema, which
// knows MCP servers of the "acp" kind.
const { agent, methods, ndJsonStream, RequestError } = await import(
  process.env.FAKE_ACP_MCP_ACP === "1" ? "@agentclientprotocol/sdk/unstable" : "@agentclientprotocol/sdk"
);

const env = process.env;
const on = (name) => env[name] === "1";

function record(method, params) {
  if (env.FAKE_ACP_RECORD) appendFileSync(env.FAKE_ACP_RECORD, JSON.stringify({ method, params }) + "\n");
}

function chunk(sessionId, text) {
  return {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  };
}

if (on("FAKE_ACP_RECORD_ENV")) {
  const quillbay = Object.fromEntries(
    Object.entries(env).filter(([name]) => name.startsWith("QUILLBAY_") && name !== "QUILLBAY_CHILD_RUN"),
  );
  const pathNames = Object.keys(env).filter((name) => name.toLowerCase() === "path").sort();
  record("process", { env: quillbay, path: env.PATH ?? null, pathNames, args: process.argv.slice(2) });
}

// The last assignment block of a prompt text, or null.
function assignmentIn(text) {
  const blocks = [...text.matchAll(/<qb-agent-protocol>([\s\S]*?)<\/qb-agent-protocol>/g)];
  for (const block of blocks.reverse()) {
    try {
      const value = JSON.parse(block[1]);
      if (value.kind === "assignment") return value;
    } catch {
      // not JSON: not an assignment
    }
  }
  return null;
}

// The event stream opened from the MCP entry, kept open until the process ends.
const entryStreams = [];

// Calls the program's MCP server as its project entry describes it; gives the text to stream.
async function callEntry(cwd, method) {
  const settings = JSON.parse(readFileSync(join(cwd, ".gemini", "settings.json"), "utf8"));
  const entry = settings.mcpServers.quillbay;
  const headers = Object.fromEntries(Object.entries(entry.headers ?? {}).map(
    ([name, value]) => [name, value.replace(/\$\{(\w+)\}/g, (_, v) => env[v] ?? "")]));
  const stream = await fetch(entry.httpUrl, { headers: { ...headers, Accept: "text/event-stream" } });
  entryStreams.push(stream.body.getReader());
  const answer = await fetch(entry.httpUrl, {
    method: "POST",
    headers: { ...headers, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params: {} }),
  });
  return `entry ${stream.status} ${await answer.text()}`;
}

// Runs a multi-agent turn through the program's MCP tools; gives the texts to stream.
async function hostSubagents(cwd, agents) {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import(
    "@modelcontextprotocol/sdk/client/streamableHttp.js"
  );
  const auth = JSON.parse(readFileSync(join(env.QUILLBAY_DATA_DIR, "auth.json"), "utf8"));
  const url = new URL(`http://127.0.0.1:${auth.port}/qb/mcp?token=${auth.mcp_token}`);
  const mcp = new Client({ name: "fake-host", version: "1.0.0" });
  await mcp.connect(new StreamableHTTPClientTransport(url));
  const thread_id = env.QUILLBAY_THREAD_ID;
  const call = async (name, args) => {
    const result = await mcp.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
    return result.content[0].text;
  };
  const texts = [];
  try {
    texts.push(`init ${await call("qb_mcp_initialize_subagents", { thread_id, cwd, mode: "parallel", agents })}`);
    const waited = await call("qb_mcp_wait_for_subagents", { thread_id, timeout_ms: 60000 });
    texts.push(`wait ${waited}`);
    for (const agent of JSON.parse(waited).agents) {
      execFileSync("git", ["-C", cwd, "worktree", "remove", "--force", agent.worktree]);
      execFileSync("git", ["-C", cwd, "branch", "-D", agent.branch]);
    }
    texts.push("cleaned");
  } catch (e) {
    texts.push(`failed ${e.message}`);
  } finally {
    await mcp.close();
  }
  return texts;
}

const cancels = new Map(); // sessionId -> resolve of the running prompt's cancel wait
const folders = new Map(); // sessionId -> the session's working folder
let sessions = 0;

const app = agent({ name: "fake-acp-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    record("initialize", params);
    if (on("FAKE_ACP_FAIL_INITIALIZE")) throw new RequestError(-32000, "initialize refused");
    if (on("FAKE_ACP_STOP_READING")) setImmediate(() => process.stdin.pause());
    return {
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: true,
        mcpCapabilities: on("FAKE_ACP_MCP_ACP") ? { acp: true } : {},
        sessionCapabilities: on("FAKE_ACP_RESUME") ? { resume: {} } : {},
      },
      authMethods: [],
    };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    record("session/new", params);
    const refuse = Number(env.FAKE_ACP_REFUSE_SESSIONS ?? 0);
    if (refuse > 0 && env.FAKE_ACP_RECORD) {
      const seen = readFileSync(env.FAKE_ACP_RECORD, "utf8")
        .split("\n")
        .filter((line) => line.includes('"method":"session/new"')).length;
      if (seen <= refuse) throw new RequestError(-32000, `session refused ${seen}`);
    }
    sessions += 1;
    folders.set(`session-${sessions}`, params.cwd);
    return { sessionId: `session-${sessions}` };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    record("session/load", params);
    if (on("FAKE_ACP_REPLAY")) {
      await client.notify(methods.client.session.update, chunk(params.sessionId, "history 1"));
      await client.notify(methods.client.session.update, chunk(params.sessionId, "history 2"));
    }
    return { modes: { currentModeId: "code", availableModes: [{ id: "code", name: "Code" }] } };
  })
  .onRequest(methods.agent.session.setMode, ({ params }) => {
    record("session/set_mode", params);
    return {};
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    record("session/prompt", params);
    const sessionId = params.sessionId;
    let wasCancelled = false;
    const cancelled = new Promise((resolve) =>
      cancels.set(sessionId, () => {
        wasCancelled = true;
        resolve();
      }),
    );
    if (on("FAKE_ACP_PROBE_CLIENT")) {
      let text = "fs call succeeded";
      try {
        await client.request(methods.client.fs.readTextFile, { sessionId, path: "/etc/hostname" });
      } catch (e) {
        text = `fs error ${e.code}`;
      }
      await client.notify(methods.client.session.update, chunk(sessionId, text));
    }
    if (on("FAKE_ACP_ASK_PERMISSION")) {
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: "call-1", title: "Write file" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "deny", name: "Deny", kind: "reject_once" },
        ],
      });
      const picked = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await client.notify(methods.client.session.update, chunk(sessionId, `permission ${picked}`));
      return { stopReason: "end_turn" };
    }
    const first = (params.prompt ?? []).find((b) => b.type === "text")?.text ?? "";
    const say = (text) => client.notify(methods.client.session.update, chunk(sessionId, text));
    if (first.startsWith("!mcp-acp ")) {
      try {
        const { connectionId } = await client.request("mcp/connect", { serverId: "quillbay" });
        const result = await client.request("mcp/message", {
          connectionId,
          method: first.slice(9),
          params: {},
        });
        await say(`mcp ${JSON.stringify(result)}`);
      } catch (e) {
        await say(`mcp error ${e.code} ${e.message} ${JSON.stringify(e.data ?? null)}`);
      }
      return { stopReason: "end_turn" };
    }
    if (first.startsWith("!mcp-entry ")) {
      await say(await callEntry(folders.get(sessionId), first.slice(11)));
      return { stopReason: "end_turn" };
    }
    if (first.startsWith("!subagents ")) {
      for (const text of await hostSubagents(folders.get(sessionId), JSON.parse(first.slice(11))))
        await say(text);
      return { stopReason: "end_turn" };
    }
    if (first.startsWith("!say ")) {
      for (const text of JSON.parse(first.slice(5))) await say(text);
      return { stopReason: "end_turn" };
    }
    if (first === "!tool") {
      const call = { toolCallId: "call-ls", title: "List files", kind: "execute",
                     rawInput: { command: "ls -la" } };
      await client.notify(methods.client.session.update,
                          { sessionId, update: { sessionUpdate: "tool_call", status: "in_progress", ...call } });
      await client.notify(methods.client.session.update,
                          { sessionId, update: { sessionUpdate: "tool_call_update", toolCallId: "call-ls",
                                                 status: "completed" } });
      await say("listed");
      return { stopReason: "end_turn" };
    }
    if (first === "!ask" || first === "!ask-empty") {
      const options =
        first === "!ask"
          ? [
              { optionId: "allow", name: "Allow", kind: "allow_once" },
              { optionId: "deny", name: "Deny", kind: "reject_once" },
            ]
          : [];
      try {
        const answer = await client.request(methods.client.session.requestPermission, {
          sessionId,
          toolCall: { toolCallId: "call-1", title: "Write file" },
          options,
        });
        record("permission/answer", answer);
        const picked = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
        await say(first === "!ask" ? `permission ${picked}` : "permission answered");
      } catch (e) {
        await say(`permission error ${e.code}`);
      }
      return { stopReason: wasCancelled ? "cancelled" : "end_turn" };
    }
    const assignment = assignmentIn(first);
    if (assignment) {
      const report = JSON.stringify({
        protocol: "qb-agent-protocol",
        kind: "report",
        turn_id: assignment.turn_id,
        from_agent_id: assignment.to_agent_id,
        status: assignment.task.startsWith("!fail") ? "error" : "completed",
        summary: `did ${assignment.task}`,
      });
      for (const text of [`working on ${assignment.task} <qb-agent-`, `protocol>${report}</qb-`, "agent-protocol>"])
        await say(text);
      return { stopReason: "end_turn" };
    }
    await client.notify(methods.client.session.update, chunk(sessionId, "hello"));
    if (on("FAKE_ACP_EXIT_MID_PROMPT") || first.startsWith("!exit")) process.exit(3);
    if (on("FAKE_ACP_IGNORE_CANCEL")) return new Promise(() => {});
    if (first.startsWith("!slow ")) {
      await new Promise((resolve) => setTimeout(resolve, Number(first.slice(6)) || 0));
    }
    if (env.FAKE_ACP_WAIT_CANCEL === "1" || first.startsWith("!wait-cancel")) {
      await cancelled;
      return { stopReason: "cancelled" };
    }
    await client.notify(methods.client.session.update, chunk(sessionId, " world"));
    return { stopReason: "end_turn" };
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    record("session/cancel", params);
    cancels.get(params.sessionId)?.();
  });

if (on("FAKE_ACP_RESUME")) {
  app.onRequest(methods.agent.session.resume, ({ params }) => {
    record("session/resume", params);
    return { modes: { currentModeId: "code", availableModes: [{ id: "code", name: "Code" }] } };
  });
}

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
connection.signal.addEventListener("abort", () => process.exit(0));

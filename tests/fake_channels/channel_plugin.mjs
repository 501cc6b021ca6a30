// A scripted channel plugin for the channel transport tests: the client side of an ACP
// connection over standard input and output, on the protocol's reference SDK. It learns its
// instance id and actor id from the answer to its "initialize", then runs a script of steps.
// Behaviour is chosen by environment variables:
//   FAKE_CHANNEL_RECORD=<file>         append what it receives as JSON lines:
//                                      {"kind":"initialize","response":...}
//                                      {"kind":"notification","method":"_qb/...","params":...}
//                                      {"kind":"permission","params":...,"answer":...}
//                                      {"kind":"prompt_answer","step":n,"result":...|"error":...}
//                                      {"kind":"script_done"}
//   FAKE_CHANNEL_SCRIPT=<json lines>   the steps, one JSON object a line (or, with
//   FAKE_CHANNEL_SCRIPT_FILE=<file>,   from a file), run in order once initialised:
//     {"op":"prompt","text":"hi"}      a prompt; optional members:
//                                        "chat" (default "42"), "sender" (default "u1"; null for
//                                        none), "scope" ("dm"), "addressedBy" ("dm"), "topic",
//                                        "messageId", "session" (the ACP session id when it
//                                        differs from the chat), "meta" (members laid over the
//                                        "qb.channel" object), "noMeta": true (no "qb.channel"),
//                                        "wait": false (go on without waiting for the answer)
//     {"op":"cancel","chat":"42"}      "session/cancel" with the same metadata members
//     {"op":"callback","chat":"42","data":"/new","messageId":"m1"}   "_qb/callback"; "context":
//                                      true puts the metadata under "context" instead
//     {"op":"heartbeat"}               one "_qb/heartbeat"
//     {"op":"silence"}                 stops the heartbeats of FAKE_CHANNEL_HEARTBEAT_MS
//     {"op":"await","method":"_qb/thread_reply","count":1}   waits until that many
//                                      notifications of the method (or, for
//                                      "_qb/request_permission", requests) have come
//     {"op":"exit","code":0}           ends the process
//   FAKE_CHANNEL_HEARTBEAT_MS=<n>      a "_qb/heartbeat" every n milliseconds (none by default)
//   FAKE_CHANNEL_PERMISSION=<answer>   how "_qb/request_permission" is answered: "selected"
//                                      (the first option, the default), "selected:<optionId>",
//                                      "cancelled", "error", "garbage" or "never"
//   FAKE_CHANNEL_CRASH_AFTER=<n>       exit with code 3 once n prompts have been answered
//   FAKE_CHANNEL_EXIT_AFTER_SCRIPT=1   end the process once the script is done
import { appendFileSync, readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { client, ndJsonStream, RequestError } from "@agentclientprotocol/sdk";

const env = process.env;

function record(entry) {
  if (env.FAKE_CHANNEL_RECORD) appendFileSync(env.FAKE_CHANNEL_RECORD, JSON.stringify(entry) + "\n");
}

function scriptSteps() {
  const text = env.FAKE_CHANNEL_SCRIPT_FILE
    ? readFileSync(env.FAKE_CHANNEL_SCRIPT_FILE, "utf8")
    : (env.FAKE_CHANNEL_SCRIPT ?? "");
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line));
}

// Permission answers still being given; the process lets them go out before it ends.
const answers = new Set();

// Notifications (and permission requests) received so far by method, and the waits for more.
const received = new Map();
const waiters = [];
function noteReceived(method) {
  received.set(method, (received.get(method) ?? 0) + 1);
  for (const w of [...waiters]) {
    if ((received.get(w.method) ?? 0) >= w.count) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve();
    }
  }
}
function awaitReceived(method, count) {
  if ((received.get(method) ?? 0) >= count) return Promise.resolve();
  return new Promise((resolve) => waiters.push({ method, count, resolve }));
}

function permissionAnswer(params) {
  const mode = env.FAKE_CHANNEL_PERMISSION ?? "selected";
  const options = params?.request?.options ?? [];
  if (mode === "never") return new Promise(() => {});
  if (mode === "error") throw new RequestError(-32000, "user closed the card");
  if (mode === "garbage") return { outcome: "yes please" };
  if (mode === "cancelled") return { outcome: { outcome: "cancelled" } };
  const optionId = mode.startsWith("selected:") ? mode.slice(9) : options[0]?.optionId;
  return { outcome: { outcome: "selected", optionId } };
}

const app = client({ name: "fake-channel-plugin" })
  .onRequest("_qb/request_permission", (p) => p, ({ params }) => {
    record({ kind: "permission", params, answer: env.FAKE_CHANNEL_PERMISSION ?? "selected" });
    const answering = Promise.resolve().then(() => permissionAnswer(params));
    answers.add(answering);
    answering.finally(() => answers.delete(answering)).catch(() => {});
    noteReceived("_qb/request_permission");
    return answering;
  })
  .onNotification("*", ({ method, params }) => {
    record({ kind: "notification", method, params });
    noteReceived(method);
  });

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
connection.signal.addEventListener("abort", () => process.exit(0));
const agent = connection.agent;

let host = { channelInstanceId: "", actorId: "" };
function context(step) {
  const ctx = {
    channelInstanceId: host.channelInstanceId,
    actorId: host.actorId,
    chatId: step.chat ?? "42",
    topicId: step.topic ?? null,
    senderId: step.sender === undefined ? "u1" : step.sender,
    platformMessageId: step.messageId ?? null,
    scope: step.scope ?? "dm",
    addressedBy: step.addressedBy ?? "dm",
  };
  return { ...ctx, ...(step.meta ?? {}) };
}
function meta(step) {
  return step.noMeta ? {} : { "qb.channel": context(step) };
}

let answered = 0;
function promptAnswered(index, outcome) {
  record({ kind: "prompt_answer", step: index, ...outcome });
  answered += 1;
  const crashAfter = Number(env.FAKE_CHANNEL_CRASH_AFTER ?? 0);
  if (crashAfter > 0 && answered >= crashAfter) process.exit(3);
}

async function runStep(step, index) {
  switch (step.op) {
    case "prompt": {
      const sending = agent
        .request("session/prompt", {
          sessionId: step.session ?? step.chat ?? "42",
          prompt: step.text === undefined ? [] : [{ type: "text", text: step.text }],
          _meta: meta(step),
        })
        .then(
          (result) => promptAnswered(index, { result }),
          (e) => promptAnswered(index, { error: { code: e.code, message: e.message } }),
        );
      if (step.wait !== false) await sending;
      return;
    }
    case "cancel":
      await agent.notify("session/cancel", { sessionId: step.session ?? step.chat ?? "42", _meta: meta(step) });
      return;
    case "callback": {
      const params = { chatId: step.chat ?? "42", messageId: step.messageId ?? "m1", data: step.data ?? "" };
      if (step.sender !== null) params.sender = { id: step.sender ?? "u1" };
      params[step.context ? "context" : "qb.channel"] = context(step);
      await agent.notify("_qb/callback", params);
      return;
    }
    case "heartbeat":
      await agent.notify("_qb/heartbeat", {});
      return;
    case "silence":
      clearInterval(beating);
      return;
    case "await":
      await awaitReceived(step.method, step.count ?? 1);
      return;
    case "exit":
      process.exit(step.code ?? 0);
  }
}

const init = await agent.request("initialize", {
  protocolVersion: 1,
  clientCapabilities: {},
  clientInfo: { name: "fake-channel-plugin", version: "0.0.0" },
});
record({ kind: "initialize", response: init });
host = { channelInstanceId: init._meta?.channelInstanceId ?? "", actorId: init._meta?.actorId ?? "" };

const beat = Number(env.FAKE_CHANNEL_HEARTBEAT_MS ?? 0);
const beating =
  beat > 0 ? setInterval(() => agent.notify("_qb/heartbeat", {}).catch(() => {}), beat) : undefined;

const steps = scriptSteps();
for (let i = 0; i < steps.length; i += 1) await runStep(steps[i], i);
record({ kind: "script_done" });
if (env.FAKE_CHANNEL_EXIT_AFTER_SCRIPT === "1") {
  // Answers that are ready are written before the process ends; "never" is not waited for.
  if ((env.FAKE_CHANNEL_PERMISSION ?? "") !== "never") await Promise.allSettled([...answers]);
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setImmediate(resolve));
  connection.close();
  process.exit(0);
}

import { describe, expect, it } from "vitest";
import {
  answerText,
  attachmentNote,
  canSend,
  chooseAgent,
  chooseRoute,
  cwdHeader,
  endpointUrl,
  formatSize,
  modelsFromAnswer,
  modelsUrl,
  planAttachments,
  requestBody,
  routesFor,
  visibleAgents,
  type Attachment,
} from "./model";

const MiB = 1024 * 1024;
const t = (key: string, values: Record<string, string | number> = {}) =>
  key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values[name]));

describe("routes and selection", () => {
  const profiles = [
    { id: "p1", label: "Kimi", provider: "moonshot", providerLabel: "Moonshot" },
    { id: "p2", label: "Blocked", provider: "x" },
    { id: "p 3", provider: "y", providerLabel: "Y" },
  ];
  const routes = routesFor({
    agent: { id: "claude" },
    agentLabel: "Claude",
    profiles,
    workspace: "/w",
    canLaunch: (profile) => profile.id !== "p2",
  });

  it("lists the direct route first and only profiles that can launch the agent", () => {
    expect(routes.map((r) => [r.id, r.profileLabel, r.providerLabel, r.workspace])).toEqual([
      ["claude:direct", "Direct", "Use existing CLI login", "/w"],
      ["claude:p1", "Kimi", "Moonshot", "/w"],
      ["claude:p 3", "p 3", "Y", "/w"],
    ]);
  });

  it("encodes agent and profile in the addresses", () => {
    const base = "http://127.0.0.1:12358/qb";
    expect(endpointUrl(base, routes[2]!, "openai-chat")).toBe(
      "http://127.0.0.1:12358/qb/local-agent/claude/p%203/v1/chat/completions",
    );
    expect(endpointUrl(base, routes[0]!, "anthropic")).toBe("http://127.0.0.1:12358/qb/local-agent/claude/direct/v1/messages");
    expect(endpointUrl(base, routes[0]!, "openai-responses")).toMatch(/\/v1\/responses$/);
    expect(modelsUrl(base, routes[1]!)).toBe("http://127.0.0.1:12358/qb/local-agent/claude/p1/v1/models");
  });

  const agents = [{ id: "claude" }, { id: "codex" }, { id: "pi" }];
  it.each([
    ["keeps a visible current agent", "pi", { enabledAgents: ["codex", "pi"], selectedAgent: "codex" }, "pi"],
    ["falls back to the preferred agent", "claude", { enabledAgents: ["codex", "pi"], selectedAgent: "pi" }, "pi"],
    ["falls back to the first visible", null, { enabledAgents: ["pi", "codex"], selectedAgent: "gone" }, "codex"],
    ["nothing when no agent is enabled", "claude", { enabledAgents: [] }, null],
  ])("agent choice %s", (_name, current, prefs, chosen) => {
    expect(chooseAgent(visibleAgents(agents, prefs), current, prefs)).toBe(chosen);
  });

  it("keeps an existing route and falls back to the first", () => {
    expect(chooseRoute(routes, "claude:p1")).toBe("claude:p1");
    expect(chooseRoute(routes, "codex:p1")).toBe("claude:direct");
    expect(chooseRoute([], "x")).toBeNull();
  });
});

describe("models", () => {
  it.each([
    ["a failed answer", false, { data: [{ id: "m" }] }, { models: [], model: "claude", failed: true }],
    ["an answer without data", true, { object: "list" }, { models: [], model: "claude", failed: true }],
    ["no JSON", true, undefined, { models: [], model: "claude", failed: true }],
    ["distinct trimmed ids", true, { data: [{ id: " a " }, { id: "" }, { id: "a" }, { id: 3 }, { id: "b" }] },
      { models: ["a", "b"], model: "a", failed: false }],
  ])("%s", (_name, ok, body, outcome) => {
    expect(modelsFromAnswer(ok, body, "claude")).toEqual(outcome);
  });
});

describe("attachments", () => {
  const file = (name: string, size: number) => ({ name, size, type: "application/pdf" });

  it("refuses a 30 MiB file", () => {
    const plan = planAttachments([], [file("big", 30 * MiB)]);
    expect(plan).toEqual({ accepted: [], tooLarge: 1, overTotal: 0 });
    expect(attachmentNote(plan, 0, t)).toBe("1 files exceed 25 MB.");
  });

  it("accepts two of three 15 MiB files and refuses the third by the total", () => {
    const plan = planAttachments([], [file("a", 15 * MiB), file("b", 15 * MiB), file("c", 15 * MiB)]);
    expect(plan.accepted.map((f) => f.name)).toEqual(["a", "b"]);
    expect(attachmentNote(plan, 0, t)).toBe("Total attachments exceed 40 MB.");
  });

  it("counts existing attachments in the total and joins the notes", () => {
    const existing = [{ id: "1", name: "x", mimeType: "image/png", size: 39.5 * MiB, dataUrl: "" }];
    const plan = planAttachments(existing, [file("small", MiB), file("tiny", 10), file("huge", 26 * MiB)]);
    expect(plan.accepted.map((f) => f.name)).toEqual(["tiny"]);
    expect(attachmentNote(plan, 2, t)).toBe("1 files exceed 25 MB. Total attachments exceed 40 MB. 2 files failed to read.");
  });

  it("accepts a file of exactly the single limit", () => {
    expect(planAttachments([], [file("edge", 25 * MiB)]).accepted).toHaveLength(1);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1025, "2 KB"],
    [MiB - 1, "1024 KB"],
    [MiB, "1.0 MB"],
    [9.96 * MiB, "10.0 MB"],
    [10 * MiB, "10 MB"],
    [24.6 * MiB, "25 MB"],
  ])("size %d reads %s", (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });
});

describe("request bodies", () => {
  const png: Attachment = { id: "1", name: "a.png", mimeType: "IMAGE/PNG", size: 3, dataUrl: "data:image/png;base64,AAA=" };
  const pdf: Attachment = { id: "2", name: "b.pdf", mimeType: "", size: 3, dataUrl: "data:application/pdf;base64,BBB=" };
  const raw: Attachment = { id: "3", name: "c.txt", mimeType: "text/plain", size: 2, dataUrl: "data:,hi" };

  it.each([
    ["openai-chat", { model: "m", messages: [{ role: "user", content: "hi" }], stream: false }],
    ["anthropic", { model: "m", max_tokens: 1024, messages: [{ role: "user", content: "hi" }], stream: false }],
    ["openai-responses", { model: "m", input: "hi", stream: false }],
  ] as const)("%s without attachments", (kind, body) => {
    expect(requestBody(kind, "m", "hi", [])).toEqual(body);
  });

  it("openai-chat with an image and a file", () => {
    expect(requestBody("openai-chat", "m", "look", [png, pdf])).toEqual({
      model: "m",
      messages: [{ role: "user", content: [
        { type: "text", text: "look" },
        { type: "image_url", image_url: { url: png.dataUrl } },
        { type: "input_file", filename: "b.pdf", file_data: pdf.dataUrl, media_type: "application/octet-stream" },
      ] }],
      stream: false,
    });
  });

  it("anthropic with attachments only sends no text part", () => {
    expect(requestBody("anthropic", "m", "   ", [png, pdf, raw])).toEqual({
      model: "m",
      max_tokens: 1024,
      messages: [{ role: "user", content: [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "AAA=" } },
        { type: "document", title: "b.pdf", source: { type: "base64", media_type: "application/pdf", data: "BBB=" } },
        { type: "document", title: "c.txt", source: { type: "base64", media_type: "text/plain", data: "data:,hi" } },
      ] }],
      stream: false,
    });
  });

  it("openai-responses with attachments", () => {
    expect(requestBody("openai-responses", "m", "x", [png, pdf])).toEqual({
      model: "m",
      input: [{ role: "user", content: [
        { type: "input_text", text: "x" },
        { type: "input_image", image_url: png.dataUrl },
        { type: "input_file", filename: "b.pdf", file_data: pdf.dataUrl },
      ] }],
      stream: false,
    });
  });
});

describe("answers", () => {
  it.each([
    ["chat reply", "openai-chat", 200, { choices: [{ message: { content: "QB_LOCAL_API_OK" } }] }, "QB_LOCAL_API_OK"],
    ["anthropic joins text entries", "anthropic", 200, { content: [{ type: "text", text: "a" }, { type: "tool_use" }, { text: "b" }] }, "ab"],
    ["responses output_text", "openai-responses", 200, { output_text: "done", output: [] }, "done"],
    ["responses output entries", "openai-responses", 200,
      { output: [{ content: [{ text: "x" }, { text: "y" }] }, { type: "reasoning" }, { content: [{ text: "z" }] }] }, "xyz"],
    ["a 2xx answer without a reply shows the body", "openai-chat", 200, { choices: [] }, '{"choices":[]}'],
    ["a 401 shows the error message", "anthropic", 401, { error: { message: "invalid api key" } }, "invalid api key"],
    ["an error without message shows the body", "openai-chat", 502, { error: "upstream" }, '{"error":"upstream"}'],
  ] as const)("%s", (_name, kind, status, body, text) => {
    expect(answerText(kind, status, JSON.stringify(body))).toEqual({ status, text });
  });

  it("a body that is not JSON is shown raw", () => {
    expect(answerText("openai-chat", 500, "Bad Gateway")).toEqual({ status: 500, text: "Bad Gateway" });
  });
});

describe("sending", () => {
  const ready = { serviceOn: true, sending: false, modelsLoading: false, reading: false, model: "m", message: "hi", attachments: 0 };
  it.each([
    ["ready", {}, true],
    ["service off", { serviceOn: false }, false],
    ["already sending", { sending: true }, false],
    ["models loading", { modelsLoading: true }, false],
    ["reading files", { reading: true }, false],
    ["blank model", { model: "  " }, false],
    ["blank message", { message: " " }, false],
    ["blank message with an attachment", { message: "", attachments: 1 }, true],
  ])("%s", (_name, over, allowed) => {
    expect(canSend({ ...ready, ...over })).toBe(allowed);
  });
});

describe("the workspace header", () => {
  it.each([
    ["/work/proj", { "x-quillbay-cwd": "/work/proj" }],
    ["/work/my proj", { "x-quillbay-cwd": "/work/my proj" }],
    ["/home/用户/项目", {}],
    ["/home/café", {}],
    ["   ", {}],
    ["", {}],
  ])("%j", (workspace, headers) => {
    expect(cwdHeader(workspace)).toEqual(headers);
    // Whatever is sent, a browser accepts it as a header.
    expect(() => new Headers(cwdHeader(workspace))).not.toThrow();
  });
});

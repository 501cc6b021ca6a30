import { describe, expect, it } from "vitest";
import {
  changeTarget,
  codexProviderName,
  headerButtonText,
  headersFromRows,
  manualBaseUrl,
  modelMetadata,
  piProviderName,
  routeLine,
  saveModels,
  selectedRouteText,
  setupGuide,
  targetModelOptions,
  toggleBridge,
} from "./connections";
import { agentConnectionFor, editableConnection } from "./launchModel";
import type { ProfileSummary, Translate } from "./types";

const t: Translate = (key, values) => key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values?.[name] ?? ""));
const BASE = "http://127.0.0.1:4711/qb";

const chatProfile: ProfileSummary = {
  id: "work",
  label: "Work",
  provider: "deepseek",
  providerLabel: "DeepSeek",
  apiTypes: ["openai-chat", "anthropic"],
  apiTypeModels: { "openai-chat": "deepseek-chat", anthropic: "deepseek-anthropic" },
  apiTypeModelOptions: {
    "openai-chat": [{ id: "deepseek-chat", context_window: 128000, capabilities: { image_input: true } }, { id: "deepseek-reasoner" }],
  },
};

describe("manual base URL", () => {
  it.each([
    ["work", "claude", "anthropic", "openai-chat", `${BASE}/local-api/work/claude-anthropic/openai-chat`],
    ["work", "gemini", "gemini", "openai-chat", `${BASE}/local-api/work/gemini-gemini/openai-chat`],
    ["work", "codex", "openai-responses", "anthropic", `${BASE}/local-api/work/codex-openai-responses/anthropic/v1`],
    ["my team/a", "pi", "openai-chat", "gemini", `${BASE}/local-api/my%20team%2Fa/pi-openai-chat/gemini/v1`],
  ])("%s %s %s -> %s", (profileId, agent, client, target, url) => {
    expect(manualBaseUrl(BASE, profileId, agent, client, target)).toBe(url);
  });
});

describe("provider names", () => {
  it.each([
    ["Work Team", "openai-chat", "quillbay_work_team_openai-chat"],
    ["__", "anthropic", "quillbay_profile_anthropic"],
    ["ÄÖ-x!!", "gemini", "quillbay_-x_gemini"],
  ])("codex name of %s / %s", (id, target, name) => {
    expect(codexProviderName(id, target)).toBe(name);
  });
  it("keeps the case for pi and uses dashes between parts", () => {
    expect(piProviderName(" My.Profile ", "openai-chat")).toBe("quillbay-My_Profile-openai-chat");
    expect(piProviderName("", "x")).toBe("quillbay-profile-x");
  });
});

describe("setup guide", () => {
  const input = {
    agentId: "codex",
    agentLabel: "Codex CLI",
    profileId: "work",
    providerLabel: "DeepSeek",
    clientApi: "openai-responses",
    targetApi: "openai-chat",
    model: "",
    baseUrl: `${BASE}/local-api/work/codex-openai-responses/openai-chat/v1`,
    apiKey: "bridge-secret",
  };

  it("writes the codex TOML with JSON strings and the model placeholder", () => {
    const guide = setupGuide(input, t);
    expect(guide.file).toBe("~/.codex/config.toml");
    expect(guide.snippet.split("\n")).toEqual([
      'model = "<model-id>"',
      'model_provider = "quillbay_work_openai-chat"',
      'model_reasoning_effort = "medium"',
      "",
      "[model_providers.quillbay_work_openai-chat]",
      'name = "Quillbay DeepSeek"',
      `base_url = "${input.baseUrl}"`,
      'wire_api = "responses"',
      "requires_openai_auth = false",
    ]);
  });

  it("indents the pi provider object inside registerProvider", () => {
    const guide = setupGuide({ ...input, agentId: "pi", clientApi: "anthropic", model: "m1" }, t);
    const lines = guide.snippet.split("\n");
    expect(lines[0]).toBe("export default function (pi) {");
    expect(lines[1]).toBe('  pi.registerProvider("quillbay-work-anthropic", {');
    expect(lines[2]).toBe('    "name": "Quillbay DeepSeek",');
    expect(lines.at(-2)).toBe("  });");
    expect(lines.at(-1)).toBe("}");
    expect(guide.snippet).toContain('"api": "anthropic-messages"');
  });

  it.each([
    ["anthropic", "@ai-sdk/anthropic"],
    ["openai-chat", "@ai-sdk/openai-compatible"],
    ["openai-responses", "@ai-sdk/openai"],
  ])("opencode uses the SDK package for %s", (clientApi, npm) => {
    const snippet = JSON.parse(setupGuide({ ...input, agentId: "opencode", clientApi, model: "m1" }, t).snippet);
    const [providerId] = Object.keys(snippet.provider);
    expect(snippet.model).toBe(`${providerId}/m1`);
    expect(snippet.provider[providerId as string]).toMatchObject({ npm, options: { apiKey: "bridge-secret", setCacheKey: true }, models: { m1: { name: "m1" } } });
  });

  it("writes the gemini settings and env lines", () => {
    const lines = setupGuide({ ...input, agentId: "gemini", clientApi: "gemini", model: "g1", baseUrl: "B" }, t).snippet.split("\n");
    expect(lines[0]).toBe("// ~/.gemini/settings.json");
    expect(lines.slice(-5)).toEqual([
      "GEMINI_API_KEY=bridge-secret",
      "GOOGLE_API_KEY=bridge-secret",
      "GEMINI_DEFAULT_AUTH_TYPE=gemini-api-key",
      "GOOGLE_GEMINI_BASE_URL=B",
      "GEMINI_MODEL=g1",
    ]);
  });

  it("writes an env member for claude and other agents", () => {
    const guide = setupGuide({ ...input, agentId: "claude", clientApi: "anthropic", model: "m" }, t);
    expect(guide.snippet.startsWith('"env": {\n  "ANTHROPIC_API_KEY": "bridge-secret"')).toBe(true);
    expect(guide.snippetTitle).toBe("Config snippet");
  });
});

describe("bridge entry edits", () => {
  it("turning the bridge on takes the default target and its models and selects the API", () => {
    const state = { ...editableConnection(chatProfile, undefined, "claude"), selectedApiType: "" };
    const next = toggleBridge(state, chatProfile, "claude", "anthropic", true);
    expect(next.selectedApiType).toBe("anthropic");
    expect(next.bridge.anthropic).toMatchObject({ enabled: true, targetApiType: "openai-chat" });
    expect(agentConnectionFor(chatProfile, { selectedApiType: next.selectedApiType, bridge: next.bridge }, "claude").status).toBe("via_bridge");
  });

  it("changing the target resets models to the target's defaults and drops headers", () => {
    const state = editableConnection(chatProfile, { bridge: { anthropic: { enabled: true, targetApiType: "anthropic", headers: { X: "1" } } } }, "claude");
    const next = changeTarget(state, chatProfile, "anthropic", "openai-chat");
    expect(next.bridge.anthropic).toEqual({
      enabled: true,
      targetApiType: "openai-chat",
      models: [{ upstreamModel: "deepseek-chat" }, { upstreamModel: "deepseek-reasoner" }],
      headers: {},
    });
  });

  it("saving models keeps only routes with an upstream model", () => {
    const state = editableConnection(chatProfile, undefined, "claude");
    const next = saveModels(state, "anthropic", "openai-chat", [
      { upstreamModel: " a ", fakeModelId: " " },
      { upstreamModel: "", fakeModelId: "x" },
    ]);
    expect(next.bridge.anthropic?.models).toEqual([{ upstreamModel: "a" }]);
  });

  it("turns header rows into a map of trimmed names where a later row wins", () => {
    expect(
      headersFromRows([
        { id: "1", name: " X-A ", value: "1" },
        { id: "2", name: " ", value: "ignored" },
        { id: "3", name: "X-A", value: "2" },
      ]),
    ).toEqual({ "X-A": "2" });
    expect(headerButtonText({ D: "1" }, { A: "x", B: "y" })).toBe("3 · +2");
    expect(headerButtonText({ D: "1" }, {})).toBe("1");
  });
});

describe("model texts", () => {
  const options = targetModelOptions(chatProfile, "openai-chat");
  it.each([
    [{ upstreamModel: "deepseek-chat" }, "128K context · Input: text, images"],
    [{ upstreamModel: "deepseek-reasoner" }, "Context unknown · Input: text"],
    [{ upstreamModel: "mine", capabilities: { file_input: true, web_search: true } }, "Custom model metadata · Input: text, files, web search"],
  ])("metadata of %j", (route, text) => {
    expect(modelMetadata(route, options, t)).toBe(text);
  });

  it("puts the default model first only when no option names it", () => {
    expect(targetModelOptions(chatProfile, "anthropic").map((o) => o.id)).toEqual(["deepseek-anthropic"]);
    expect(options.map((o) => o.id)).toEqual(["deepseek-chat", "deepseek-reasoner"]);
  });

  it("builds the route lines", () => {
    expect(routeLine("anthropic", "DeepSeek", "openai-chat", [{ upstreamModel: "m", fakeModelId: "f" }], t)).toBe(
      "Anthropic Messages -> API bridge -> DeepSeek Chat · m as f",
    );
    expect(routeLine("anthropic", "DeepSeek", "openai-chat", [{ upstreamModel: "a" }, { upstreamModel: "b" }], t)).toBe(
      "Anthropic Messages -> API bridge -> DeepSeek Chat · 2 models",
    );
    expect(selectedRouteText(true, false, "anthropic", "DeepSeek", null, t)).toBe("DeepSeek · Anthropic Messages");
    expect(selectedRouteText(false, true, "anthropic", "DeepSeek", "openai-chat", t)).toBe("Anthropic Messages -> DeepSeek Chat");
    expect(selectedRouteText(false, false, "anthropic", "DeepSeek", "openai-chat", t)).toBe("Unsupported");
  });
});

import { describe, expect, it } from "vitest";
import {
  actionLabel,
  apiBridgeValid,
  buildAgents,
  buildApiBridge,
  buildChannels,
  buildGeneral,
  buildMultimodal,
  buildProxy,
  buildTunnel,
  buildWebSearch,
  categoryChoices,
  filterPlugins,
  isWebAddress,
  multimodalApplicable,
  readForm,
  searchTestRequest,
  sortAgents,
  statusBadge,
  statusCounts,
  upsertPlugin,
  visionOptions,
  type JsonObject,
  type ManagedPlugin,
  type SettingsForm,
} from "./model";

const agents = [
  { id: "mystery", display_name: "Mystery" },
  { id: "codex", display_name: "Codex" },
  { id: "claude", display_name: "Claude" },
  { id: "kiro", display_name: "Kiro" },
];
const inputs = { agents, channelIds: ["telegram", "feishu"], workspacesDefault: "/home/u/qb" };

function form(settings: JsonObject): SettingsForm {
  return readForm(settings, inputs);
}

describe("reading the form", () => {
  it("orders agents by the house order with unknown ids after", () => {
    expect(sortAgents(agents).map((a) => a.id)).toEqual(["claude", "codex", "kiro", "mystery"]);
  });

  it("takes defaults from an empty settings object", () => {
    const f = form({});
    expect(f).toMatchObject({
      enabledAgents: ["mystery", "codex", "claude", "kiro"],
      enabledChannels: [],
      defaultWorkspace: "/home/u/qb",
      installPathMode: "system",
      portableToolchain: false,
      tunnelProvider: "none",
      proxyEnabled: false,
      retryEnabled: true,
      maxRetries: "10",
      retryUnlimited: false,
      delaySeconds: "10",
      maxResults: "5",
      contextSize: "medium",
      imageEnabled: false,
    });
    expect(f.sources.exa).toEqual({ enabled: false, apiKey: "" });
  });

  it.each([
    ["unknown agents are dropped", { enabled_agents: ["codex", "ghost", 3] }, { enabledAgents: ["codex"] }],
    ["an empty list stays empty", { enabled_agents: [] }, { enabledAgents: [] }],
    ["a stored workspace wins when not blank", { default_workspace: "  /w  " }, { defaultWorkspace: "/w" }],
    ["a blank workspace falls back", { default_workspace: "   " }, { defaultWorkspace: "/home/u/qb" }],
    ["managed toolchain", { startkit: { toolchain_mode: "managed", portable_toolchain: true } },
      { installPathMode: "managed", portableToolchain: true }],
    ["proxy on from a URL alone", { proxy: { http_proxy: "http://p:1" } }, { proxyEnabled: true, proxyUrl: "http://p:1" }],
    ["proxy switch wins over the URL", { proxy: { enabled: false, http_proxy: "http://p:1" } }, { proxyEnabled: false }],
    ["unlimited retries", { api_bridge: { retry_429: { max_retries: null } } }, { retryUnlimited: true, maxRetries: "10" }],
    ["retries and delay are truncated and floored", { api_bridge: { retry_429: { max_retries: -3.7, delay_seconds: 0.5 } } },
      { retryUnlimited: false, maxRetries: "0", delaySeconds: "1" }],
    ["max results clamp high", { search_tool: { max_results: 99 } }, { maxResults: "20" }],
    ["max results clamp low", { search_tool: { max_results: 0 } }, { maxResults: "1" }],
    ["an unknown context size gives medium", { search_tool: { search_context_size: "huge" } }, { contextSize: "medium" }],
    ["tunnel credentials", { tunnel: { provider: "ngrok", ngrok: { auth_token: "t", domain: "d" } } },
      { tunnelProvider: "ngrok", ngrokToken: "t", ngrokDomain: "d" }],
  ])("%s", (_name, settings, expected) => {
    expect(form(settings as JsonObject)).toMatchObject(expected);
  });

  it("reads only known channels whose entry is an object", () => {
    const f = form({
      channels: {
        telegram: { bot_token: "x", count: 4, verbose: { show_thinking: true, show_tool_use: "yes" } },
        feishu: "not an object",
        discord: { bot_token: "y" },
      },
    });
    expect(f.enabledChannels).toEqual(["telegram"]);
    expect(f.channelConfigs.telegram).toEqual({ bot_token: "x" });
    expect(f.channelVerbose.telegram).toEqual({ show_thinking: true, show_tool_use: false });
  });
});

describe("general and agents", () => {
  it("writes the trimmed workspace and keeps other startkit members", () => {
    const next = buildGeneral(
      { startkit: { agents: ["codex"] }, other: 1 },
      { defaultWorkspace: " /w ", installPathMode: "managed", portableToolchain: true },
    );
    expect(next).toEqual({
      other: 1,
      default_workspace: "/w",
      startkit: { agents: ["codex"], toolchain_mode: "managed", portable_toolchain: true },
    });
  });

  it("deletes a cleared workspace", () => {
    const next = buildGeneral({ default_workspace: "/old" }, {
      defaultWorkspace: "  ",
      installPathMode: "system",
      portableToolchain: false,
    });
    expect(next).not.toHaveProperty("default_workspace");
  });

  it("without enabled_agents every agent is enabled and applying writes the full list in display order", () => {
    const settings = { default_agent: "codex" };
    const f = form(settings);
    expect(buildAgents(settings, agents, f.enabledAgents)).toEqual({
      default_agent: "codex",
      enabled_agents: ["claude", "codex", "kiro", "mystery"],
    });
  });

  it("does not change the loaded settings", () => {
    const settings: JsonObject = { startkit: { a: 1 } };
    buildGeneral(settings, { defaultWorkspace: "/w", installPathMode: "managed", portableToolchain: false });
    expect(settings).toEqual({ startkit: { a: 1 } });
  });
});

describe("IM channels", () => {
  const registry = [{ id: "telegram", name: "Telegram" }, { id: "feishu", name: "Feishu" }];
  const discovered = [
    {
      id: "telegram",
      configSchema: {
        properties: {
          bot_token: { description: "Bot token" },
          api_base: { default: "https://api.telegram.org" },
          secret_hidden: { hidden: true },
        },
      },
    },
  ];

  it("removes disabled channels and keeps entries of unknown plugins", () => {
    const settings = {
      channels: { telegram: { bot_token: "a" }, feishu: { app_id: "b" }, custom: { x: "1" }, junk: "no" },
    };
    const next = buildChannels(settings, { registry, discovered }, {
      enabledChannels: ["telegram"],
      channelConfigs: { telegram: { bot_token: "a" } },
      channelVerbose: {},
    });
    expect(next.channels).toEqual({
      custom: { x: "1" },
      telegram: { bot_token: "a", api_base: "https://api.telegram.org", verbose: { show_thinking: false, show_tool_use: false } },
    });
  });

  it("writes a cleared field with a default back as the default and drops one without", () => {
    const settings = {
      channels: { telegram: { bot_token: "old", api_base: "https://mirror", secret_hidden: "s", verbose: { show_thinking: true } } },
    };
    const next = buildChannels(settings, { registry, discovered }, {
      enabledChannels: ["telegram"],
      channelConfigs: { telegram: { bot_token: "", api_base: "" } },
      channelVerbose: {},
    });
    expect(next.channels).toEqual({
      telegram: {
        api_base: "https://api.telegram.org",
        secret_hidden: "s",
        verbose: { show_thinking: true, show_tool_use: false },
      },
    });
  });

  it("takes the verbose flags of the form and extra configured keys", () => {
    const next = buildChannels({}, { registry, discovered }, {
      enabledChannels: ["feishu"],
      channelConfigs: { feishu: { app_id: "id", verbose: "ignored" } },
      channelVerbose: { feishu: { show_thinking: false, show_tool_use: true } },
    });
    expect(next.channels).toEqual({ feishu: { app_id: "id", verbose: { show_thinking: false, show_tool_use: true } } });
  });

  it("deletes channels when nothing is left", () => {
    const next = buildChannels({ channels: { telegram: {} } }, { registry, discovered }, {
      enabledChannels: [],
      channelConfigs: {},
      channelVerbose: {},
    });
    expect(next).not.toHaveProperty("channels");
  });
});

describe("tunnel and proxy", () => {
  const tunnelForm = { ngrokToken: " tok ", ngrokDomain: "  ", cloudflareToken: "cf", cloudflareHostname: " h.example " };
  it.each([
    ["none deletes the tunnel", "none", undefined],
    ["ngrok keeps trimmed non-empty members", "ngrok", { provider: "ngrok", ngrok: { auth_token: "tok" } }],
    ["cloudflare", "cloudflare", { provider: "cloudflare", cloudflare: { tunnel_token: "cf", hostname: "h.example" } }],
    ["localtunnel has no credentials", "localtunnel", { provider: "localtunnel" }],
  ])("%s", (_name, provider, expected) => {
    const next = buildTunnel({ tunnel: { provider: "old", extra: 1 } }, { ...tunnelForm, tunnelProvider: provider });
    expect(next.tunnel).toEqual(expected);
  });

  it.each([
    ["all empty deletes the proxy", { proxyEnabled: false, proxyUrl: " ", proxyBypass: "" }, undefined],
    ["enabled alone", { proxyEnabled: true, proxyUrl: "", proxyBypass: "" }, { enabled: true }],
    ["disabled but with a URL keeps it", { proxyEnabled: false, proxyUrl: " http://p:1 ", proxyBypass: "" },
      { enabled: false, http_proxy: "http://p:1" }],
    ["bypass list", { proxyEnabled: true, proxyUrl: "http://p:1", proxyBypass: " localhost " },
      { enabled: true, http_proxy: "http://p:1", no_proxy: "localhost" }],
  ])("%s", (_name, proxyForm, expected) => {
    expect(buildProxy({ proxy: { old: true } }, proxyForm).proxy).toEqual(expected);
  });
});

describe("API bridge", () => {
  it.each([
    ["numbers", { retryUnlimited: false, maxRetries: "3", delaySeconds: "2" }, true],
    ["zero retries", { retryUnlimited: false, maxRetries: " 0 ", delaySeconds: "1" }, true],
    ["letters in retries", { retryUnlimited: false, maxRetries: "abc", delaySeconds: "2" }, false],
    ["letters ignored when unlimited", { retryUnlimited: true, maxRetries: "abc", delaySeconds: "2" }, true],
    ["negative retries", { retryUnlimited: false, maxRetries: "-1", delaySeconds: "2" }, false],
    ["zero delay", { retryUnlimited: false, maxRetries: "1", delaySeconds: "0" }, false],
    ["fraction delay", { retryUnlimited: false, maxRetries: "1", delaySeconds: "1.5" }, false],
  ])("validity: %s", (_name, bridgeForm, valid) => {
    expect(apiBridgeValid(bridgeForm)).toBe(valid);
  });

  it("writes null for unlimited and keeps other members", () => {
    const settings = { api_bridge: { replace_provider_web_search: true, retry_429: { max_retries: null, note: "x" } } };
    const f = form(settings);
    expect(buildApiBridge(settings, f).api_bridge).toEqual({
      replace_provider_web_search: true,
      retry_429: { note: "x", enabled: true, max_retries: null, delay_seconds: 10 },
    });
  });

  it("parses numbers from the form", () => {
    const next = buildApiBridge({}, { retryEnabled: false, retryUnlimited: false, maxRetries: " 4 ", delaySeconds: "7" });
    expect(next.api_bridge).toEqual({ retry_429: { enabled: false, max_retries: 4, delay_seconds: 7 } });
  });
});

describe("web search", () => {
  const base = form({});
  it.each([
    ["0", 1],
    ["99", 20],
    ["abc", 5],
    [" 7 ", 7],
  ])("max results %j is stored as %d", (text, stored) => {
    const next = buildWebSearch({}, { ...base, maxResults: text });
    expect((next.search_tool as JsonObject).max_results).toBe(stored);
    expect(searchTestRequest({ ...base, maxResults: text }, "exa", "en").maxResults).toBe(stored);
  });

  it("drops an empty key but keeps the source's other members and other sources", () => {
    const settings = {
      search_tool: { enabled: true, sources: { exa: { api_key: "old", region: "eu" }, custom: { api_key: "c" } } },
    };
    const f = form(settings);
    f.sources.exa = { enabled: true, apiKey: "  " };
    f.sources.brave = { enabled: false, apiKey: " k " };
    f.replaceProviderWebSearch = true;
    const next = buildWebSearch(settings, f);
    expect(next.search_tool).toEqual({
      max_results: 5,
      search_context_size: "medium",
      sources: {
        exa: { region: "eu", enabled: true },
        custom: { api_key: "c" },
        tavily: { enabled: false },
        grok: { enabled: false },
        brave: { enabled: false, api_key: "k" },
      },
    });
    expect(next.api_bridge).toEqual({ replace_provider_web_search: true });
  });

  it.each([
    ["zh-CN", "今天有什么新闻"],
    ["ZH", "今天有什么新闻"],
    ["en", "today's news"],
  ])("a test in locale %s asks %s for one source with its trimmed key", (locale, query) => {
    const f = { ...base, sources: { ...base.sources, tavily: { enabled: false, apiKey: " key " } } };
    expect(searchTestRequest(f, "tavily", locale)).toEqual({
      query,
      maxResults: 5,
      searchContextSize: "medium",
      sources: { tavily: { enabled: true, apiKey: "key" } },
    });
  });
});

describe("multimodal", () => {
  const vision = { id: "gpt-v", capabilities: { image_input: true } };
  const profiles = [
    { id: "p1", label: "One", authMode: "api_key", apiTypeModelOptions: {
      anthropic: [{ id: " claude-v " }, { id: "claude-v", capabilities: { image_input: true } }],
      "openai-chat": [vision, { id: " gpt-v ", capabilities: { image_input: true } }, { id: "text-only" }],
    } },
    { id: "p2", label: "OAuth", authMode: "oauth", apiTypeModelOptions: { "openai-chat": [vision] } },
    { id: "p3", authMode: "api_key", apiTypeModelOptions: { gemini: [{ id: "", capabilities: { image_input: true } }] } },
  ];

  it("offers api-key profiles with image-capable models in API type order", () => {
    expect(visionOptions(profiles)).toEqual([
      { key: '["p1","openai-chat"]', profileId: "p1", profileLabel: "One", apiType: "openai-chat", models: ["gpt-v"] },
      { key: '["p1","anthropic"]', profileId: "p1", profileLabel: "One", apiType: "anthropic", models: ["claude-v"] },
    ]);
  });

  it.each([
    ["off is always applicable", { imageEnabled: false, imageProfileId: "", imageApiType: "", imageModel: "" }, true],
    ["a valid choice", { imageEnabled: true, imageProfileId: "p1", imageApiType: "openai-chat", imageModel: "gpt-v" }, true],
    ["a model of another type", { imageEnabled: true, imageProfileId: "p1", imageApiType: "anthropic", imageModel: "gpt-v" }, false],
    ["an oauth profile", { imageEnabled: true, imageProfileId: "p2", imageApiType: "openai-chat", imageModel: "gpt-v" }, false],
  ])("%s", (_name, imageForm, applicable) => {
    expect(multimodalApplicable(visionOptions(profiles), imageForm)).toBe(applicable);
  });

  it("writes trimmed texts and keeps other service_side members", () => {
    const next = buildMultimodal({ service_side: { other: 1, image_input: { extra: 2 } } }, {
      imageEnabled: true,
      imageProfileId: " p1 ",
      imageApiType: "openai-chat",
      imageModel: " gpt-v ",
    });
    expect(next.service_side).toEqual({
      other: 1,
      image_input: { enabled: true, profile_id: "p1", api_type: "openai-chat", model: "gpt-v" },
    });
  });
});

describe("plugin inventory", () => {
  const item = (over: Partial<ManagedPlugin>): ManagedPlugin => ({
    id: "x",
    name: "X",
    category: "im",
    status: "missing",
    installed: false,
    installable: true,
    ...over,
  });
  const items = [
    item({ id: "tg", name: "Telegram", status: "outdated", installed: true }),
    item({ id: "codex", name: "Codex ACP", category: "acp", status: "ok", installed: true }),
    item({ id: "fs", name: "Feishu" }),
  ];

  it.each([
    ["all", "all", ["tg", "codex", "fs"]],
    ["updates", "all", ["tg"]],
    ["installed", "all", ["tg", "codex"]],
    ["not-installed", "all", ["fs"]],
    ["installed", "im", ["tg"]],
    ["all", "search", []],
  ] as const)("status %s in category %s", (status, category, ids) => {
    expect(filterPlugins(items, status, category).map((p) => p.id)).toEqual(ids);
  });

  it("counts per filter and hides categories without items", () => {
    expect(statusCounts(items, "all")).toEqual({ all: 3, updates: 1, installed: 2, "not-installed": 1 });
    expect(categoryChoices(items, "installed")).toEqual([
      { id: "all", count: 2 },
      { id: "acp", count: 1 },
      { id: "im", count: 1 },
    ]);
  });

  it.each([
    [{ status: "outdated", installed: true }, "Needs update", "Update"],
    [{ status: "ok", installed: true }, "Up to date", "Refresh"],
    [{ status: "ok", installed: false }, "Not installed", "Install"],
    [{ status: "missing", installed: false }, "Not installed", "Install"],
  ])("badge and action of %j", (over, badge, action) => {
    const plugin = item(over);
    expect([statusBadge(plugin), actionLabel(plugin)]).toEqual([badge, action]);
  });

  it("replaces an installed item by category and id and keeps name order", () => {
    const next = upsertPlugin(items, item({ id: "fs", name: "Feishu", status: "ok", installed: true }));
    expect(next.map((p) => `${p.id}:${p.status}`)).toEqual(["codex:ok", "fs:ok", "tg:outdated"]);
    const added = upsertPlugin(items, item({ id: "tg", category: "search", name: "Another" }));
    expect(added.map((p) => `${p.category}:${p.id}`)).toEqual(["search:tg", "acp:codex", "im:fs", "im:tg"]);
  });
});

describe("outside addresses", () => {
  it.each([
    ["https://example.com/a", true],
    ["http://127.0.0.1:3000", true],
    ["javascript:alert(1)", false],
    ["JAVASCRIPT:alert(1)", false],
    ["data:text/html,<b>x</b>", false],
    ["file:///etc/passwd", false],
    ["example.com", false],
    [null, false],
  ])("%s is a web address: %s", (address, expected) => {
    expect(isWebAddress(address)).toBe(expected);
  });
});

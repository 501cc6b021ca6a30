import { describe, expect, it } from "vitest";
import { diffSettings } from "../../lib/settings-patch";
import {
  agentCardReport,
  buildSettings,
  keys,
  mergeInstalledPluginReports,
  mergeTunnelAnswer,
  orderAgents,
  remoteCardOrder,
  shownAgents,
  sourceOptions,
  storedChoices,
  updateLine,
  type WizardInputs,
} from "./wizard-model";
import type { StartkitItemReport } from "./reports";

const t = (key: string, vars?: Record<string, string | number>) =>
  key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(vars?.[name] ?? ""));

const registry = [
  { id: "telegram", name: "Telegram" },
  { id: "wechat", name: "WeChat" },
];
const agents = shownAgents([
  { id: "gemini", display_name: "Gemini" },
  { id: "codex", display_name: "Codex" },
  { id: "direct", display_name: "Direct", direct_only: true },
  { id: "qb-agent", display_name: "QB", built_in: true },
  { id: "claude", display_name: "Claude" },
]);

function inputs(over: Partial<WizardInputs> = {}): WizardInputs {
  return {
    settings: {},
    registry,
    discovered: [],
    enabledAgents: ["claude"],
    enabledChannels: [],
    channelConfigs: {},
    channelVerbose: {},
    tunnelProvider: "none",
    ngrokToken: "",
    ngrokDomain: "",
    cloudflareToken: "",
    cloudflareHostname: "",
    downloadSource: "global",
    installPathMode: "system",
    portableToolchain: false,
    ...over,
  };
}

describe("the settings the wizard writes", () => {
  const cases: Array<[string, Partial<WizardInputs>, Record<string, unknown>]> = [
    [
      "agents replace the defaults; the toolchain is recorded",
      { settings: { default_agent: "codex", default_profiles: {}, theme: "x" }, enabledAgents: ["codex", "claude"] },
      {
        theme: "x",
        enabled_agents: ["codex", "claude"],
        startkit: { source: "global", toolchain_mode: "system", portable_toolchain: false, shell_path: false },
      },
    ],
    [
      "stored startkit members stay beside the wizard's",
      {
        settings: { startkit: { extra: 1, source: "cn" } },
        downloadSource: "global",
        installPathMode: "managed",
        portableToolchain: true,
      },
      {
        startkit: { extra: 1, source: "global", toolchain_mode: "managed", portable_toolchain: true, shell_path: false },
      },
    ],
    [
      "a registry channel keeps non-empty texts, a hidden default and its flags",
      {
        enabledChannels: ["telegram"],
        channelConfigs: { telegram: { bot_token: "123:abc", chat_id: "" } },
        channelVerbose: { telegram: { show_thinking: true, show_tool_use: false } },
        discovered: [
          {
            id: "telegram",
            configSchema: {
              properties: {
                bot_token: {},
                api_base: { hidden: true, default: "https://api.example" },
                poll: { hidden: false, default: "30" },
              },
            },
          },
        ],
      },
      {
        channels: {
          telegram: {
            bot_token: "123:abc",
            api_base: "https://api.example",
            verbose: { show_thinking: true, show_tool_use: false },
          },
        },
      },
    ],
    [
      "channels outside the registry survive; deselected registry channels go",
      {
        settings: { channels: { matrix: { homeserver: "m" }, wechat: { token: "t" }, junk: "x" } },
        enabledChannels: [],
      },
      { channels: { matrix: { homeserver: "m" } } },
    ],
    [
      "stored verbose flags are kept when the wizard has none",
      {
        settings: { channels: { wechat: { verbose: { show_thinking: true, show_tool_use: true } } } },
        enabledChannels: ["wechat"],
      },
      { channels: { wechat: { verbose: { show_thinking: true, show_tool_use: true } } } },
    ],
    [
      "no channel left deletes the map",
      { settings: { channels: { telegram: {} } }, enabledChannels: [] },
      { channels: undefined },
    ],
    [
      "ngrok credentials are trimmed and empty ones left out",
      { tunnelProvider: "ngrok", ngrokToken: "  2abc  ", ngrokDomain: "   " },
      { tunnel: { provider: "ngrok", ngrok: { auth_token: "2abc" } } },
    ],
    [
      "cloudflare writes its token and hostname",
      { tunnelProvider: "cloudflare", cloudflareToken: "eyJ", cloudflareHostname: "qb.example.com", ngrokToken: "ignored" },
      { tunnel: { provider: "cloudflare", cloudflare: { tunnel_token: "eyJ", hostname: "qb.example.com" } } },
    ],
    [
      "no tunnel deletes the stored one",
      { settings: { tunnel: { provider: "ngrok", ngrok: { auth_token: "x" } } }, tunnelProvider: "none" },
      { tunnel: undefined },
    ],
  ];
  it.each(cases)("%s", (_name, over, expected) => {
    const built = buildSettings(inputs(over));
    for (const [key, value] of Object.entries(expected)) {
      if (value === undefined) expect(built).not.toHaveProperty(key);
      else expect(built[key]).toEqual(value);
    }
    expect(built).not.toHaveProperty("default_agent");
    expect(built).not.toHaveProperty("default_profiles");
  });

  it("leaves the loaded settings untouched and patches only what changed", () => {
    const settings = {
      onboarded: false,
      channels: { matrix: { homeserver: "m" } },
      enabled_agents: ["claude"],
      startkit: { source: "global", toolchain_mode: "system", portable_toolchain: false, shell_path: false },
    };
    const copy = structuredClone(settings);
    const built = buildSettings(inputs({ settings, tunnelProvider: "tailscale" }));
    expect(settings).toEqual(copy);
    expect(diffSettings(settings, built)).toEqual([{ op: "add", path: "/tunnel", value: { provider: "tailscale" } }]);
  });
});

describe("what the wizard reads from stored settings", () => {
  it("preselects claude and codex without enabled_agents, none with an empty list", () => {
    expect(storedChoices({}, agents, registry).enabledAgents).toEqual(["claude", "codex"]);
    expect(storedChoices({ enabled_agents: [] }, agents, registry).enabledAgents).toEqual([]);
  });

  it("restores the tunnel provider only after onboarding, credentials always", () => {
    const tunnel = { provider: "ngrok", ngrok: { auth_token: "tok", domain: "d.example" }, cloudflare: { hostname: "h" } };
    const first = storedChoices({ tunnel }, agents, registry);
    expect(first).toMatchObject({ tunnelProvider: "none", ngrokToken: "tok", ngrokDomain: "d.example", cloudflareHostname: "h" });
    expect(storedChoices({ tunnel, onboarded: true }, agents, registry).tunnelProvider).toBe("ngrok");
    expect(storedChoices({ tunnel: { provider: "bogus" }, onboarded: true }, agents, registry).tunnelProvider).toBe("none");
  });

  it("reads registry channels, their texts and verbose flags", () => {
    const got = storedChoices(
      {
        channels: {
          telegram: { bot_token: "b", retries: 3, verbose: { show_thinking: true, show_tool_use: "yes" } },
          matrix: { x: "y" },
        },
        startkit: { source: "cn", toolchain_mode: "weird", portable_toolchain: "true" },
      },
      agents,
      registry,
    );
    expect(got).toMatchObject({
      enabledChannels: ["telegram"],
      channelConfigs: { telegram: { bot_token: "b" } },
      channelVerbose: { telegram: { show_thinking: true, show_tool_use: false } },
      downloadSource: "cn",
      installPathMode: "system",
      portableToolchain: false,
    });
  });

  it("orders agents by the house list, others as received", () => {
    expect(agents.map((a) => a.id)).toEqual(["claude", "codex", "gemini"]);
    expect(orderAgents([{ id: "zed" }, { id: "kiro" }, { id: "amp" }, { id: "claude" }]).map((a) => a.id)).toEqual([
      "claude",
      "kiro",
      "zed",
      "amp",
    ]);
  });
});

describe("check keys and report lists", () => {
  it("keys change with the toolchain, so changed options repeat the checks", () => {
    const tc = { downloadSource: "global", installPathMode: "system", portableToolchain: false };
    expect(keys.agentScan("codex", tc)).toBe('["codex","local","system","system-runtime"]');
    expect(keys.agentUpdate("codex", { ...tc, portableToolchain: true })).toBe('["codex","global","system","portable"]');
    expect(keys.pluginCheck("telegram", undefined)).toBe('["telegram","not-installed","plugin"]');
    expect(keys.install(tc, ["codex", "claude"], ["wechat", "telegram"], "none")).toBe(
      '["install","global","claude,codex","telegram,wechat","none","system","system-runtime"]',
    );
    expect(keys.options(tc)).not.toBe(keys.options({ ...tc, downloadSource: "cn" }));
  });

  it("a localtunnel answer under its system id replaces the package placeholder", () => {
    const placeholder: StartkitItemReport = {
      id: "tunnels.localtunnel.package",
      label: "localtunnel",
      group: "remote",
      category: "tunnels",
      status: "running",
      message: "Checking local version",
      actions: [],
      secret: false,
    };
    const answer = { ...placeholder, id: "tunnels.localtunnel.system", status: "ok", message: "found" };
    const merged = mergeTunnelAnswer([placeholder], { id: "localtunnel", display_name: "" }, [answer]);
    expect(merged).toEqual([answer]);
  });

  it("installation facts do not overwrite a running check or found update news", () => {
    const r = (id: string, status: string, extra: Partial<StartkitItemReport> = {}): StartkitItemReport => ({
      id,
      label: id,
      group: "messaging",
      category: "channels",
      status,
      actions: [],
      secret: false,
      ...extra,
    });
    const current = [
      r("channels.plugins.a", "running"),
      r("channels.plugins.b", "outdated", { version: "1.0", latestVersion: "1.1" }),
      r("channels.plugins.c", "outdated", { version: "1.0", latestVersion: "1.1" }),
    ];
    const incoming = [
      r("channels.plugins.a", "ok"),
      r("channels.plugins.b", "ok", { version: "1.0" }),
      r("channels.plugins.c", "ok", { version: "1.1" }),
      r("channels.plugins.d", "missing"),
    ];
    expect(mergeInstalledPluginReports(current, incoming).map((x) => [x.id, x.status])).toEqual([
      ["channels.plugins.a", "running"],
      ["channels.plugins.b", "outdated"],
      ["channels.plugins.c", "ok"],
      ["channels.plugins.d", "missing"],
    ]);
  });

  it.each([
    ["Update available 2.1.0", "2.1.0", "ok", "Update available 2.1.0"],
    ["Update available soon", null, "outdated", "Update available"],
    ["Manual update required 3", "3", "ok", "Manual update required 3"],
    ["Already up to date", null, "ok", "Already up to date"],
    ["Something else", "9", "ok", null],
    ["Update available 2", "2", "missing", null],
  ])("update line for %s", (message, latestVersion, status, line) => {
    const report = { id: "agents.x.cli", label: "x", group: "agents", category: "agents", status, message, latestVersion, actions: [], secret: false };
    expect(updateLine(report, t)).toBe(line);
  });

  it("an unselected agent hides update news", () => {
    const base = { id: "agents.x.cli", label: "x", group: "agents", category: "agents", actions: [], secret: false };
    expect(agentCardReport({ ...base, status: "outdated", latestVersion: "2", message: "Update available 2" }, false)).toMatchObject({
      status: "ok",
      latestVersion: null,
      message: null,
    });
    expect(agentCardReport({ ...base, status: "outdated" }, true)?.status).toBe("outdated");
  });

  it("orders remote cards and registry sources", () => {
    const ids = (list: { id: string }[]) => list.map((p) => p.id);
    const providers = ["ngrok", "zrok", "tailscale", "cloudflare", "localtunnel", "none"].map((id) => ({ id, display_name: id }));
    expect(ids(remoteCardOrder(providers))).toEqual(["none", "cloudflare", "tailscale", "localtunnel", "ngrok", "zrok"]);
    expect(ids(sourceOptions({ sources: { zz: { label: "Z" }, cn: { label: "CN" }, aa: {}, global: { label: "G" } } }))).toEqual([
      "global",
      "cn",
      "aa",
      "zz",
    ]);
    expect(sourceOptions({})).toEqual([
      { id: "global", label: "Global" },
      { id: "cn", label: "China mirror" },
    ]);
  });
});

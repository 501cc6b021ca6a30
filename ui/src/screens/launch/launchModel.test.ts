import { describe, expect, it } from "vitest";
import {
  agentConnection,
  agentProfileId,
  agentWorkspace,
  canLaunch,
  connectionStateForEditing,
  defaultTarget,
  launchability,
  mergeOrder,
  move,
  normaliseModels,
  relativeTime,
  routeSummary,
  selectedTerminal,
  selectedWorkspaceOption,
  selectionCanLaunch,
  selectionReason,
} from "./launchModel";
import type { LauncherPreferences, ProfileConnections, ProfileSummary, Translate } from "./types";

// Fills "{{name}}" placeholders like the UI's translation function does in English.
const t: Translate = (key, values) => key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values?.[name] ?? ""));

function profile(id: string, apiTypes: string[], extra: Partial<ProfileSummary> = {}): ProfileSummary {
  return { id, label: id.toUpperCase(), provider: "prov", providerLabel: "Prov", apiTypes, ...extra };
}

function prefs(profileConnections: ProfileConnections = {}): LauncherPreferences {
  return { profileConnections };
}

const chatOnly = profile("chat", ["openai-chat"], {
  apiTypeModels: { "openai-chat": " deepseek-chat " },
  apiTypeModelOptions: { "openai-chat": [{ id: "deepseek-chat" }, { id: "deepseek-reasoner" }, { id: " " }] },
});
const anthropicOnly = profile("ant", ["anthropic"]);
const mixed = profile("mixed", ["anthropic", "openai-chat", "mystery"], {
  launchTargets: [{ id: "kiro", label: "Kiro", apiType: "anthropic" }],
});

describe("agent connection", () => {
  const cases: {
    name: string;
    profile: ProfileSummary;
    agent: string;
    stored?: ProfileConnections;
    selected: string;
    status: string;
    target: string | null;
  }[] = [
    { name: "native anthropic for claude", profile: anthropicOnly, agent: "claude", selected: "anthropic", status: "native", target: "anthropic" },
    {
      name: "chat-only profile for claude without bridge",
      profile: chatOnly,
      agent: "claude",
      selected: "anthropic",
      status: "unsupported",
      target: "openai-chat",
    },
    {
      name: "chat-only profile for claude with bridge on",
      profile: chatOnly,
      agent: "claude",
      stored: { chat: { claude: { bridge: { anthropic: { enabled: true } } } } },
      selected: "anthropic",
      status: "via_bridge",
      target: "openai-chat",
    },
    {
      name: "bridge enabled for a native API still goes through the bridge",
      profile: anthropicOnly,
      agent: "claude",
      stored: { ant: { claude: { bridge: { anthropic: { enabled: true, targetApiType: "anthropic" } } } } },
      selected: "anthropic",
      status: "via_bridge",
      target: "anthropic",
    },
    {
      name: "unsupported stored client API is ignored",
      profile: mixed,
      agent: "claude",
      stored: { mixed: { claude: { selectedApiType: "openai-chat" } } },
      selected: "anthropic",
      status: "native",
      target: "openai-chat",
    },
    {
      name: "pi picks the first native client API when the stored one has no bridge",
      profile: chatOnly,
      agent: "pi",
      stored: { chat: { pi: { selectedApiType: "anthropic" } } },
      selected: "openai-chat",
      status: "native",
      target: "openai-chat",
    },
    {
      name: "pi keeps a stored client API served through the bridge",
      profile: chatOnly,
      agent: "pi",
      stored: { chat: { pi: { selectedApiType: "anthropic", bridge: { anthropic: { enabled: true } } } } },
      selected: "anthropic",
      status: "via_bridge",
      target: "openai-chat",
    },
    {
      name: "stored target no longer offered falls back to the default target",
      profile: chatOnly,
      agent: "codex",
      stored: { chat: { codex: { bridge: { "openai-responses": { enabled: true, targetApiType: "gemini" } } } } },
      selected: "openai-responses",
      status: "via_bridge",
      target: "openai-chat",
    },
    {
      name: "gemini agent prefers openai-chat as target for the gemini client API",
      profile: profile("g", ["anthropic", "openai-responses", "openai-chat"]),
      agent: "gemini",
      selected: "gemini",
      status: "unsupported",
      target: "openai-chat",
    },
    {
      name: "agent outside the table is treated as codex",
      profile: anthropicOnly,
      agent: "kiro",
      selected: "openai-responses",
      status: "unsupported",
      target: "anthropic",
    },
  ];
  it.each(cases)("$name", ({ profile: p, agent, stored, selected, status, target }) => {
    const connection = agentConnection(p, stored ?? {}, agent);
    expect(connection.selectedApiType).toBe(selected);
    expect(connection.status).toBe(status);
    expect(connection.selected?.targetApiType).toBe(target);
  });

  it("fills default models from the default model and the model options, trimmed and without duplicates", () => {
    const route = agentConnection(chatOnly, {}, "claude").selected;
    expect(route?.models).toEqual([{ upstreamModel: "deepseek-chat" }, { upstreamModel: "deepseek-reasoner" }]);
    expect(route?.upstreamModel).toBe("deepseek-chat");
    expect(route?.agentModel).toBe("deepseek-chat");
  });

  it("gives one empty model route when the target has no models", () => {
    expect(agentConnection(anthropicOnly, {}, "codex").selected?.models).toEqual([{ upstreamModel: "" }]);
  });

  it("uses stored models normalised and prefers the fake id as agent model", () => {
    const stored: ProfileConnections = {
      chat: {
        claude: {
          bridge: {
            anthropic: {
              enabled: true,
              models: [
                { upstreamModel: " ", fakeModelId: "ghost" },
                { upstreamModel: " up ", fakeModelId: " fake ", capabilities: { image_input: true, web_search: false } },
              ],
            },
          },
        },
      },
    };
    const route = agentConnection(chatOnly, stored, "claude").selected;
    expect(route?.models).toEqual([{ upstreamModel: "up", fakeModelId: "fake", capabilities: { image_input: true } }]);
    expect(route?.agentModel).toBe("fake");
  });
});

describe("default target", () => {
  it.each([
    ["claude", "anthropic", ["anthropic", "gemini", "openai-responses"], "openai-responses"],
    ["codex", "openai-responses", ["openai-responses", "gemini", "anthropic"], "anthropic"],
    ["gemini", "gemini", ["gemini", "anthropic", "openai-responses"], "openai-responses"],
    ["codex", "openai-responses", ["mystery"], null],
  ])("%s speaking %s against %j targets %s", (agent, api, kinds, expected) => {
    expect(defaultTarget(profile("p", kinds), agent, api)).toBe(expected);
  });
});

describe("normalise models", () => {
  it("drops routes without upstream model, empty fake ids and false flags", () => {
    expect(
      normaliseModels([
        { upstreamModel: "a", fakeModelId: "", capabilities: { file_input: false } },
        { upstreamModel: "" },
        { upstreamModel: "b", capabilities: { file_input: true, web_search: true } },
      ]),
    ).toEqual([{ upstreamModel: "a" }, { upstreamModel: "b", capabilities: { file_input: true, web_search: true } }]);
  });
});

describe("connection state for editing", () => {
  it("covers every bridge agent and keeps stored headers and targets", () => {
    const stored: ProfileConnections = {
      mixed: { opencode: { bridge: { "openai-responses": { enabled: true, targetApiType: "openai-chat", headers: { X: "1" } } } } },
    };
    const state = connectionStateForEditing(mixed, stored);
    expect(Object.keys(state)).toEqual(["claude", "claude-desktop", "codex", "codex-desktop", "pi", "gemini", "opencode"]);
    expect(state.opencode?.selectedApiType).toBe("openai-chat");
    expect(state.opencode?.bridge["openai-responses"]).toMatchObject({
      enabled: true,
      targetApiType: "openai-chat",
      headers: { X: "1" },
    });
    expect(state.claude?.bridge.anthropic).toMatchObject({ enabled: false, targetApiType: "openai-chat", headers: {} });
  });
});

describe("launchability", () => {
  const viaBridge: ProfileConnections = { chat: { claude: { bridge: { anthropic: { enabled: true } } } } };
  const cases: { name: string; profile: ProfileSummary | null; agent: string; prefs: LauncherPreferences | null; reason?: string }[] = [
    { name: "native pair", profile: anthropicOnly, agent: "claude", prefs: prefs() },
    { name: "bridged pair", profile: chatOnly, agent: "claude", prefs: prefs(viaBridge) },
    {
      name: "pair that needs the bridge",
      profile: chatOnly,
      agent: "claude",
      prefs: prefs(),
      reason: 'Enable API bridge for "CHAT" to launch Claude with Anthropic Messages',
    },
    {
      name: "bridge-capable agent before preferences loaded",
      profile: anthropicOnly,
      agent: "claude",
      prefs: null,
      reason: 'Enable API bridge for "ANT" to launch Claude with Anthropic Messages',
    },
    {
      name: "profile without a usable target",
      profile: profile("odd", ["mystery"]),
      agent: "codex",
      prefs: prefs(),
      reason: '"ODD" does not support Codex yet',
    },
    { name: "other agent through a launch target", profile: mixed, agent: "kiro", prefs: prefs() },
    { name: "other agent without launch target", profile: anthropicOnly, agent: "cursor", prefs: prefs(), reason: '"ANT" does not support Cursor yet' },
  ];
  it.each(cases)("$name", ({ profile: p, agent, prefs: pr, reason }) => {
    const result = launchability(p, agent, pr, t);
    expect(result.launchable).toBe(reason === undefined);
    expect(canLaunch(p, agent, pr)).toBe(reason === undefined);
    if (!result.launchable) expect(result.reason).toBe(reason);
  });

  it("explains the launch selection", () => {
    expect(selectionReason({ kind: "direct" }, null, "claude", null, t)).toBeUndefined();
    expect(selectionCanLaunch({ kind: "direct" }, null, "claude", null)).toBe(true);
    expect(selectionReason({ kind: "profile", profileId: "gone" }, null, "claude", prefs(), t)).toBe("Selected profile is missing");
    expect(selectionCanLaunch({ kind: "profile", profileId: "gone" }, null, "claude", prefs())).toBe(false);
  });
});

describe("route summary", () => {
  const bridged: ProfileConnections = {
    chat: {
      claude: { bridge: { anthropic: { enabled: true } } },
      "claude-desktop": { bridge: { anthropic: { enabled: true } } },
    },
  };
  it.each([
    ["claude", anthropicOnly, {}, false, "Prov -> Claude Anthropic Messages", undefined],
    ["claude", chatOnly, bridged, true, "Claude Anthropic Messages -> Prov OpenAI Chat Completions", undefined],
    ["claude", chatOnly, {}, false, "Anthropic Messages -> Chat (API bridge off)", undefined],
    ["claude-desktop", chatOnly, bridged, true, "Claude Desktop → Prov OpenAI Chat Completions", "Desktop bridge"],
    ["claude-desktop", anthropicOnly, {}, true, "Claude Desktop → Prov Anthropic Messages", "Desktop bridge on launch"],
    ["kiro", mixed, {}, false, "Prov -> Kiro anthropic", undefined],
    ["cursor", mixed, {}, false, "Prov", undefined],
  ] as const)("%s with %o", (agent, p, connections, bridge, route, bridgeLabel) => {
    const summary = routeSummary(p, agent, prefs(connections as ProfileConnections), t);
    expect(summary).toMatchObject({ title: p.label, detail: "Prov", bridge, route });
    expect(summary.bridgeLabel).toBe(bridgeLabel);
  });
});

describe("relative time", () => {
  const now = 1_700_000_000_000;
  const at = (ageSeconds: number) => now / 1000 - ageSeconds;
  it.each([
    [0, "-"],
    [at(59), "just now"],
    [at(-30), "just now"],
    [at(60), "1 min ago"],
    [at(3599), "59 min ago"],
    [at(3600), "1 h ago"],
    [at(3 * 86400), "3 d ago"],
  ])("%s gives %s", (seconds, expected) => {
    expect(relativeTime(seconds, t, now)).toBe(expected);
  });
  it("gives the local date beyond a week", () => {
    const seconds = at(8 * 86400);
    expect(relativeTime(seconds, t, now)).toBe(new Date(seconds * 1000).toLocaleDateString());
  });
});

describe("preference helpers", () => {
  const p: LauncherPreferences = {
    defaultAgent: "codex",
    defaultProfileId: "d",
    defaultProfiles: { claude: "fromDefaults", pi: "piDefault" },
    agentPreferences: { claude: { profileId: "own", workspace: "/w/claude" }, pi: { workspace: "" } },
    workspace: "/w/global",
    workspaceOptions: [{ path: "/w/global", label: "global", isDefault: true }],
    terminal: "kitty",
    options: [
      { id: "xterm", label: "XTerm", installed: true },
      { id: "kitty", label: "Kitty", installed: false },
    ],
  };
  it.each([
    ["codex", "d", "/w/global"],
    ["claude", "own", "/w/claude"],
    ["pi", "piDefault", "/w/global"],
    ["gemini", null, "/w/global"],
  ])("agent %s uses profile %s in %s", (agent, profileId, workspace) => {
    expect(agentProfileId(p, agent)).toBe(profileId);
    expect(agentWorkspace(p, agent)).toBe(workspace);
  });
  it("finds the selected workspace and terminal with fallbacks", () => {
    expect(selectedWorkspaceOption(p).label).toBe("global");
    expect(selectedWorkspaceOption({ ...p, workspace: "C:\\src\\app\\" })).toEqual({
      path: "C:\\src\\app\\",
      label: "app",
      detail: "C:\\src\\app\\",
      kind: "selected",
      isDefault: false,
    });
    expect(selectedWorkspaceOption(null)).toEqual({ path: "", label: "Workspace", detail: "", kind: "selected", isDefault: false });
    expect(selectedTerminal(p)?.id).toBe("kitty");
    expect(selectedTerminal({ ...p, terminal: "gone" })?.id).toBe("xterm");
    expect(selectedTerminal({})).toBeUndefined();
  });
});

describe("list moves", () => {
  it.each([
    [["a", "b", "c"], "a", "c", ["b", "c", "a"]],
    [["a", "b", "c"], "c", "a", ["c", "a", "b"]],
    [["a", "b", "c"], "b", "b", ["a", "b", "c"]],
    [["a", "b", "c"], "x", "b", ["a", "b", "c"]],
  ])("move %j from %s to %s", (list, from, to, expected) => {
    expect(move(list, from, to)).toEqual(expected);
  });
  it("merges a reordered subset back into the full list", () => {
    expect(mergeOrder(["d", "u1", "x", "u2", "u3"], ["u1", "u2", "u3"], ["u3", "u1", "u2"])).toEqual(["d", "u3", "x", "u1", "u2"]);
  });
});

import { describe, expect, it } from "vitest";
import {
  addableAgents,
  agentPathPlaceholder,
  candidateChosen,
  canUpdateCandidate,
  chooseAgent,
  duplicateDraft,
  initialAgentPath,
  isEmptyConnection,
  nextCopyLabel,
  pathLine,
  resolveSelection,
  terminalLabel,
  versionBadge,
  visibleAgents,
  workspaceLabel,
} from "./screenModel";
import { translate } from "../../lib/i18n";
import type { Agent, DesktopAppEntries, LauncherPreferences, ProfileSummary, Translate } from "./types";

const t: Translate = (key, values) => key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values?.[name] ?? ""));

const agent = (id: string, extra: Partial<Agent> = {}): Agent => ({ id, display_name: id, ...extra });

const catalog: Agent[] = [
  agent("opencode"),
  agent("mystery", { built_in: true }),
  agent("claude", { built_in: true }),
  agent("claude-desktop", { direct_only: true }),
  agent("codex-desktop", { direct_only: true }),
  agent("codex", { built_in: true }),
  agent("kiro"),
];

describe("visible agents", () => {
  const entries: DesktopAppEntries = { apps: { "claude-desktop": { installed: true } } };
  it.each([
    ["preferences with kiro enabled", { enabledAgents: ["kiro"] }, entries, ["codex", "claude", "claude-desktop", "kiro", "mystery"], ["codex-desktop"]],
    ["no preferences yet", null, null, ["codex", "claude", "kiro", "opencode", "mystery"], ["codex-desktop", "claude-desktop"]],
    [
      "desktop agent with a stored path",
      { enabledAgents: [], agentPreferences: { "codex-desktop": { executable: { path: " /opt/app " } } } },
      null,
      ["codex", "codex-desktop", "claude", "mystery"],
      ["claude-desktop"],
    ],
  ] as const)("%s", (_name, prefs, apps, visible, addable) => {
    const p = prefs as LauncherPreferences | null;
    expect(visibleAgents(catalog, p, apps).map((a) => a.id)).toEqual(visible);
    expect(addableAgents(catalog, p, apps).map((a) => a.id)).toEqual(addable);
  });

  it.each([
    ["claude", {}, "claude"],
    ["gone", { selectedAgent: "claude", defaultAgent: "codex" }, "claude"],
    ["gone", { selectedAgent: "gone", defaultAgent: "codex" }, "codex"],
    [null, {}, "a1"],
  ])("keeps or picks the selected agent (%s)", (current, prefs, expected) => {
    const visible = [agent("a1"), agent("claude"), agent("codex")];
    expect(chooseAgent(current, visible, prefs as LauncherPreferences)).toBe(expected);
    expect(chooseAgent(current, [], prefs as LauncherPreferences)).toBeNull();
  });

  it("picks no agent before the preferences have arrived, so the stored one is not overtaken", () => {
    const visible = [agent("a1"), agent("claude")];
    expect(chooseAgent(null, visible, null)).toBeNull();
    expect(chooseAgent(null, visible, { selectedAgent: "claude" })).toBe("claude");
  });
});

describe("launch selection", () => {
  const ant: ProfileSummary = { id: "ant", label: "Ant", provider: "p", apiTypes: ["anthropic"] };
  const chat: ProfileSummary = { id: "chat", label: "Chat", provider: "p", apiTypes: ["openai-chat"] };
  const resp: ProfileSummary = { id: "resp", label: "Resp", provider: "p", apiTypes: ["openai-responses"] };
  const profiles = [ant, chat, resp];
  const prefs: LauncherPreferences = { agentPreferences: { claude: { profileId: "chat" } }, defaultProfiles: { codex: "resp" } };

  it.each([
    ["same agent keeps Direct", { kind: "direct" }, true, "claude", prefs, { kind: "direct" }],
    ["same agent keeps a launchable profile", { kind: "profile", profileId: "ant" }, true, "claude", prefs, { kind: "profile", profileId: "ant" }],
    ["stored profile that cannot launch falls back to Direct", { kind: "profile", profileId: "ant" }, false, "claude", prefs, { kind: "direct" }],
    ["new agent takes its stored profile", { kind: "direct" }, false, "codex", prefs, { kind: "profile", profileId: "resp" }],
    ["default agent's default profile wins", { kind: "direct" }, false, "claude", { ...prefs, defaultAgent: "claude", defaultProfileId: "ant" }, { kind: "profile", profileId: "ant" }],
    ["deleted profile falls back", { kind: "profile", profileId: "gone" }, true, "claude", prefs, { kind: "direct" }],
  ] as const)("%s", (_name, previous, same, agentId, p, expected) => {
    expect(resolveSelection(previous, same, agentId, profiles, p)).toEqual(expected);
  });
});

describe("copy names", () => {
  it.each([
    ["Work", [], "Copy", "Work Copy"],
    ["Work", ["Work", " Work Copy "], "Copy", "Work Copy 2"],
    ["Work", ["Work Copy", "Work Copy 2"], "Copy", "Work Copy 3"],
    ["Work Copy", ["Work Copy"], "Copy", "Work Copy 2"],
    ["Work Copy 7", [], "Copy", "Work Copy 8"],
    ["Copy", [], "Copy", "Copy Copy"],
    ["  ", [], "Copy", "Copy Copy"],
    ["Copycat", [], "Copy", "Copycat Copy"],
    ["工作", ["工作 副本"], "副本", "工作 副本 2"],
  ])("%j with %j", (label, existing, suffix, expected) => {
    expect(nextCopyLabel(label, existing, suffix)).toBe(expected);
  });
});

describe("duplicate draft", () => {
  it("copies deeply, coerces the proxy switch and leaves out connections", () => {
    const source = {
      id: "p1",
      label: "Work",
      provider: "deepseek",
      auth_mode: "api_key",
      credentials: { api_key: "k" },
      api_configs: { "openai-chat": { models: [{ id: "m" }] } },
      provider_settings: null,
      connections: { claude: {} },
    };
    const draft = duplicateDraft(source, "Work Copy");
    expect(draft).toEqual({
      label: "Work Copy",
      provider: "deepseek",
      auth_mode: "api_key",
      credentials: { api_key: "k" },
      api_configs: { "openai-chat": { models: [{ id: "m" }] } },
      use_settings_proxy: false,
      provider_settings: {},
    });
    (draft.api_configs as Record<string, { models: unknown[] }>)["openai-chat"]?.models.push("x");
    expect(source.api_configs["openai-chat"].models).toHaveLength(1);
  });

  it.each([
    [undefined, true],
    [{}, true],
    [{ bridge: {} }, true],
    [{ selectedApiType: "anthropic" }, false],
    [{ bridge: { anthropic: { enabled: false } } }, false],
  ])("connection %j is empty: %s", (pref, empty) => {
    expect(isEmptyConnection(pref)).toBe(empty);
  });
});

describe("path line", () => {
  const cli = agent("codex");
  const desk = agent("codex-desktop", { direct_only: true });
  it.each([
    ["CLI agent shows the folder of the resolved path", cli, {}, null, "/usr/local/bin", "/usr/local/bin/codex"],
    ["CLI agent preference wins", { ...cli }, { agentPreferences: { codex: { executable: { path: "C:\\Tools\\codex.exe" } } } }, null, "C:\\Tools", "C:\\Tools\\codex.exe"],
    ["path at the root stays whole", cli, { agentPreferences: { codex: { executable: { path: "/codex" } } } }, null, "/codex", "/codex"],
    ["desktop agent with a picked Start-menu app", desk, { agentPreferences: { "codex-desktop": { executable: { path: "App!Id", source: "windows_start_apps_manual", sourceLabel: "Codex" } } } }, null, "Codex", "App!Id"],
    [
      "desktop agent with a detected Start-menu entry",
      desk,
      {},
      { apps: { "codex-desktop": { installed: true, entry: { path: "X!App", source: "windows_start_apps", sourceLabel: "ChatGPT" } } } },
      "ChatGPT: X!App",
      "X!App",
    ],
    ["desktop agent with a launch command", desk, {}, { apps: { "codex-desktop": { installed: true, launchCommand: "open -a Codex" } } }, "open -a Codex", "open -a Codex"],
  ] as const)("%s", (_name, a, prefs, entries, text, title) => {
    const resolution = { agentId: "codex", candidates: [], selected: { path: "/usr/local/bin/codex" } };
    const line = pathLine(a as Agent, prefs as LauncherPreferences, entries as DesktopAppEntries | null, resolution, t);
    expect(line).toEqual({ text, title, found: true });
  });

  it("says when no path is known", () => {
    expect(pathLine(cli, {}, null, null, t)).toEqual({ text: "Agent path not found", found: false });
  });
});

describe("agent path dialog", () => {
  it.each([
    [{ agentId: "a", configuredPath: "/c", selected: { path: "/s" }, candidates: [] }, "/p", "/f", "/c"],
    [{ agentId: "a", configuredPath: null, selected: { path: "/s" }, candidates: [] }, "/p", "/f", "/s"],
    [null, "/p", "/f", "/p"],
    [null, "", "/f", "/f"],
    [null, null, null, ""],
  ])("initial path from %j, %s, %s", (resolution, pref, fallback, expected) => {
    expect(initialAgentPath(resolution, pref, fallback)).toBe(expected);
  });

  it("marks a candidate chosen by its path or real path", () => {
    const candidate = { path: "/usr/bin/codex", realpath: "/opt/codex/bin/codex" };
    expect(candidateChosen(candidate, " /opt/codex/bin/codex ")).toBe(true);
    expect(candidateChosen(candidate, "/usr/bin/codex")).toBe(true);
    expect(candidateChosen({ path: "/x", realpath: "" }, "")).toBe(false);
  });

  it.each([
    [{ path: "a", updateAvailable: true, latestVersion: "2.0", updateCommand: "npm i -g a" }, "New 2.0", true],
    [{ path: "a", updateAvailable: false, latestVersion: "2.0", updateCommand: "npm i -g a" }, "Up to date", false],
    [{ path: "a", latestVersion: "2.0", updateCommand: "npm i -g a" }, "Latest 2.0", true],
    [{ path: "a", updateAvailable: true }, null, false],
  ])("badge and update of %j", (candidate, badge, update) => {
    expect(versionBadge(candidate, t)?.text ?? null).toBe(badge);
    expect(canUpdateCandidate(candidate)).toBe(update);
  });
});

describe("agent path placeholder", () => {
  it.each([
    ["windows", true, "OpenAI.Codex_...!App or C:\\Path\\To\\Codex.exe"],
    ["windows", false, "C:\\Path\\To\\Agent.exe"],
    ["macos", true, "/Applications/App.app"],
    ["macos", false, "/opt/homebrew/bin/agent"],
    ["linux", true, "/usr/bin/app"],
    ["linux", false, "/usr/local/bin/agent"],
  ] as const)("on %s (desktop app %s) reads %s", (platform, desktop, text) => {
    expect(agentPathPlaceholder(platform, desktop)).toBe(text);
  });
});

describe("labels the program gives", () => {
  const zh: Translate = (key, vars) => translate("zh-CN", key, vars);
  it("shows the program's own terminal and workspace names in the UI's language, the user's folders as named", () => {
    expect(terminalLabel({ id: "system-terminal", label: "System terminal" }, zh)).toBe("系统终端");
    expect(workspaceLabel({ path: "/d/workspaces", label: "Default workspace", kind: "built-in", isDefault: true }, zh)).toBe("默认工作区");
    // A folder of the user that happens to carry a dictionary word keeps its name.
    expect(workspaceLabel({ path: "/home/me/Settings", label: "Settings", kind: "workspace" }, zh)).toBe("Settings");
  });
});

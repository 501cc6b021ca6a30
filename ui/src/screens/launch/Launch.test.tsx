import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Agent, LauncherPreferences, ProfileSummary, Session } from "./types";
import { byText, click, fakeCommands, flush, mount, type FakeCommands } from "./testing";

const bridge = vi.hoisted(() => ({ current: null as FakeCommands | null }));

vi.mock("../../lib/bridge", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  invoke: (command: string, args?: Record<string, unknown>) => bridge.current!.invoke(command, args),
  pickPath: vi.fn(async () => null),
}));
vi.mock("../../lib/api", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  ensureDesktopAppEntries: async () => ({ apps: {} }),
}));

const { Launch } = await import("./index");

const agents: Agent[] = [
  { id: "claude", display_name: "Claude Code", built_in: true, pty_command: "claude" },
  { id: "codex", display_name: "Codex", built_in: true, pty_command: "codex" },
  { id: "claude-desktop", display_name: "Claude Desktop", direct_only: true },
];

const work: ProfileSummary = { id: "p-work", label: "Work", provider: "anthropic", providerLabel: "Anthropic", apiTypes: ["anthropic"] };
const chat: ProfileSummary = { id: "p-chat", label: "Chat", provider: "deepseek", providerLabel: "DeepSeek", apiTypes: ["openai-chat"] };
const sessions: Session[] = [
  { sessionId: "s-1", shortId: "s1", title: "Fix the build", updatedAt: 1 },
  { sessionId: "s-2", shortId: "s2", title: "Older", updatedAt: 1, archived: true },
];

function preferences(extra: Partial<LauncherPreferences> = {}): LauncherPreferences {
  return {
    selectedAgent: "claude",
    enabledAgents: ["claude", "codex"],
    agentPreferences: { claude: { profileId: "p-work" } },
    workspace: "/home/me/repo",
    workspaceOptions: [{ path: "/home/me/repo", label: "repo", isDefault: true }],
    terminal: "xterm",
    options: [{ id: "xterm", label: "XTerm", installed: true }],
    profileConnections: {},
    ...extra,
  };
}

function commands(prefs: LauncherPreferences, profiles: ProfileSummary[] = [work, chat]) {
  return fakeCommands({
    profiles_catalog: () => [],
    profiles_list: () => profiles,
    launcher_get_preferences: () => prefs,
    list_agents: () => agents,
    launcher_agent_executable_resolution: ({ agentId }) => ({ agentId, candidates: [], selected: { path: `/usr/bin/${agentId}` } }),
    launcher_list_workspaces: () => prefs.workspaceOptions,
    launcher_list_sessions: () => sessions,
    launcher_set_selected_agent: () => null,
    launcher_set_agent_profile: () => null,
    profiles_launch: () => null,
    profiles_launch_resume: () => null,
    profiles_launch_direct: () => null,
    profiles_launch_direct_resume: () => null,
  });
}

const launchButton = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('[data-slot="launch-button"]');

describe("Launch screen", () => {
  let unmount: (() => void) | undefined;
  beforeEach(() => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
  });
  afterEach(() => {
    unmount?.();
    unmount = undefined;
    vi.useRealTimers();
  });

  it("selects the stored agent also when the agent list answers before the preferences", async () => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const fake = commands(preferences({ selectedAgent: "claude" }));
    const stored = fake.handlers.launcher_get_preferences;
    fake.handlers.launcher_get_preferences = async (args) => {
      await gate;
      return stored(args);
    };
    bridge.current = fake;
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    release();
    await flush();
    const active = view.root.querySelector('[data-slot="agent-tile"][data-active="true"]');
    expect(active?.getAttribute("data-agent")).toBe("claude");
  });

  it("launches the stored profile with the chosen session through the resume command", async () => {
    bridge.current = commands(preferences());
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    const active = view.root.querySelector('[data-card="profile"][data-active]');
    expect(active?.getAttribute("data-profile-id")).toBe("p-work");

    await click(view.root.querySelector('[data-selector="session"]'));
    await click(view.root.querySelector('[data-slot="session-option"]'));
    await click(launchButton(view.root));
    expect(bridge.current.callsOf("profiles_launch_resume")).toEqual([{ id: "p-work", launchTarget: "claude", sessionId: "s-1" }]);
    expect(bridge.current.callsOf("profiles_launch")).toEqual([]);
  });

  it("refreshes sessions at 5, 10 and 15 s after a quick launch and stops when the agent changes", async () => {
    vi.useFakeTimers();
    bridge.current = commands(preferences());
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    await click(launchButton(view.root));
    expect(bridge.current.callsOf("profiles_launch")).toEqual([{ id: "p-work", launchTarget: "claude" }]);
    const listed = () => bridge.current!.callsOf("launcher_list_sessions").filter((a) => a.agentId === "claude").length;
    const before = listed();
    await vi.advanceTimersByTimeAsync(5000);
    await flush();
    expect(listed()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(5000);
    await flush();
    expect(listed()).toBe(before + 2);

    await click(view.root.querySelector('[data-agent="codex"]'));
    bridge.current.handlers.launcher_list_sessions = ({ agentId }) =>
      agentId === "claude" ? [{ sessionId: "late", shortId: "late", title: "Late claude answer" }] : sessions;
    await vi.advanceTimersByTimeAsync(5000);
    await flush();
    await click(view.root.querySelector('[data-selector="session"]'));
    const titles = [...view.root.querySelectorAll('[data-slot="session-option"]')].map((el) => el.textContent);
    expect(titles.some((text) => text?.includes("Fix the build"))).toBe(true);
    expect(titles.some((text) => text?.includes("Late claude answer"))).toBe(false);
  });

  it("shows a profile that cannot launch disabled with its reason and falls back to Direct", async () => {
    bridge.current = commands(preferences({ agentPreferences: { claude: { profileId: "p-chat" } } }));
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    const card = view.root.querySelector('[data-profile-id="p-chat"]');
    expect(card?.getAttribute("aria-disabled")).toBe("true");
    expect(card?.textContent).toContain('Enable API bridge for "Chat" to launch Claude with Anthropic Messages');
    expect(view.root.querySelector('[data-card="direct"]')?.getAttribute("data-active")).toBe("true");
    await click(launchButton(view.root));
    expect(bridge.current.callsOf("profiles_launch_direct")).toEqual([{ agentId: "claude" }]);
  });

  it("uses the quick-launch command for a desktop agent even with a session chosen before", async () => {
    const prefs = preferences({
      selectedAgent: "claude-desktop",
      agentPreferences: { "claude-desktop": { executable: { path: "/opt/Claude" } } },
    });
    bridge.current = commands(prefs);
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    expect(view.root.querySelector('[data-selector="session"]')).toBeNull();
    await click(launchButton(view.root));
    expect(bridge.current.callsOf("profiles_launch_direct")).toEqual([{ agentId: "claude-desktop" }]);
    expect(bridge.current.callsOf("profiles_launch_direct_resume")).toEqual([]);
  });

  it("keeps the answers that arrived when one load command fails", async () => {
    bridge.current = commands(preferences());
    bridge.current.handlers.profiles_catalog = () => {
      throw "catalog unreadable";
    };
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    expect(view.root.querySelector('[data-slot="launch-banner"]')?.textContent).toBe("catalog unreadable");
    expect(view.root.querySelectorAll('[data-card="profile"]')).toHaveLength(2);
  });

  it("says so when no agent is enabled", async () => {
    bridge.current = commands(preferences({ enabledAgents: [] }));
    bridge.current.handlers.list_agents = () => [{ id: "kiro", display_name: "Kiro" }];
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    expect(view.root.querySelector('[data-slot="no-agents"]')?.textContent).toBe("No launch agents enabled");
  });

  it("duplicates a profile under the next free copy name and copies its connections", async () => {
    const prefs = preferences({
      profileConnections: { "p-work": { claude: { selectedApiType: "anthropic" }, codex: {} } },
    });
    bridge.current = commands(prefs, [work, { ...chat, label: "Work Copy" }]);
    Object.assign(bridge.current.handlers, {
      profiles_get: ({ id }: Record<string, unknown>) => ({
        id,
        label: "Work",
        provider: "anthropic",
        auth_mode: "api_key",
        credentials: { api_key: "k" },
        api_configs: { anthropic: { enabled: true } },
        use_settings_proxy: null,
        connections: { x: 1 },
      }),
      profiles_create: () => ({ id: "p-new" }),
      launcher_set_profile_connection: () => null,
    });
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    const menu = view.root.querySelector('[data-profile-id="p-work"] [data-slot="profile-menu"] button');
    await click(menu);
    await click(byText(view.root, '[role="menuitem"]', "Duplicate"));
    expect(bridge.current.callsOf("profiles_create")).toEqual([
      {
        draft: {
          label: "Work Copy 2",
          provider: "anthropic",
          auth_mode: "api_key",
          credentials: { api_key: "k" },
          api_configs: { anthropic: { enabled: true } },
          use_settings_proxy: false,
          provider_settings: {},
        },
      },
    ]);
    expect(bridge.current.callsOf("launcher_set_profile_connection")).toEqual([
      { profileId: "p-new", agentId: "claude", preference: { selectedApiType: "anthropic" } },
    ]);
  });

  it("deletes the new profile again when copying its connections fails", async () => {
    const prefs = preferences({ profileConnections: { "p-work": { claude: { selectedApiType: "anthropic" } } } });
    bridge.current = commands(prefs);
    Object.assign(bridge.current.handlers, {
      profiles_get: () => ({ id: "p-work", label: "Work", provider: "anthropic" }),
      profiles_create: () => ({ id: "p-new" }),
      launcher_set_profile_connection: () => {
        throw "unsupported connection target: 'claude'";
      },
      profiles_delete: () => {
        throw "locked";
      },
    });
    const view = await mount(<Launch refreshToken={0} />);
    unmount = view.unmount;
    await click(view.root.querySelector('[data-profile-id="p-work"] [data-slot="profile-menu"] button'));
    await click(byText(view.root, '[role="menuitem"]', "Duplicate"));
    expect(bridge.current.callsOf("profiles_delete")).toEqual([{ id: "p-new" }]);
    expect(view.root.querySelector('[data-slot="launch-banner"]')?.textContent).toBe(
      "unsupported connection target: 'claude'. Rollback failed: locked",
    );
  });
});

import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentsRuntimeState, ChannelsState, TunnelsState } from "../../lib/live";

const calls = vi.hoisted(() => [] as Array<[string, unknown]>);
const failing = vi.hoisted(() => new Set<string>());
const server = vi.hoisted(() => ({
  settings: {} as Record<string, unknown>,
  // Applies add/remove operations the way the program's save does.
  apply(patch: Array<{ op: string; path: string; value?: unknown }>) {
    const next = structuredClone(this.settings);
    for (const op of patch) {
      const keys = op.path.split("/").slice(1).map((k) => k.replace(/~1/g, "/").replace(/~0/g, "~"));
      let at = next as Record<string, unknown>;
      for (const key of keys.slice(0, -1)) at = (at[key] ??= {}) as Record<string, unknown>;
      const last = keys[keys.length - 1];
      if (op.op === "remove") delete at[last];
      else at[last] = op.value;
    }
    this.settings = next;
    return next;
  },
}));

vi.mock("../../lib/bridge", () => ({
  invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    if (failing.has(command)) throw `command ${command} failed`;
    switch (command) {
      case "get_settings":
        return server.settings;
      case "list_agents":
        return [
          { id: "codex", display_name: "Codex" },
          { id: "claude", display_name: "Claude Code" },
        ];
      case "profiles_list":
        return [{ id: "p1", label: "Work", launchTargets: [{ id: "claude" }] }];
      case "launcher_get_preferences":
        return { defaultAgent: "codex", defaultProfileId: null, enabledAgents: [] };
      case "save_settings":
        return { settings: server.apply((args as { patch: [] }).patch), revision: "r" };
      default:
        return null;
    }
  }),
  listen: vi.fn(async () => () => undefined),
}));

const api = vi.hoisted(() => ({
  opened: [] as string[],
  fetched: [] as string[],
}));
vi.mock("../../lib/api", () => ({
  apiPort: () => 4567,
  apiFetch: vi.fn(async (path: string) => {
    api.fetched.push(path);
    return new Response("{}", { status: 200 });
  }),
  openExternalUrl: vi.fn(async (url: string) => void api.opened.push(`external ${url}`)),
  openWithAuthToken: vi.fn(async (url: string) => void api.opened.push(`signed ${url}`)),
}));

import { settle, useTestRoot } from "../onboarding/dom-test-support";
import { RemoteDashboard } from "./index";

const noop = async () => undefined;
const list = { error: null, loading: false, connected: true, everLoaded: true, refresh: noop };

function props(tunnelState: TunnelsState["tunnels"]) {
  const channels: ChannelsState = {
    ...list,
    channels: [
      { instance_id: "web", kind: "web", version: "1", plugin_dir: null, status: "running", reason: null },
      { instance_id: "telegram", kind: "telegram", version: "2.0.1", plugin_dir: "/p/telegram", status: "crashed", reason: "token rejected" },
    ],
    start: vi.fn(noop),
    stop: vi.fn(noop),
    restart: vi.fn(noop),
  };
  const tunnels: TunnelsState = { ...list, tunnels: tunnelState, kill: vi.fn(noop) };
  const agents: AgentsRuntimeState = { ...list, agents: [], refresh: vi.fn(noop) };
  return { channels, tunnels, agents, onConfigureChannel: vi.fn(), onDefaultsChanged: vi.fn() };
}

const mount = useTestRoot();
let root: HTMLElement;
beforeEach(() => {
  root = mount.current;
  calls.length = 0;
  failing.clear();
  server.settings = { channels: { feishu: {}, web: {} }, remote: { channels: { telegram: { agent_id: "claude" } } } };
  api.opened.length = 0;
});

const text = (el: Element | null) => el?.textContent ?? "";

describe("remote dashboard", () => {
  it("lists running and configured channels but never web, and shows the effective choice", async () => {
    const p = props([]);
    await act(async () => render(<RemoteDashboard {...p} />, root));
    await settle();
    const rows = [...root.querySelectorAll("[data-slot=channel-list] > li")];
    expect(rows.map((r) => r.getAttribute("data-channel"))).toEqual(["feishu", "telegram"]);
    expect(text(rows[0])).toContain("Configured");
    expect(text(rows[0])).toContain("Codex · Direct");
    expect(text(rows[1])).toContain("Crashed");
    expect(text(root.querySelector("[data-testid=current-agent]"))).toBe("codex");
    await act(async () => (rows[1].querySelector("button:not([aria-label])") as HTMLButtonElement).click());
    expect(text(root.querySelector("[data-testid=current-agent]"))).toBe("claude");
    expect(text(root.querySelector("[data-slot=current-setting]"))).toContain("token rejected");
    expect(p.agents.refresh).toHaveBeenCalled();
  });

  it("a failed load call shows its error and keeps what did load", async () => {
    failing.add("profiles_list");
    await act(async () => render(<RemoteDashboard {...props([])} />, root));
    await settle();
    expect(text(root.querySelector("[data-slot=notice]"))).toBe("command profiles_list failed");
    expect([...root.querySelectorAll("[data-slot=channel-list] > li")].map((r) => r.getAttribute("data-channel"))).toEqual([
      "feishu",
      "telegram",
    ]);
  });

  it("moving a channel down with its handle saves the new order", async () => {
    await act(async () => render(<RemoteDashboard {...props([])} />, root));
    await settle();
    const handle = root.querySelector('[aria-label="Reorder Feishu"]') as HTMLButtonElement;
    await act(async () => {
      handle.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    });
    await settle();
    expect([...root.querySelectorAll("[data-slot=channel-list] > li")].map((r) => r.getAttribute("data-channel"))).toEqual([
      "telegram",
      "feishu",
    ]);
    expect(calls.filter(([c]) => c === "save_settings")).toEqual([
      ["save_settings", { patch: [{ op: "add", path: "/im", value: { order: ["telegram", "feishu"] } }] }],
    ]);
  });

  it("a tunnel waiting for approval offers Enable Funnel and Stop", async () => {
    const p = props([
      {
        provider: "tailscale",
        url: null,
        status: { state: "awaiting_approval", url: "https://login.tailscale.example/a/1" },
        uptime_secs: 12,
      },
    ]);
    await act(async () => render(<RemoteDashboard {...p} />, root));
    await settle();
    const entry = root.querySelector("nav button[data-provider=tailscale]") as HTMLButtonElement;
    expect(text(entry)).toContain("Tailscale tunnel");
    await act(async () => entry.click());
    const pane = root.querySelector("[data-slot=tunnel-pane]");
    expect(text(pane)).toContain("Tailscale Funnel approval required");
    const buttons = [...(pane?.querySelectorAll("button") ?? [])].map((b) => b.textContent?.trim());
    expect(buttons).toEqual(["Enable Funnel", "Stop"]);
    await act(async () => (pane!.querySelector("button") as HTMLButtonElement).click());
    expect(api.opened).toEqual(["external https://login.tailscale.example/a/1"]);
  });

  it("saves a channel's agent choice as a patch, then reloads the services' settings", async () => {
    const p = props([]);
    await act(async () => render(<RemoteDashboard {...p} />, root));
    await settle();
    const select = root.querySelector("[data-slot=channel-pane] select") as HTMLSelectElement;
    await act(async () => {
      select.value = "claude";
      select.dispatchEvent(new Event("change"));
    });
    const save = [...root.querySelectorAll("[data-slot=channel-pane] button")].find((b) => b.textContent === "Save")!;
    await act(async () => (save as HTMLButtonElement).click());
    await settle();
    expect(calls.filter(([c]) => c === "save_settings")).toEqual([
      ["save_settings", { patch: [{ op: "add", path: "/remote/channels/feishu", value: { agent_id: "claude" } }] }],
    ]);
    expect(api.fetched).toContain("/api/settings/reload");
  });
});

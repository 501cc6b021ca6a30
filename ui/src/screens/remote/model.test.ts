import { describe, expect, it } from "vitest";
import { diffSettings, type JsonObject } from "../../lib/settings-patch";
import {
  SaveChain,
  channelIds,
  channelStatus,
  effectiveAgent,
  effectiveProfile,
  channelChoice,
  moveItem,
  orderAgentsForDisplay,
  runtimesForChannel,
  tunnelStatus,
  withChannelChoice,
  withChannelOrder,
  type ChannelEntry,
  type AgentRuntimeEntry,
} from "./model";

const entry = (id: string, status: string): ChannelEntry => ({
  instance_id: id,
  kind: id,
  version: "1.0.0",
  plugin_dir: null,
  status,
  reason: null,
});

describe("channel and tunnel lists", () => {
  it("lists running and configured channels, never web, ordered by im.order then name", () => {
    const settings = {
      channels: { wechat: {}, web: {}, zulip: {} },
      remote: { channels: { dingtalk: { agent_id: "codex" } } },
      im: { order: [" zulip ", "", "missing", "zulip", 3] },
    };
    expect(channelIds([entry("telegram", "running"), entry("web", "running")], settings)).toEqual([
      "zulip",
      "dingtalk",
      "telegram",
      "wechat",
    ]);
  });

  it.each([
    ["running", "Running", "good"],
    ["spawning", "Spawning", "warning"],
    ["crashed", "Crashed", "danger"],
    ["not_started", "Not started", "muted"],
  ])("channel %s shows %s", (status, label, tone) => {
    expect(channelStatus(entry("x", status))).toEqual({ label, tone });
  });

  it("a configured channel without a status record shows Configured", () => {
    expect(channelStatus(undefined)).toEqual({ label: "Configured", tone: "muted" });
  });

  it.each([
    [{ state: "running" }, "Running", null],
    [{ state: "awaiting_approval", url: "https://login.example/a" }, "Action required", "Tailscale Funnel approval required"],
    [{ state: "failed", error: "no binary" }, "Failed", "no binary"],
    [{ state: "stopped", reason: "user" }, "Stopped", "user"],
  ])("tunnel %j", (status, label, detail) => {
    expect(tunnelStatus({ provider: "tailscale", url: null, status, uptime_secs: 3 })).toMatchObject({ label, detail });
  });

  it("finds a channel's sessions by kind or attached route", () => {
    const rt = (thread_id: string, channel_kind: string, routes: string[] = []): AgentRuntimeEntry => ({
      thread_id,
      channel_kind,
      attached_routes: routes.map((k) => ({ channel_kind: k, chat_id: "1" })),
      cli_kind: "codex",
      session_id: null,
      workspace: null,
      busy: false,
    });
    const list = [rt("a", "telegram"), rt("b", "web", ["telegram"]), rt("c", "slack")];
    expect(runtimesForChannel(list, "telegram").map((r) => r.thread_id)).toEqual(["a", "b"]);
  });

  it("orders agents by the house list, the rest by display name", () => {
    const agents = [
      { id: "zz", display_name: "Beta" },
      { id: "codex", display_name: "Codex" },
      { id: "aa", display_name: "Alpha" },
      { id: "claude", display_name: "Claude" },
    ];
    expect(orderAgentsForDisplay(agents).map((a) => a.id)).toEqual(["claude", "codex", "aa", "zz"]);
  });
});

describe("channel settings", () => {
  it("following the default prunes empty records up to remote", () => {
    let s: JsonObject = { remote: { other: 1 } };
    s = withChannelChoice(s, "telegram", "agent_id", "claude");
    s = withChannelChoice(s, "telegram", "profile_id", "p1");
    expect(s).toEqual({ remote: { other: 1, channels: { telegram: { agent_id: "claude", profile_id: "p1" } } } });
    const changedAgent = withChannelChoice(s, "telegram", "agent_id", "codex");
    expect(changedAgent).toEqual({ remote: { other: 1, channels: { telegram: { agent_id: "codex" } } } });
    expect(withChannelChoice(changedAgent, "telegram", "agent_id", "__default__")).toEqual({ remote: { other: 1 } });
    expect(withChannelChoice({ remote: { channels: { t: { agent_id: "x" } } } }, "t", "agent_id", "__default__")).toEqual({});
  });

  it("a channel that follows the default shows the app's default agent and its profile", () => {
    const prefs = { defaultAgent: "claude", defaultProfileId: "anthropic-work", agentPreferences: { codex: { profileId: "oai" } } };
    const agents = [{ id: "codex", display_name: "Codex" }];
    const follow = channelChoice({}, "telegram");
    expect([effectiveAgent(follow, prefs, agents), effectiveProfile(follow, prefs, agents)]).toEqual(["claude", "anthropic-work"]);
    const codex = { agent: "codex", profile: "__default__" };
    expect(effectiveProfile(codex, prefs, agents)).toBe("oai");
    expect([effectiveAgent(follow, null, agents), effectiveProfile(follow, null, agents)]).toEqual(["codex", "direct"]);
    expect(effectiveAgent(follow, {}, [])).toBe("codex");
  });

  it("an empty order drops im when nothing else is in it", () => {
    expect(withChannelOrder({ im: { order: ["a"] } }, [])).toEqual({});
    expect(withChannelOrder({ im: { order: ["a"], x: 1 } }, [])).toEqual({ im: { x: 1 } });
    expect(moveItem(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
    expect(moveItem(["a", "b"], 1, 1)).toEqual(["a", "b"]);
  });
});

describe("save chain", () => {
  it("two quick reorders save one after the other and the screen ends with the second order", async () => {
    let shown: JsonObject = { channels: { a: {}, b: {}, c: {} }, im: { order: ["a", "b", "c"] } };
    let saved: JsonObject = shown;
    const sent: unknown[] = [];
    const releases: Array<() => void> = [];
    let server: JsonObject = shown;
    const save = async (patch: unknown) => {
      sent.push(patch);
      await new Promise<void>((ok) => releases.push(ok));
      const order = (patch as Array<{ value: string[] }>)[0].value;
      server = { ...server, im: { order } };
      return { settings: server };
    };
    const chain = new SaveChain(save, () => shown, (s) => (shown = s), (s) => (saved = s));
    const reorder = (from: number, to: number) => {
      const prev = shown;
      const next = withChannelOrder(prev, moveItem(channelIds([], prev), from, to));
      shown = next;
      return chain.enqueue(() => ({ patch: diffSettings(prev, next), startedFrom: next }));
    };
    const first = reorder(0, 2);
    const second = reorder(0, 1);
    expect(shown.im).toEqual({ order: ["c", "b", "a"] });
    await new Promise((ok) => setTimeout(ok, 0));
    expect(sent).toHaveLength(1);
    releases[0]();
    await first;
    expect(shown.im).toEqual({ order: ["c", "b", "a"] });
    await new Promise((ok) => setTimeout(ok, 0));
    expect(sent).toEqual([
      [{ op: "add", path: "/im/order", value: ["b", "c", "a"] }],
      [{ op: "add", path: "/im/order", value: ["c", "b", "a"] }],
    ]);
    releases[1]();
    await second;
    expect(shown.im).toEqual({ order: ["c", "b", "a"] });
    expect(saved.im).toEqual({ order: ["c", "b", "a"] });
  });

  it("a failed save rejects its caller and lets the next one run", async () => {
    let shown: JsonObject = {};
    let calls = 0;
    const chain = new SaveChain(
      async () => {
        calls += 1;
        if (calls === 1) throw new Error("locked");
        return { settings: { ok: true } };
      },
      () => shown,
      (s) => (shown = s),
      () => undefined,
    );
    await expect(chain.enqueue(() => ({ patch: [], startedFrom: shown }))).rejects.toThrow("locked");
    await expect(chain.enqueue(() => ({ patch: [], startedFrom: shown }))).resolves.toEqual({ ok: true });
    expect(shown).toEqual({ ok: true });
  });
});

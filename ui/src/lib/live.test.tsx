import { act, cleanup, render } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const apiFetch = vi.fn();
vi.mock("./api", () => ({
  apiFetch: (...args: unknown[]) => apiFetch(...args),
  apiWebSocketUrl: async (path: string) => `ws://127.0.0.1:1/qb${path}?token=t`,
}));

const { useChannelsState, useTunnelsState, FAST_POLL_MS, SLOW_POLL_MS, RECONNECT_MS } = await import("./live");

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  frame(data: string) {
    this.onmessage?.({ data });
  }
  drop() {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.();
  }
  close() {
    this.readyState = FakeSocket.CLOSED;
  }
}

const channel = (over: Record<string, unknown> = {}) => ({ kind: "telegram", status: "running", reason: null, ...over });

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status });
}

let latest: ReturnType<typeof useChannelsState>;
function Channels() {
  latest = useChannelsState();
  return null;
}

const gets = () => apiFetch.mock.calls.filter(([, init]) => !init || !(init as RequestInit).method).length;
const socket = (i = -1) => FakeSocket.all.at(i)!;

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  apiFetch.mockReset();
  apiFetch.mockImplementation(async () => json([channel()]));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("live lists", () => {
  it("open the websocket first, fetch once on open, then every 15 s while open", async () => {
    render(<Channels />);
    await flush();
    expect(FakeSocket.all).toHaveLength(1);
    expect(socket().url).toBe("ws://127.0.0.1:1/qb/ws/channels?token=t");
    expect(gets()).toBe(0);
    await act(async () => socket().open());
    await flush();
    expect(gets()).toBe(1);
    expect(latest.connected).toBe(true);
    expect(latest.everLoaded).toBe(true);
    await advance(SLOW_POLL_MS - 1);
    expect(gets()).toBe(1);
    await advance(1);
    expect(gets()).toBe(2);
    await advance(SLOW_POLL_MS);
    expect(gets()).toBe(3);
  });

  it("poll at once and every 5 s after a close, reconnect after 3 s, never two pollers", async () => {
    render(<Channels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    const before = gets();
    await act(async () => socket().drop());
    await flush();
    expect(latest.connected).toBe(false);
    expect(gets()).toBe(before + 1);
    await advance(RECONNECT_MS);
    expect(FakeSocket.all).toHaveLength(2);
    // The new socket fails too: the fast poller keeps its own beat.
    await act(async () => socket().drop());
    await flush();
    expect(gets()).toBe(before + 1);
    await advance(FAST_POLL_MS - RECONNECT_MS);
    expect(gets()).toBe(before + 2);
    await advance(FAST_POLL_MS);
    expect(gets()).toBe(before + 3);
    expect(FakeSocket.all).toHaveLength(3);
    // Open again: the fast poller stops, one fetch, the slow one takes over.
    await act(async () => socket().open());
    await flush();
    expect(gets()).toBe(before + 4);
    await advance(FAST_POLL_MS * 2);
    expect(gets()).toBe(before + 4);
  });

  it("take valid frames, keep state on a bad one, and ignore a stale socket", async () => {
    render(<Channels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    await act(async () => socket().frame(JSON.stringify([channel({ kind: "slack", instance_id: "slack-2" })])));
    expect(latest.channels.map((c) => c.instance_id)).toEqual(["slack-2"]);
    await act(async () => socket().frame("{not json"));
    await act(async () => socket().frame(JSON.stringify([channel({ status: "exploded" })])));
    expect(latest.channels.map((c) => c.instance_id)).toEqual(["slack-2"]);
    expect(latest.error).toBeNull();
    expect(console.error).toHaveBeenCalledWith("[/ws/channels] bad frame:", expect.anything());
    const stale = socket();
    await act(async () => stale.drop());
    await advance(RECONNECT_MS);
    await act(async () => stale.frame(JSON.stringify([channel({ kind: "stale" })])));
    expect(latest.channels.map((c) => c.kind)).not.toContain("stale");
  });

  it.each<[string, () => Promise<Response>, string]>([
    ["a failed status", async () => new Response("", { status: 500 }), "HTTP 500"],
    ["a network failure", async () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
    ["a shape mismatch", async () => json([{ kind: 3 }]), "[0].kind: expected string, got number"],
  ])("a fetch with %s sets the error and keeps the data", async (_name, failure, error) => {
    render(<Channels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    expect(latest.channels).toHaveLength(1);
    apiFetch.mockImplementation(failure);
    await act(async () => latest.refresh());
    expect(latest.error).toBe(error);
    expect(latest.channels).toHaveLength(1);
    expect(latest.loading).toBe(false);
  });

  it("name a channel without instance id by its kind", async () => {
    render(<Channels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    expect(latest.channels[0]).toMatchObject({ kind: "telegram", instance_id: "telegram", version: null, plugin_dir: null });
  });

  it("send only the action while open, and fetch after it while closed; a failure is logged only", async () => {
    render(<Channels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    apiFetch.mockClear();
    await act(async () => latest.start("tele gram"));
    expect(apiFetch.mock.calls.map(([path, init]) => [path, (init as RequestInit | undefined)?.method])).toEqual([
      ["/api/channels/tele%20gram/start", "POST"],
    ]);
    await act(async () => socket().drop());
    await flush();
    apiFetch.mockClear();
    await act(async () => latest.restart("telegram"));
    expect(apiFetch.mock.calls.map(([path]) => path)).toEqual(["/api/channels/telegram/restart", "/api/channels"]);
    apiFetch.mockImplementation(async () => new Response("", { status: 409 }));
    await act(async () => latest.stop("telegram"));
    expect(latest.error).toBeNull();
    expect(console.error).toHaveBeenCalledWith("[useChannelsState] stop telegram failed:", expect.anything());
  });

  it("close the socket and stop every timer when unmounted", async () => {
    const { unmount } = render(<Channels />);
    await flush();
    await act(async () => socket().drop());
    await flush();
    unmount();
    const calls = apiFetch.mock.calls.length;
    await advance(60_000);
    expect(apiFetch.mock.calls.length).toBe(calls);
    expect(FakeSocket.all).toHaveLength(1);
  });
});

describe("tunnel list shape", () => {
  let tunnels: ReturnType<typeof useTunnelsState>;
  function Tunnels() {
    tunnels = useTunnelsState();
    return null;
  }
  const tunnel = (status: unknown) => ({ provider: "cloudflare", url: null, status, uptime_secs: 3 });

  it.each<[string, unknown, boolean]>([
    ["running", { state: "running" }, true],
    ["awaiting approval with an address", { state: "awaiting_approval", url: "https://x.example/approve" }, true],
    ["awaiting approval with an invalid address", { state: "awaiting_approval", url: "not a url" }, false],
    ["stopped with a reason", { state: "stopped", reason: "user" }, true],
    ["failed without its error", { state: "failed" }, false],
    ["an unknown state", { state: "sleeping" }, false],
  ])("%s", async (_name, status, valid) => {
    apiFetch.mockImplementation(async () => json([tunnel({ state: "running" }), tunnel(status)]));
    render(<Tunnels />);
    await flush();
    await act(async () => socket().drop());
    await flush();
    expect(tunnels.error === null).toBe(valid);
    expect(tunnels.tunnels).toHaveLength(valid ? 2 : 0);
    expect(socket(0).url).toContain("/qb/ws/tunnels");
  });

  it("kill sends DELETE with the provider encoded", async () => {
    render(<Tunnels />);
    await flush();
    await act(async () => socket().open());
    await flush();
    apiFetch.mockClear();
    await act(async () => tunnels.kill("local/tunnel"));
    expect(apiFetch).toHaveBeenCalledWith("/api/tunnels/local%2Ftunnel", { method: "DELETE" });
  });
});

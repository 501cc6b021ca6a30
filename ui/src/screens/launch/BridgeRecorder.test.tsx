import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { flush, mount } from "./testing";

vi.mock("../../lib/api", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  apiWebSocketUrl: async (path: string) => `ws://127.0.0.1:9/qb${path}?token=t`,
}));

const { BridgeRecorder } = await import("./BridgeRecorder");

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
    this.onclose?.();
  }
}

const send = async (socket: FakeSocket, data: unknown) => {
  await act(async () => socket.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) }));
};

describe("bridge recorder", () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.stubGlobal("WebSocket", FakeSocket);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("shows merged records, drops malformed messages and starts empty after reopening", async () => {
    let open = true;
    const view = await mount(<BridgeRecorder open={open} onClose={() => (open = false)} />);
    const socket = FakeSocket.all[0]!;
    expect(socket.url).toBe("ws://127.0.0.1:9/qb/ws/bridge-recording?token=t");
    await act(async () => socket.onopen?.());
    await send(socket, { recordId: "r1", requestId: "req-12345678-x", phase: "start", timestampMs: 1, originalRequest: { text: "{}", byteLength: 2 } });
    await send(socket, "not json");
    await send(socket, { recordId: "r1", requestId: "req-12345678-x", phase: "serverResponse", timestampMs: 2, status: 429 });
    await flush();
    const dialog = () => document.querySelector<HTMLElement>('[data-slot="bridge-recorder"]')!;
    expect(dialog().querySelectorAll('[data-slot="record-row"]')).toHaveLength(1);
    expect(dialog().textContent).toContain("server 429");

    await act(async () => view.unmount());
    expect(socket.closed).toBe(true);
    const again = await mount(<BridgeRecorder open onClose={() => undefined} />);
    expect(dialog().textContent).toContain("No records");
    again.unmount();
  });

  it("reconnects 1000 ms after the socket closes while open", async () => {
    vi.useFakeTimers();
    const view = await mount(<BridgeRecorder open onClose={() => undefined} />);
    await act(async () => FakeSocket.all[0]!.onclose?.());
    expect(FakeSocket.all).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    await flush();
    expect(FakeSocket.all).toHaveLength(2);
    view.unmount();
  });
});

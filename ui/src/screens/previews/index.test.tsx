import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buttonIn, click, mount, newHost, settle, unmount } from "../settings/test-dom";
import { Previews } from "./index";

const api = vi.hoisted(() => ({ apiFetch: vi.fn(), openExternalUrl: vi.fn() }));
vi.mock("../../lib/api", async (original) => ({ ...(await original<object>()), ...api }));

const TICKET = "c0".repeat(32);
const preview = {
  slug: "srv-app-1",
  id: "/srv/app/:port:5173",
  workspace: "/srv/app",
  title: "App",
  kind: "server",
  port: 5173,
  share_id: "s1",
  share_code: "123456",
  share_expires_at_ms: Date.now() + 3_600_000,
  created_at_ms: 1,
};

let requests: string[];
let list: unknown;
let host: HTMLDivElement;

beforeEach(() => {
  requests = [];
  list = { previews: [preview], tunnel_url: null };
  api.apiFetch.mockImplementation(async (path: string, init?: RequestInit) => {
    requests.push(`${init?.method ?? "GET"} ${path}`);
    if (path === "/api/previews") return new Response(JSON.stringify(list), { status: 200 });
    if (path === "/api/preview/tickets") {
      return new Response(JSON.stringify({ ticket: TICKET, expiresInMs: 60000, origin: "http://127.0.0.1:12359" }), {
        status: 200,
      });
    }
    if (path.startsWith("/api/previews/")) return new Response("Preview gone not found", { status: 404 });
    return new Response("", { status: 500 });
  });
  api.openExternalUrl.mockResolvedValue(undefined);
  host = newHost();
});

afterEach(() => {
  unmount(host);
  vi.useRealTimers();
});

async function show() {
  await mount(host, <Previews />);
  await settle();
}

const button = (text: string) => buttonIn(host, text);

describe("the previews page", () => {
  it("opens the local link on the preview origin with a fresh ticket, never with the UI's token", async () => {
    await show();
    requests.length = 0;
    await click(button("Local"));
    expect(requests).toEqual(["POST /api/preview/tickets"]);
    expect(api.openExternalUrl).toHaveBeenCalledWith(`http://127.0.0.1:12359/qb/preview/u/srv-app-1?ticket=${TICKET}`);
    // The address shown afterwards names the preview origin, without a ticket.
    expect(button("Local").parentElement?.getAttribute("title")).toBe("http://127.0.0.1:12359/qb/preview/u/srv-app-1");
  });

  it("shows both tunnel links disabled without a tunnel and no access code", async () => {
    await show();
    expect(button("Tunnel · owner").disabled).toBe(true);
    expect(button("Tunnel · share").parentElement?.getAttribute("title")).toBe("Tunnel not running");
    expect(host.querySelector('[data-slot="access-code"]')).toBeNull();
  });

  it("reloads after closing a preview the server already removed", async () => {
    await show();
    requests.length = 0;
    list = { previews: [], tunnel_url: null };
    await click(button("Close (kills dev server)"));
    expect(requests).toEqual(["DELETE /api/previews/srv-app-1", "GET /api/previews"]);
    expect(host.querySelector('[role="alert"]')).toBeNull();
    expect(host.textContent).toContain("No active previews. Ask your coding agent to run preview.");
  });

  it("keeps the last good list and shows the answer's body when a load fails", async () => {
    await show();
    api.apiFetch.mockImplementationOnce(async () => new Response("daemon is stopping", { status: 503 }));
    await click(button("Refresh"));
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("daemon is stopping");
    expect(host.querySelectorAll('[data-slot="preview-row"]')).toHaveLength(1);
  });

  it("shows the latest load when an older answer arrives last", async () => {
    await show();
    let answerSlow = (_: Response) => {};
    api.apiFetch.mockImplementationOnce(() => new Promise<Response>((resolve) => (answerSlow = resolve)));
    await click(button("Refresh"));
    list = { previews: [], tunnel_url: null };
    await click(button("Refresh"));
    expect(host.querySelectorAll('[data-slot="preview-row"]')).toHaveLength(0);
    answerSlow(new Response(JSON.stringify({ previews: [preview], tunnel_url: null }), { status: 200 }));
    await settle();
    expect(host.querySelectorAll('[data-slot="preview-row"]')).toHaveLength(0);
  });

  it("polls every five seconds while shown and stops when left", async () => {
    vi.useFakeTimers();
    await mount(host, <Previews />);
    const loads = () => requests.filter((r) => r === "GET /api/previews").length;
    expect(loads()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4999);
    });
    expect(loads()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(loads()).toBe(2);
    render(null, host);
    await vi.advanceTimersByTimeAsync(20000);
    expect(loads()).toBe(2);
  });
});

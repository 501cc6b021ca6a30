import { beforeEach, describe, expect, it, vi } from "vitest";

const invokeMock = vi.fn();
vi.mock("./bridge", async (original) => ({
  ...(await original<typeof import("./bridge")>()),
  invoke: (...args: unknown[]) => invokeMock(...args),
}));

const { apiFetch, apiWebSocketUrl, clearAuthTokenCache, ensureDesktopAppEntries, openExternalUrl, withAuthToken } =
  await import("./api");

type Sent = { url: string; auth: string | null; method: string };

function fakeServer(statusFor: (auth: string | null, n: number) => number) {
  const sent: Sent[] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
    const headers = new Headers(init.headers);
    sent.push({ url, auth: headers.get("Authorization"), method: init.method ?? "GET" });
    return new Response(null, { status: statusFor(headers.get("Authorization"), sent.length) });
  });
  vi.stubGlobal("fetch", fetchMock);
  return sent;
}

function tokensInTurn(...answers: unknown[]) {
  invokeMock.mockImplementation(async (command: string) => {
    if (command !== "get_auth_token") throw new Error(`unexpected ${command}`);
    const next = answers.length > 1 ? answers.shift() : answers[0];
    if (next instanceof Error) throw next;
    return next;
  });
}

beforeEach(() => {
  clearAuthTokenCache();
  invokeMock.mockReset();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("apiFetch", () => {
  it("sends the cached token, and after a 401 the fresh one, once", async () => {
    tokensInTurn({ token: "old" }, { token: "new" });
    const sent = fakeServer((auth) => (auth === "Bearer new" ? 200 : 401));
    const response = await apiFetch("/api/channels", { method: "POST" });
    expect(response.status).toBe(200);
    expect(sent).toEqual([
      { url: `${location.origin}/qb/api/channels`, auth: "Bearer old", method: "POST" },
      { url: `${location.origin}/qb/api/channels`, auth: "Bearer new", method: "POST" },
    ]);
    // The fresh token stays cached for the next request.
    await apiFetch("/api/tunnels");
    expect(sent[2]?.auth).toBe("Bearer new");
    expect(invokeMock).toHaveBeenCalledTimes(2);
  });

  it.each<[string, unknown[], number, Array<string | null>]>([
    ["a second 401 is the answer: no third attempt", [{ token: "a" }, { token: "b" }], 401, ["Bearer a", "Bearer b"]],
    ["no token after the 401: the first answer stands", [{ token: "a" }, null], 401, ["Bearer a"]],
    ["no token at all: no header, and one more token request", [null], 401, [null]],
    ["a failing token command counts as no token", [new Error("gone")], 401, [null]],
    ["an empty token counts as none", [{ token: "" }], 401, [null]],
    ["other failures are not retried", [{ token: "a" }], 500, ["Bearer a"]],
  ])("%s", async (_name, answers, status, auths) => {
    tokensInTurn(...answers);
    const sent = fakeServer(() => status);
    const response = await apiFetch("/api/x");
    expect(response.status).toBe(status);
    expect(sent.map((s) => s.auth)).toEqual(auths);
  });

  it("keeps the caller's headers", async () => {
    tokensInTurn({ token: "t" });
    const seen: Headers[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init: RequestInit) => {
        seen.push(new Headers(init.headers));
        return new Response("{}", { status: 200 });
      }),
    );
    await apiFetch("/api/settings", { headers: { "Content-Type": "application/json" } });
    expect(seen[0]?.get("Content-Type")).toBe("application/json");
    expect(seen[0]?.get("Authorization")).toBe("Bearer t");
  });
});

describe("token-bearing addresses", () => {
  it("puts the token in the websocket query and in a page address's fragment only", async () => {
    tokensInTurn({ token: "a b&c" });
    expect(await apiWebSocketUrl("/ws/channels")).toBe(`ws://${location.host}/qb/ws/channels?token=a%20b%26c`);
    expect(await apiWebSocketUrl("/ws/x?since=1")).toBe(`ws://${location.host}/qb/ws/x?since=1&token=a%20b%26c`);
    const cases: Array<[string, string]> = [
      ["http://127.0.0.1:9/qb/", "http://127.0.0.1:9/qb/#token=a%20b%26c"],
      ["http://127.0.0.1:9/qb/?tab=remote", "http://127.0.0.1:9/qb/?tab=remote#token=a%20b%26c"],
      ["http://127.0.0.1:9/qb/#", "http://127.0.0.1:9/qb/#token=a%20b%26c"],
      ["http://127.0.0.1:9/qb/#view=1", "http://127.0.0.1:9/qb/#view=1&token=a%20b%26c"],
    ];
    for (const [address, expected] of cases) {
      const signed = await withAuthToken(address);
      expect(signed).toBe(expected);
      expect(new URL(signed).search).not.toContain("token");
    }
  });

  it("leaves addresses alone without a token", async () => {
    tokensInTurn(null);
    expect(await apiWebSocketUrl("/ws/tunnels")).toBe(`ws://${location.host}/qb/ws/tunnels`);
    expect(await withAuthToken("http://127.0.0.1:9/qb/")).toBe("http://127.0.0.1:9/qb/");
  });
});

describe("openExternalUrl", () => {
  it("asks the program, and opens a window of the page when that fails", async () => {
    const opened = vi.spyOn(window, "open").mockImplementation(() => null);
    invokeMock.mockResolvedValueOnce(null);
    await openExternalUrl("https://example.org/a");
    expect(invokeMock).toHaveBeenCalledWith("open_external_url", { url: "https://example.org/a" });
    expect(opened).not.toHaveBeenCalled();
    invokeMock.mockRejectedValueOnce("no browser");
    await openExternalUrl("https://example.org/b");
    expect(opened).toHaveBeenCalledWith("https://example.org/b", "_blank", "noopener,noreferrer");
  });
});

describe("ensureDesktopAppEntries", () => {
  const agents = [{ id: "claude" }, { id: "codex-desktop", direct_only: true }];
  it.each<[string, unknown, unknown, boolean, unknown]>([
    ["every direct-only agent has an entry: no rescan", { apps: { "codex-desktop": {} } }, "unused", false, { apps: { "codex-desktop": {} } }],
    ["a direct-only agent lacks one: rescan", { apps: {} }, { apps: { "codex-desktop": { x: 1 } } }, true, { apps: { "codex-desktop": { x: 1 } } }],
    ["the read fails: rescan", new Error("read failed"), { apps: {} }, true, { apps: {} }],
    ["no result: rescan", null, { apps: { a: 1 } }, true, { apps: { a: 1 } }],
    ["the rescan fails: the earlier result", { apps: {} }, new Error("scan failed"), true, { apps: {} }],
    ["both fail: none", new Error("read failed"), new Error("scan failed"), true, null],
  ])("%s", async (_name, read, rescan, rescanned, expected) => {
    invokeMock.mockImplementation(async (command: string) => {
      const value = command === "get_desktop_app_entries" ? read : rescan;
      if (value instanceof Error) throw value;
      return value;
    });
    expect(await ensureDesktopAppEntries(agents)).toEqual(expected);
    expect(invokeMock.mock.calls.some(([command]) => command === "rescan_desktop_app_entries")).toBe(rescanned);
  });
});

import { describe, expect, it } from "vitest";
import {
  ACCESS_CODE_EXPIRED,
  NO_PREVIEW_PAGES,
  TUNNEL_NOT_RUNNING,
  TUNNEL_WITHOUT_PREVIEWS,
  closePreview,
  displayAccessCode,
  loadPreviews,
  previewLinks,
  shareMessageValues,
  ticketedOwnerLink,
  type Fetcher,
  type PreviewRecord,
} from "./model";

const NOW = 1_800_000_000_000;

const preview = (over: Partial<PreviewRecord> = {}): PreviewRecord => ({
  slug: "srv-app-port-5173-0123456789abcdef",
  id: "/srv/app/:port:5173",
  workspace: "/srv/app",
  title: "App",
  kind: "server",
  port: 5173,
  share_id: "0123abcd",
  share_code: "123456",
  share_expires_at_ms: NOW + 60_000,
  created_at_ms: NOW - 1000,
  ...over,
});

// A fetcher that answers from a list and records each request.
function fakeFetcher(answers: Response[]) {
  const calls: { path: string; method: string }[] = [];
  const fetcher: Fetcher = async (path, init) => {
    calls.push({ path, method: init?.method ?? "GET" });
    const next = answers.shift();
    if (!next) throw new Error("unexpected request");
    return next;
  };
  return { fetcher, calls };
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

describe("the list answer", () => {
  it.each([
    ["unknown kind", { previews: [{ ...preview(), kind: "dir" }], tunnel_url: null }, /previews\[0\]\.kind/],
    ["port as text", { previews: [preview(), { ...preview(), port: "80" }], tunnel_url: null }, /previews\[1\]\.port/],
    ["tunnel_url a number", { previews: [], tunnel_url: 3 }, /tunnel_url/],
  ])("rejects %s with the validator's text", async (_name, body, error) => {
    const { fetcher } = fakeFetcher([json(body)]);
    await expect(loadPreviews(fetcher)).rejects.toThrow(error);
  });

  it("loads through the fetcher and turns a failed answer into its body text", async () => {
    const ok = fakeFetcher([json({ previews: [], tunnel_url: "https://t.example" })]);
    await expect(loadPreviews(ok.fetcher)).resolves.toEqual({ previews: [], tunnel_url: "https://t.example" });
    expect(ok.calls).toEqual([{ path: "/api/previews", method: "GET" }]);

    const failed = fakeFetcher([new Response("daemon stopping", { status: 503 })]);
    await expect(loadPreviews(failed.fetcher)).rejects.toThrow("daemon stopping");
  });
});

describe("links", () => {
  const context = { previewOrigin: "http://127.0.0.1:12359", tunnelUrl: null, tunnelCarriesPreviews: true, nowMs: NOW };

  it("names the preview pages' origin for the local link and encodes the slug", () => {
    const links = previewLinks(preview({ slug: "a b/c" }), context);
    expect(links.local).toEqual({ url: "http://127.0.0.1:12359/qb/preview/u/a%20b%2Fc", reason: null });
  });

  it("shows only the path until the origin is known", () => {
    expect(previewLinks(preview(), { ...context, previewOrigin: null }).local.url).toBe(
      "/qb/preview/u/srv-app-port-5173-0123456789abcdef",
    );
  });

  it.each([
    ["no tunnel", { tunnelUrl: null }, {}, [TUNNEL_NOT_RUNNING, TUNNEL_NOT_RUNNING]],
    ["a tunnel that does not reach the preview pages", { tunnelUrl: "https://t.example", tunnelCarriesPreviews: false }, {},
      [TUNNEL_WITHOUT_PREVIEWS, TUNNEL_WITHOUT_PREVIEWS]],
    ["an expired share", { tunnelUrl: "https://t.example" }, { share_expires_at_ms: NOW }, [null, ACCESS_CODE_EXPIRED]],
    ["no share", { tunnelUrl: "https://t.example" }, { share_id: null, share_code: null, share_expires_at_ms: null },
      [null, ACCESS_CODE_EXPIRED]],
    ["a live share", { tunnelUrl: "https://t.example/" }, {}, [null, null]],
  ])("tunnel links with %s", (_name, over, record, reasons) => {
    const links = previewLinks(preview(record), { ...context, ...over });
    expect([links.tunnelOwner.reason, links.tunnelShare.reason]).toEqual(reasons);
    if (reasons[1] === null) {
      expect(links.tunnelOwner.url).toBe("https://t.example/qb/preview/u/srv-app-port-5173-0123456789abcdef");
      expect(links.tunnelShare.url).toBe("https://t.example/qb/preview/s/0123abcd");
    }
  });
});

describe("access code and share message", () => {
  it.each([
    ["123456", "123 456"],
    ["12345", "12345"],
    ["12a456", "12a456"],
  ])("shows %s as %s", (code, shown) => {
    expect(displayAccessCode(code)).toBe(shown);
  });

  it("carries the code as stored, without the blank", () => {
    const values = shareMessageValues(preview(), "https://t.example/qb/preview/s/0123abcd", "en-US");
    expect(values.code).toBe("123456");
    expect(values.title).toBe("App");
    expect(values.url).toBe("https://t.example/qb/preview/s/0123abcd");
    expect(values.expires).toMatch(/2027/);
  });
});

describe("owner tickets", () => {
  it("opens on the origin of the ticket answer with the ticket as the only query value", async () => {
    const ticket = "ab".repeat(32);
    const { fetcher, calls } = fakeFetcher([json({ ticket, expiresInMs: 60000, origin: "http://127.0.0.1:12359" })]);
    await expect(ticketedOwnerLink(fetcher, "my slug")).resolves.toEqual({
      url: `http://127.0.0.1:12359/qb/preview/u/my%20slug?ticket=${ticket}`,
      origin: "http://127.0.0.1:12359",
    });
    expect(calls).toEqual([{ path: "/api/preview/tickets", method: "POST" }]);
  });

  it.each([
    ["no origin", json({ ticket: "ab", expiresInMs: 60000 }), NO_PREVIEW_PAGES],
    ["an origin with a path", json({ ticket: "ab", origin: "http://127.0.0.1:1/x" }), NO_PREVIEW_PAGES],
    ["no ticket", json({ origin: "http://127.0.0.1:1" }), "The preview ticket answer holds no ticket"],
    ["a refused request", new Response("", { status: 401 }), "HTTP 401"],
    ["a failed random source", new Response("", { status: 500 }), "HTTP 500"],
  ])("fails with %s", async (_name, answer, error) => {
    const { fetcher } = fakeFetcher([answer]);
    await expect(ticketedOwnerLink(fetcher, "s")).rejects.toThrow(error);
  });
});

describe("closing", () => {
  it.each([
    [200, null],
    [404, null],
    [500, "boom"],
  ])("an answer %d", async (status, error) => {
    const { fetcher, calls } = fakeFetcher([new Response(error ?? "", { status })]);
    const closing = closePreview(fetcher, "a/b");
    if (error) await expect(closing).rejects.toThrow(error);
    else await expect(closing).resolves.toBeUndefined();
    expect(calls).toEqual([{ path: "/api/previews/a%2Fb", method: "DELETE" }]);
  });
});

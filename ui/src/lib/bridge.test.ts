import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { adoptPageToken, invoke, pageToken, pickPath } from "./bridge";

beforeEach(() => {
  sessionStorage.clear();
  history.replaceState(null, "", "/qb/");
});

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit;
});

describe("adoptPageToken", () => {
  it.each<[string, string | null, string]>([
    ["/qb/#token=abc", "abc", "/qb/"],
    ["/qb/onboarding#token=a%2Bb", "a+b", "/qb/onboarding"],
    ["/qb/?x=1#view=2&token=t", "t", "/qb/?x=1#view=2"],
    ["/qb/#view=2", null, "/qb/#view=2"],
  ])("%s", (start, token, after) => {
    history.replaceState(null, "", start);
    adoptPageToken();
    expect(sessionStorage.getItem("quillbay.token")).toBe(token);
    expect(location.pathname + location.search + location.hash).toBe(after);
    expect(location.href).not.toContain("token=");
  });

  it("keeps the token of an earlier load when the address has none", () => {
    history.replaceState(null, "", "/qb/#token=first");
    adoptPageToken();
    history.replaceState(null, "", "/qb/onboarding");
    adoptPageToken();
    expect(pageToken()).toBe("first");
  });
});

describe("invoke", () => {
  function answer(status: number, body: string) {
    const calls: Array<{ url: string; init: RequestInit }> = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        calls.push({ url, init });
        return new Response(body, { status, headers: { "Content-Type": "application/json" } });
      }),
    );
    return calls;
  }

  it("posts the arguments with the page's token and resolves with the value", async () => {
    history.replaceState(null, "", "/qb/#token=tok");
    adoptPageToken();
    const calls = answer(200, '{"ok":{"version":"0.7.25"}}');
    await expect(invoke("get_app_info", { a: 1 })).resolves.toEqual({ version: "0.7.25" });
    expect(calls[0]?.url).toBe(`${location.origin}/qb/ui/get_app_info`);
    expect(calls[0]?.init.method).toBe("POST");
    expect(new Headers(calls[0]?.init.headers).get("Authorization")).toBe("Bearer tok");
    expect(calls[0]?.init.body).toBe('{"a":1}');
  });

  it.each<[string, number, string, unknown]>([
    ["a failure rejects with its text", 200, '{"error":"profile not found"}', "profile not found"],
    ["an unknown command's text", 404, '{"error":"unknown command: x"}', "unknown command: x"],
    ["a refusal without a body gives its status", 401, "", "HTTP 401"],
    ["an answer that is not JSON gives its status", 502, "<html>", "HTTP 502"],
  ])("%s", async (_name, status, body, reason) => {
    answer(status, body);
    await expect(invoke("x")).rejects.toBe(reason);
  });

  it("resolves null values as they are", async () => {
    answer(200, '{"ok":null}');
    await expect(invoke("finish_onboarding")).resolves.toBeNull();
  });
});

describe("pickPath", () => {
  it("asks the window's picker with the options and passes its answer on", async () => {
    const postMessage = vi.fn(async () => "/home/me/project");
    (window as { webkit?: unknown }).webkit = { messageHandlers: { qbPicker: { postMessage } } };
    await expect(pickPath({ directory: true, title: "Workspace" })).resolves.toBe("/home/me/project");
    expect(postMessage).toHaveBeenCalledWith({ directory: true, title: "Workspace" });
    postMessage.mockResolvedValueOnce(null as never);
    await expect(pickPath({})).resolves.toBeNull();
  });

  it.each<[string | null, boolean, unknown]>([
    ["  /tmp/a  ", false, "/tmp/a"],
    ["/tmp/a", true, ["/tmp/a"]],
    ["", false, null],
    [null, false, null],
  ])("prompts for a path in a browser (%s)", async (typed, multiple, expected) => {
    vi.spyOn(window, "prompt").mockReturnValue(typed);
    await expect(pickPath({ multiple })).resolves.toEqual(expected);
  });
});

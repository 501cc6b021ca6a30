import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, newHost, settle, unmount } from "../settings/test-dom";
import { PreviewApp } from "./index";
import { byWorkspace, readBootstrap, selectedItem, slugOfPath } from "./model";

const item = (slug: string, workspace: string, src = `/qb/preview/u/${slug}/content`) => ({
  slug,
  title: `${slug}.md`,
  workspace,
  kind: "file",
  src,
});

describe("the Preview app's model", () => {
  it.each([
    ["/preview/u/notes-md-1", "notes-md-1"],
    ["/preview/u/a%20b/", "a b"],
    ["/preview/u/", null],
    ["/preview/u/x/content", null],
    ["/preview/u/%E0%A4%A", null],
    ["/onboarding", null],
    ["/", null],
  ])("reads the slug of %s", (path, slug) => {
    expect(slugOfPath(path)).toBe(slug);
  });

  it("takes only a bootstrap of the shape it frames", () => {
    const good = { selectedSlug: "a", previews: [item("a", "/w")] };
    expect(readBootstrap(good)).toEqual(good);
    expect(readBootstrap({ selectedSlug: "a" })).toBeNull();
    expect(readBootstrap({ selectedSlug: "a", previews: [{ slug: "a" }] })).toBeNull();
    expect(readBootstrap(null)).toBeNull();
  });

  it("frames the selected preview and groups the list by workspace in its order", () => {
    const previews = [item("a", "/w1"), item("b", "/w1"), item("c", "/w2")];
    expect(selectedItem({ selectedSlug: "b", previews })?.slug).toBe("b");
    expect(selectedItem({ selectedSlug: "gone", previews })).toBeNull();
    expect(byWorkspace(previews).map((group) => [group.workspace, group.items.map((i) => i.slug)])).toEqual([
      ["/w1", ["a", "b"]],
      ["/w2", ["c"]],
    ]);
  });
});

describe("the Preview app", () => {
  let host: HTMLDivElement;
  const fetched: string[] = [];

  beforeEach(() => {
    host = newHost();
    fetched.length = 0;
  });
  afterEach(() => {
    unmount(host);
    vi.unstubAllGlobals();
  });

  const answer = (status: number, body: unknown) =>
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        fetched.push(url);
        return new Response(JSON.stringify(body), { status });
      }),
    );

  it("frames the selected preview from its bootstrap, with the others to choose from", async () => {
    answer(200, { selectedSlug: "b", previews: [item("a", "/w1"), item("b", "/w1"), item("c", "/w2")] });
    await mount(host, <PreviewApp slug="b" />);
    await settle();
    expect(fetched).toEqual(["/qb/preview/u/b/bootstrap"]);
    const frame = host.querySelector<HTMLIFrameElement>('[data-slot="preview-frame"]');
    expect(frame?.getAttribute("src")).toBe("/qb/preview/u/b/content");
    const options = [...host.querySelectorAll("option")].map((option) => option.value);
    expect(options).toEqual(["a", "b", "c"]);
    expect(host.querySelector("select")?.value).toBe("b");
  });

  it.each([
    [401, "Open the preview again from the Previews tab"],
    [404, "Preview not found or expired."],
    [500, "The preview list could not be loaded: HTTP 500"],
  ])("says what to do when the bootstrap answers %i", async (status, text) => {
    answer(status, {});
    await mount(host, <PreviewApp slug="a" />);
    await settle();
    expect(host.querySelector('[role="alert"]')?.textContent).toContain(text);
    expect(host.querySelector("iframe")).toBeNull();
  });
});

import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain node script without types
import { collectAssets, etagFor, mediaTypeFor, releaseOrigin, renderTable } from "./embed-assets.mjs";

const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0]);
const WEBP = new TextEncoder().encode("RIFF\x10\x00\x00\x00WEBPVP8 ");
const ICO = Uint8Array.from([0, 0, 1, 0, 2, 0]);
const TEXT = new TextEncoder().encode("hello");

describe("embed-assets", () => {
  it.each<[string, Uint8Array, string]>([
    ["/index.html", TEXT, "text/html; charset=utf-8"],
    ["/assets/index-Ab_9-xYz.js", TEXT, "text/javascript; charset=utf-8"],
    ["/assets/index-Ab_9-xYz.css", TEXT, "text/css; charset=utf-8"],
    ["/brand/quillbay-mark.svg", TEXT, "image/svg+xml"],
    ["/brand/a.png", PNG, "image/png"],
    ["/brand/a.webp", WEBP, "image/webp"],
    ["/brand/a.ico", ICO, "image/x-icon"],
    // Images are typed by what their bytes show, whatever the name says.
    ["/brand/really-webp.png", WEBP, "image/webp"],
    ["/brand/not-an-image.png", TEXT, "application/octet-stream"],
    ["/data.bin", TEXT, "application/octet-stream"],
  ])("types %s", (name, bytes, type) => {
    expect(mediaTypeFor(name, bytes)).toBe(type);
  });

  it("gives a strong ETag that follows the content", () => {
    const tag = etagFor(TEXT);
    expect(tag).toMatch(/^"[0-9a-f]{32}"$/);
    expect(etagFor(new TextEncoder().encode("hello"))).toBe(tag);
    expect(etagFor(new TextEncoder().encode("hellO"))).not.toBe(tag);
  });

  it("stores every file compressed, keyed by its path below the build, in key order", () => {
    const dir = mkdtempSync(join(tmpdir(), "embed-"));
    mkdirSync(join(dir, "assets"));
    writeFileSync(join(dir, "index.html"), "<!doctype html>");
    writeFileSync(join(dir, "assets", "b.js"), "b();");
    writeFileSync(join(dir, "assets", "a.css"), "a{}");
    const assets = collectAssets(dir);
    expect(assets.map((a: { key: string }) => a.key)).toEqual(["/assets/a.css", "/assets/b.js", "/index.html"]);
    for (const asset of assets) expect(brotliDecompressSync(asset.brotli).length).toBe(asset.size);
    const source = renderTable(assets, "https://api.example");
    expect(source).toContain('{"/index.html", "text/html; charset=utf-8", "\\"');
    expect(source).toContain('embedded_ui_release_origin() { return "https://api.example"; }');
    expect(renderTable([])).toContain("embedded_ui_assets() { return {}; }");
  });

  it.each<[string, string | null]>([
    ["", ""],
    ["https://api.example/repos/o/r/releases/latest", "https://api.example"],
    ["http://127.0.0.1:8080/latest", "http://127.0.0.1:8080"],
    ["javascript:alert(1)", null],
    ["not a url", null],
  ])("release origin of %s", (address, origin) => {
    if (origin === null) expect(() => releaseOrigin(address)).toThrow();
    else expect(releaseOrigin(address)).toBe(origin);
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";

const invokeMock = vi.fn();
vi.mock("./bridge", () => ({ invoke: (...args: unknown[]) => invokeMock(...args) }));

const { compareVersions, evaluateRelease, normalizeVersion, osFromPlatform, runUpdateCheck, scoreAsset } = await import(
  "./release"
);

afterEach(() => invokeMock.mockReset());

const app = { version: "0.7.25", os: "windows", arch: "x86_64" };

describe("versions", () => {
  it.each<[string, string]>([
    ["v0.7.25", "0.7.25"],
    ["0.7.25-beta.1", "0.7.25-beta.1"],
    ["release 1.2", "1.2"],
    ["v2+build.5", "2+build.5"],
    ["no digits", "no digits"],
    ["1.2.3.4", "1.2.3"],
  ])("normalises %s", (text, expected) => {
    expect(normalizeVersion(text)).toBe(expected);
  });

  it.each<[string, string, number]>([
    ["v0.7.25", "0.7.25", 0],
    ["v0.8.0", "0.7.25", 1],
    ["0.7.25-beta.1", "0.7.25", 0],
    ["0.7", "0.7.0", 0],
    ["0.7.3", "0.7.25", -1],
    ["1.0.0", "0.99.99", 1],
    ["0.10.0", "0.9.0", 1],
  ])("compares %s with %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });
});

describe("asset score", () => {
  it.each<[string, string, string, number]>([
    ["Quillbay-0.8.0-x64-setup.exe", "windows", "x86_64", 108],
    ["Quillbay-0.8.0-x64.msi", "windows", "x86_64", 90],
    ["Quillbay-0.8.0-arm64-setup.exe", "windows", "x86_64", 53],
    ["Quillbay-0.8.0-portable.zip", "windows", "x86_64", 32],
    ["Quillbay-0.8.0-x64-setup.exe", "windows", "unknown", 78],
    ["Quillbay-0.8.0-arm64-setup.exe", "windows", "unknown", 78],
    ["Quillbay-0.8.0-aarch64.dmg", "macos", "arm64", 100],
    ["Quillbay-0.8.0-x64.dmg", "darwin", "aarch64", 45],
    ["Quillbay-0.8.0.pkg", "macos", "arm64", 60],
    ["Quillbay-0.8.0.pkg", "macos", "unknown", 55],
    ["quillbay_0.8.0_amd64.AppImage", "linux", "x86_64", 100],
    ["quillbay_0.8.0_amd64.deb", "linux", "x86_64", 90],
    ["quillbay-0.8.0.x86_64.rpm", "linux", "x86_64", 80],
    ["quillbay-0.8.0-arm64.tar.gz", "linux", "x86_64", 10],
    ["quillbay-x64_arm64.deb", "linux", "arm64", 90],
    ["quillbay.exe", "linux", "x86_64", 0],
    ["quillbay.deb", "freebsd", "x86_64", 0],
    ["checksums.txt", "windows", "x86_64", 0],
  ])("%s on %s %s", (name, os, arch, score) => {
    expect(scoreAsset(name, os, arch)).toBe(score);
  });
});

describe("evaluateRelease", () => {
  const asset = (name: string) => ({ name, browser_download_url: `https://dl.example/${name}` });

  it("announces a newer release with the download that fits best", () => {
    const result = evaluateRelease(app, {
      tag_name: "v0.8.0",
      name: "  Quillbay 0.8  ",
      html_url: "https://example.org/r/0.8.0",
      published_at: "2026-12-01T00:00:00Z",
      assets: [asset("q-0.8.0-portable.zip"), asset("q-0.8.0-x64-setup.exe"), { name: 5 }, asset("q-0.8.0-x64.msi")],
    });
    expect(result).toEqual({
      state: "updateAvailable",
      release: {
        currentVersion: "0.7.25",
        latestVersion: "0.8.0",
        tagName: "v0.8.0",
        name: "Quillbay 0.8",
        htmlUrl: "https://example.org/r/0.8.0",
        publishedAt: "2026-12-01T00:00:00Z",
        downloadUrl: "https://dl.example/q-0.8.0-x64-setup.exe",
        assetName: "q-0.8.0-x64-setup.exe",
      },
    });
  });

  it("keeps the earlier of equal scores and falls back to the release page and a made-up name", () => {
    const result = evaluateRelease(
      { version: "0.7.25", os: "linux", arch: "unknown" },
      { tag_name: "v0.9.1", name: " ", assets: [asset("a.deb"), asset("b.deb"), asset("c.exe")] },
      "https://example.org/latest",
    );
    expect(result.state === "updateAvailable" && result.release).toMatchObject({
      name: "Quillbay v0.9.1",
      htmlUrl: "https://example.org/latest",
      publishedAt: null,
      assetName: "a.deb",
    });
  });

  it.each<[string, unknown, unknown]>([
    ["same version", { tag_name: "v0.7.25" }, { state: "upToDate" }],
    ["a pre-release of the same version", { tag_name: "0.7.25-beta.1" }, { state: "upToDate" }],
    ["an older one", { tag_name: "v0.7.3" }, { state: "upToDate" }],
    ["no tag", { name: "x" }, { state: "unavailable", error: "latest release has no version tag" }],
    ["a tag without a version", { tag_name: "nightly" }, { state: "unavailable", error: "latest release has no version tag" }],
    ["not a document", null, { state: "unavailable", error: "latest release has no version tag" }],
  ])("%s", (_name, doc, expected) => {
    expect(evaluateRelease(app, doc)).toEqual(expected);
  });

  it("has no download when nothing fits the platform", () => {
    const result = evaluateRelease(app, { tag_name: "v1.0.0", assets: [asset("q.dmg")] });
    expect(result.state === "updateAvailable" && result.release.downloadUrl).toBeNull();
  });
});

describe("osFromPlatform", () => {
  it.each<[string, string, string]>([
    ["MacIntel", "", "macos"],
    ["Win32", "", "windows"],
    ["Linux x86_64", "", "linux"],
    ["", "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "", "unknown"],
  ])("%s / %s", (platform, agent, os) => {
    expect(osFromPlatform(platform, agent)).toBe(os);
  });
});

describe("runUpdateCheck", () => {
  it("asks nothing when no release address is configured", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    await expect(runUpdateCheck("")).resolves.toMatchObject({ state: "unavailable" });
    expect(fetchMock).not.toHaveBeenCalled();
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it("reads the release with the GitHub media type and the app info from the program", async () => {
    invokeMock.mockResolvedValue({ version: "0.7.25", os: "linux", arch: "x86_64" });
    const fetchMock = vi.fn(
      async () => new Response(JSON.stringify({ tag_name: "v0.8.0", assets: [{ name: "q_amd64.deb", browser_download_url: "https://d/q.deb" }] })),
    );
    vi.stubGlobal("fetch", fetchMock);
    const result = await runUpdateCheck("https://api.example/releases/latest");
    expect(result).toMatchObject({ state: "updateAvailable", release: { latestVersion: "0.8.0", downloadUrl: "https://d/q.deb" } });
    const init = fetchMock.mock.calls[0]?.[1 as never] as RequestInit;
    expect(new Headers(init.headers).get("Accept")).toBe("application/vnd.github+json");
    expect(init.credentials).toBe("omit");
  });

  it.each<[string, () => Promise<Response>, string]>([
    ["a failed status", async () => new Response("", { status: 403 }), "GitHub returned 403"],
    ["a network failure", async () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
    ["a body that is not JSON", async () => new Response("<html>"), "JSON"],
  ])("ends unavailable on %s", async (_name, answer, error) => {
    invokeMock.mockRejectedValue("no command");
    vi.stubGlobal("fetch", vi.fn(answer));
    const result = await runUpdateCheck("https://api.example/releases/latest");
    expect(result.state).toBe("unavailable");
    expect(result.state === "unavailable" && result.error).toContain(error);
  });

  it("gives up after 8 s", async () => {
    vi.useFakeTimers();
    invokeMock.mockResolvedValue({ version: "0.7.25", os: "linux", arch: "x86_64" });
    vi.stubGlobal(
      "fetch",
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted")))),
      ),
    );
    const pending = runUpdateCheck("https://api.example/releases/latest");
    await vi.advanceTimersByTimeAsync(8000);
    await expect(pending).resolves.toEqual({ state: "unavailable", error: "aborted" });
    vi.useRealTimers();
  });
});

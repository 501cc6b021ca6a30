// The release check: the latest published release of the program against the running version,
// with the download that fits this platform. The release address is a build setting; when it
// is empty no request is made and the check reports "unavailable".

import { invoke } from "./bridge";

export const APP_VERSION = "0.7.25";
export const RELEASE_API_URL: string = __QB_RELEASE_API_URL__;
export const RELEASE_PAGE_URL: string = __QB_RELEASE_PAGE_URL__;
const RELEASE_TIMEOUT_MS = 8000;

export interface AppInfo {
  version: string;
  os: string;
  arch: string;
  /** The program's data folder; absent when the desktop program did not answer. */
  dataDir?: string;
}

export interface ReleaseInfo {
  currentVersion: string;
  latestVersion: string;
  tagName: string;
  name: string;
  htmlUrl: string;
  publishedAt: string | null;
  downloadUrl: string | null;
  assetName: string | null;
}

export type UpdateCheckResult =
  | { state: "unavailable"; error: string }
  | { state: "upToDate" }
  | { state: "updateAvailable"; release: ReleaseInfo };

/** The operating system named by a platform string (and the user agent for Linux). */
export function osFromPlatform(platform: string, userAgent = ""): string {
  const lower = platform.toLowerCase();
  if (lower.includes("mac")) return "macos";
  if (lower.includes("win")) return "windows";
  if (lower.includes("linux") || userAgent.toLowerCase().includes("linux")) return "linux";
  return "unknown";
}

const VERSION_PATTERN = /\d+(?:\.\d+){0,2}(?:[-+][0-9A-Za-z.-]+)?/;

/** The version found in a text, or the text itself when it holds none. */
export function normalizeVersion(text: string): string {
  return VERSION_PATTERN.exec(text)?.[0] ?? text;
}

function versionParts(text: string): number[] {
  return normalizeVersion(text)
    .split(/[.-]/)
    .slice(0, 3)
    .map((piece) => {
      const digits = /^\d+/.exec(piece);
      return digits ? Number.parseInt(digits[0], 10) : 0;
    });
}

/** Compares two version texts by their first three numeric pieces: <0, 0 or >0. */
export function compareVersions(a: string, b: string): number {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < 3; i += 1) {
    const diff = (left[i] ?? 0) - (right[i] ?? 0);
    if (diff !== 0) return diff;
  }
  return 0;
}

type ArchKind = "arm" | "x64" | null;

function appArch(arch: string): ArchKind {
  const lower = arch.toLowerCase();
  if (lower === "aarch64" || lower === "arm64") return "arm";
  if (lower === "x86_64" || lower === "x64" || lower === "amd64") return "x64";
  return null;
}

function nameHasArch(name: string, kind: Exclude<ArchKind, null>): boolean {
  return kind === "arm" ? /arm64|aarch64/.test(name) : /x64|x86_64|amd64/.test(name);
}

const EXTENSIONS: Record<string, Array<[string, number]>> = {
  macos: [
    [".dmg", 70],
    [".pkg", 55],
  ],
  windows: [
    [".exe", 70],
    [".msi", 60],
    [".zip", 40],
  ],
  linux: [
    [".appimage", 70],
    [".deb", 60],
    [".rpm", 50],
    [".tar.gz", 35],
  ],
};

/** How well a release file fits the app's platform; 0 or less means not at all. */
export function scoreAsset(fileName: string, os: string, arch: string): number {
  const name = fileName.toLowerCase();
  let system = os.toLowerCase();
  if (system === "darwin") system = "macos";
  const table = EXTENSIONS[system];
  const base = table?.find(([extension]) => name.endsWith(extension))?.[1];
  if (base === undefined) return 0;
  let score = base;
  const own = appArch(arch);
  if (own !== null) {
    const other = own === "arm" ? "x64" : "arm";
    if (nameHasArch(name, own)) score += 30;
    else if (nameHasArch(name, other)) score -= 25;
    else if (system === "macos") score += 5;
  }
  if (system === "windows") {
    if (name.includes("setup")) score += 8;
    if (name.includes("portable")) score -= 8;
  }
  return score;
}

interface ReleaseAsset {
  name: string;
  browser_download_url: string;
}

/** Turns the release document into the check's result for the given app. */
export function evaluateRelease(app: AppInfo, release: unknown, releasePage = RELEASE_PAGE_URL): UpdateCheckResult {
  const doc = (release ?? {}) as Record<string, unknown>;
  const tag = doc.tag_name;
  const match = typeof tag === "string" ? VERSION_PATTERN.exec(tag)?.[0] : undefined;
  if (typeof tag !== "string" || match === undefined) {
    return { state: "unavailable", error: "latest release has no version tag" };
  }
  if (compareVersions(match, app.version) <= 0) return { state: "upToDate" };
  const assets = (Array.isArray(doc.assets) ? doc.assets : []).filter(
    (asset): asset is ReleaseAsset =>
      asset !== null &&
      typeof asset === "object" &&
      typeof (asset as ReleaseAsset).name === "string" &&
      typeof (asset as ReleaseAsset).browser_download_url === "string",
  );
  let chosen: ReleaseAsset | null = null;
  let best = 0;
  for (const asset of assets) {
    const score = scoreAsset(asset.name, app.os, app.arch);
    if (score > best) {
      best = score;
      chosen = asset;
    }
  }
  const name = typeof doc.name === "string" && doc.name.trim() !== "" ? doc.name.trim() : `Quillbay ${tag}`;
  const htmlUrl = typeof doc.html_url === "string" && doc.html_url !== "" ? doc.html_url : releasePage;
  return {
    state: "updateAvailable",
    release: {
      currentVersion: normalizeVersion(app.version),
      latestVersion: match,
      tagName: tag,
      name,
      htmlUrl,
      publishedAt: typeof doc.published_at === "string" ? doc.published_at : null,
      downloadUrl: chosen?.browser_download_url ?? null,
      assetName: chosen?.name ?? null,
    },
  };
}

/** The app's version and platform from the desktop program, or what the page can tell. */
export async function getAppInfo(): Promise<AppInfo> {
  try {
    const info = await invoke<Partial<AppInfo> | null>("get_app_info");
    if (info && typeof info.version === "string" && info.version !== "") {
      const answer: AppInfo = { version: info.version, os: String(info.os ?? ""), arch: String(info.arch ?? "") };
      if (typeof info.dataDir === "string" && info.dataDir !== "") answer.dataDir = info.dataDir;
      return answer;
    }
  } catch {
    // Fall through to the page's own view.
  }
  return { version: APP_VERSION, os: osFromPlatform(navigator.platform ?? "", navigator.userAgent), arch: "unknown" };
}

async function fetchRelease(url: string): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), RELEASE_TIMEOUT_MS);
  try {
    const response = await fetch(url, {
      headers: { Accept: "application/vnd.github+json" },
      signal: controller.signal,
      credentials: "omit",
      referrerPolicy: "no-referrer",
    });
    if (!response.ok) throw new Error(`GitHub returned ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

/** Runs the release check against `url`; never rejects. */
export async function runUpdateCheck(url: string = RELEASE_API_URL): Promise<UpdateCheckResult> {
  if (url === "") return { state: "unavailable", error: "release check is not configured" };
  try {
    const [app, release] = await Promise.all([getAppInfo(), fetchRelease(url)]);
    return evaluateRelease(app, release);
  } catch (failure) {
    const message = failure instanceof Error ? failure.message : String(failure);
    return { state: "unavailable", error: message };
  }
}

let pending: Promise<UpdateCheckResult> | null = null;

/** The release check, run once per page load; later calls share its result. */
export function checkForAppUpdate(): Promise<UpdateCheckResult> {
  pending ??= runUpdateCheck();
  return pending;
}

// The UI's two top-level paths, "/" and "/onboarding", live under the build's base ("/qb/").

const BASE = import.meta.env.BASE_URL.replace(/\/$/, "");

/** The UI path of a location path ("/qb/onboarding" -> "/onboarding"). */
export function appPath(locationPath: string, base: string = BASE): string {
  if (base !== "" && (locationPath === base || locationPath.startsWith(`${base}/`))) {
    return locationPath.slice(base.length) || "/";
  }
  return locationPath;
}

/** The location path of a UI path ("/onboarding" -> "/qb/onboarding"). */
export function locationPath(path: string, base: string = BASE): string {
  return `${base}${path.startsWith("/") ? path : `/${path}`}`;
}

/** Replaces the page with a UI path ("/" after the wizard, "/onboarding" to run it again). */
export function replaceAppPath(path: string): void {
  window.location.replace(locationPath(path));
}

/** What the settings dialog opens on: null for its first page, or a page asked for by a screen. */
export type SettingsTarget =
  | null
  | { tab: "im"; pluginId: string; nonce: number }
  | { tab: "plugins"; pluginStatusFilter: "updates"; nonce: number };

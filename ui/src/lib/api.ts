// The client of the local server and the token-bearing helpers of the desktop program.

import { invoke, serverBase, serverPort, webSocketBase } from "./bridge";

/** HTTP base of the local server (the page's own origin and "/qb"). */
export function apiBase(): string {
  return serverBase();
}

/** Websocket base of the local server. */
export function apiWebSocketBase(): string {
  return webSocketBase();
}

/** The local server's port, for screens that display addresses. */
export function apiPort(): number {
  return serverPort();
}

let cachedToken = "";

/** Forgets the cached token (the next request asks the desktop program again). */
export function clearAuthTokenCache(): void {
  cachedToken = "";
}

/** Asks the desktop program for the server token; fills the cache and returns it, or null. */
export async function getAuthToken(): Promise<string | null> {
  try {
    const record = await invoke<{ token?: unknown } | null>("get_auth_token");
    const token = record && typeof record === "object" ? record.token : undefined;
    if (typeof token === "string" && token !== "") {
      cachedToken = token;
      return token;
    }
    return null;
  } catch (error) {
    console.error("[desktop-ui] get_auth_token failed:", error);
    return null;
  }
}

/** The cached token, or a fresh one when the cache is empty. */
export async function currentAuthToken(): Promise<string | null> {
  return cachedToken !== "" ? cachedToken : getAuthToken();
}

function send(path: string, init: RequestInit, token: string | null): Promise<Response> {
  const headers = new Headers(init.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return fetch(`${apiBase()}${path}`, { ...init, headers });
}

/**
 * A request to the local server with the bearer token. After a 401 it fetches the token again
 * and, when one comes, retries once. The response is returned as it is.
 */
export async function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const token = await currentAuthToken();
  const response = await send(path, init, token);
  if (response.status !== 401) return response;
  clearAuthTokenCache();
  const fresh = await getAuthToken();
  if (!fresh) return response;
  return send(path, init, fresh);
}

function appendQueryToken(address: string, token: string | null): string {
  if (!token) return address;
  return `${address}${address.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
}

/** A websocket address of the local server; the token rides in the `token` query value. */
export async function apiWebSocketUrl(path: string): Promise<string> {
  return appendQueryToken(`${apiWebSocketBase()}${path}`, await currentAuthToken());
}

/**
 * An address of the local server's own pages, signed in: the token goes into the fragment
 * ("#token="), never into the query, so it stays out of logs and referrers.
 */
export async function withAuthToken(address: string): Promise<string> {
  const token = await currentAuthToken();
  if (!token) return address;
  const hashAt = address.indexOf("#");
  const fragment = `token=${encodeURIComponent(token)}`;
  if (hashAt < 0) return `${address}#${fragment}`;
  const rest = address.slice(hashAt + 1);
  return rest === "" ? `${address}${fragment}` : `${address}&${fragment}`;
}

/** Opens an address in the system browser, falling back to a new window of the page. */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    await invoke("open_external_url", { url });
  } catch (error) {
    console.error("[desktop-ui] open_external_url failed, falling back:", error);
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

/** Opens one of the local server's pages signed in. */
export async function openWithAuthToken(address: string): Promise<void> {
  await openExternalUrl(await withAuthToken(address));
}

export async function getLocalAgentApiToken(): Promise<string | null> {
  try {
    const result = await invoke<{ token?: unknown } | null>("get_local_agent_api_token");
    const token = result && typeof result === "object" ? result.token : undefined;
    return typeof token === "string" ? token : null;
  } catch (error) {
    console.error("[desktop-ui] get_local_agent_api_token failed:", error);
    return null;
  }
}

export function rotateLocalAgentApiToken<T = unknown>(): Promise<T> {
  return invoke<T>("rotate_local_agent_api_token");
}

export interface DesktopAppEntries {
  apps: Record<string, unknown>;
  [key: string]: unknown;
}

/**
 * The desktop-app entries, rescanned when they are missing or lack an entry for some
 * direct-only agent of the list.
 */
export async function ensureDesktopAppEntries(
  agents: ReadonlyArray<{ id: string; direct_only?: boolean }>,
): Promise<DesktopAppEntries | null> {
  let current: DesktopAppEntries | null = null;
  try {
    current = await invoke<DesktopAppEntries | null>("get_desktop_app_entries");
  } catch {
    current = null;
  }
  const apps = current && typeof current === "object" && current.apps && typeof current.apps === "object" ? current.apps : null;
  const missing = !current || agents.some((agent) => agent.direct_only && !(apps && Object.hasOwn(apps, agent.id)));
  if (!missing) return current;
  try {
    return await invoke<DesktopAppEntries | null>("rescan_desktop_app_entries");
  } catch {
    return current;
  }
}

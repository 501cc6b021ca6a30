// The page's bridge to the desktop program: UI commands over POST /qb/ui/<command>, UI events
// over the /qb/ui/events websocket, and the window's file and folder picker. The program's
// address is the page's own origin; the run's token arrives once in the "#token=" fragment, is
// kept in sessionStorage and dropped from the address bar.

const TOKEN_STORAGE_KEY = "quillbay.token";

/** HTTP base of the program's own endpoints: the page's origin and "/qb". */
export function serverBase(): string {
  return `${window.location.origin}/qb`;
}

/** Websocket base matching `serverBase`. */
export function webSocketBase(): string {
  return serverBase().replace(/^http/, "ws");
}

/** The port the page was served from (the program's listener). */
export function serverPort(): number {
  const port = window.location.port;
  if (port !== "") return Number(port);
  return window.location.protocol === "https:" ? 443 : 80;
}

function storedToken(): string | null {
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

/**
 * Moves a "#token=" fragment into sessionStorage and removes it from the address bar, keeping
 * the rest of the fragment. Called once at start-up, before anything renders.
 */
export function adoptPageToken(): void {
  const hash = window.location.hash.replace(/^#/, "");
  if (hash === "") return;
  const params = new URLSearchParams(hash);
  const token = params.get("token");
  if (token === null) return;
  params.delete("token");
  try {
    if (token !== "") window.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // Storage refused: the token still serves this page through the variable below.
  }
  pageTokenFallback = token;
  const rest = params.toString();
  const url = window.location.pathname + window.location.search + (rest === "" ? "" : `#${rest}`);
  window.history.replaceState(window.history.state, "", url);
}

let pageTokenFallback: string | null = null;

/** The run's token that this page was opened with, or null. */
export function pageToken(): string | null {
  return storedToken() ?? pageTokenFallback;
}

function authHeaders(): Record<string, string> {
  const token = pageToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

/**
 * Runs a UI command of the desktop program. Resolves with the command's value; rejects with
 * the command's failure text.
 */
export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const response = await fetch(`${serverBase()}/ui/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...authHeaders() },
    body: JSON.stringify(args ?? {}),
  });
  let body: unknown = undefined;
  try {
    body = await response.json();
  } catch {
    // Not JSON: handled below by the status.
  }
  if (body !== null && typeof body === "object") {
    const record = body as Record<string, unknown>;
    if ("ok" in record) return record.ok as T;
    if ("error" in record) throw typeof record.error === "string" ? record.error : JSON.stringify(record.error);
  }
  throw `HTTP ${response.status}`;
}

export type UnlistenFn = () => void;
type EventHandler = (event: { event: string; payload: unknown }) => void;

const RECONNECT_DELAY_MS = 1000;
const handlers = new Map<string, Set<EventHandler>>();
let socket: WebSocket | null = null;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
const pendingFrames: string[] = [];

function listenerCount(): number {
  let count = 0;
  for (const set of handlers.values()) count += set.size;
  return count;
}

function eventsUrl(): string {
  const token = pageToken();
  const url = `${webSocketBase()}/ui/events`;
  return token ? `${url}?token=${encodeURIComponent(token)}` : url;
}

function connectEvents(): void {
  if (socket !== null) return;
  const ws = new WebSocket(eventsUrl());
  socket = ws;
  ws.onopen = () => {
    for (const frame of pendingFrames.splice(0)) ws.send(frame);
  };
  ws.onmessage = (message) => {
    let frame: unknown;
    try {
      frame = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (frame === null || typeof frame !== "object") return;
    const { event, payload } = frame as { event?: unknown; payload?: unknown };
    if (typeof event !== "string") return;
    for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    if (listenerCount() > 0 && reconnectTimer === null) {
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        if (listenerCount() > 0) connectEvents();
      }, RECONNECT_DELAY_MS);
    }
  };
}

function closeEventsWhenIdle(): void {
  if (listenerCount() > 0) return;
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
  const ws = socket;
  socket = null;
  ws?.close();
}

/**
 * Listens to a UI event of the desktop program; the handler gets {event, payload}. Resolves
 * with the function that stops listening.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: { event: string; payload: T }) => void,
): Promise<UnlistenFn> {
  const wrapped = handler as EventHandler;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(wrapped);
  connectEvents();
  let done = false;
  return () => {
    if (done) return;
    done = true;
    handlers.get(event)?.delete(wrapped);
    closeEventsWhenIdle();
  };
}

/** Sends a UI event from the page to the desktop program. */
export function emit(event: string, payload: unknown = null): void {
  const frame = JSON.stringify({ event, payload });
  if (socket?.readyState === WebSocket.OPEN) {
    socket.send(frame);
    return;
  }
  pendingFrames.push(frame);
  connectEvents();
}

export interface PickPathFilter {
  name: string;
  extensions: string[];
}

export interface PickPathOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: PickPathFilter[];
}

interface PickerHandler {
  postMessage(request: unknown): Promise<unknown>;
}

function windowPicker(): PickerHandler | undefined {
  const w = window as unknown as { webkit?: { messageHandlers?: { qbPicker?: PickerHandler } } };
  return w.webkit?.messageHandlers?.qbPicker;
}

/** Whether the page runs in the program's window, whose native picker chooses files and folders. */
export function hasWindowPicker(): boolean {
  return windowPicker() !== undefined;
}

/**
 * Asks the user for a file or folder: the window's native picker, or a path prompt in a
 * browser. Resolves with null when cancelled, one path, or (with `multiple`) a list of paths.
 */
export async function pickPath(options: PickPathOptions = {}): Promise<string | string[] | null> {
  const picker = windowPicker();
  if (picker) {
    const answer = await picker.postMessage(Object.freeze({ ...options }));
    if (answer === null || answer === undefined) return null;
    if (typeof answer === "string") return options.multiple && !options.directory ? [answer] : answer;
    if (Array.isArray(answer)) return answer.filter((item): item is string => typeof item === "string");
    return null;
  }
  const title = options.title ?? (options.directory ? "Choose a folder" : "Choose a file");
  const typed = window.prompt(title, options.defaultPath ?? "");
  if (typed === null) return null;
  const path = typed.trim();
  if (path === "") return null;
  return options.multiple && !options.directory ? [path] : path;
}

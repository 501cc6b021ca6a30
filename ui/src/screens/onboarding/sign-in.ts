// Signs a channel plugin into its messaging account by QR code or phone
// pairing code. Each plugin has at most one current attempt: a newer start or
// a cancel makes the answers of older attempts be dropped.

import type { DiscoveredPlugin } from "./wizard-model";

export type SignInMethod = "qrcode_login" | "pairing_code";
export type SignInStatus = "idle" | "generating" | "waiting" | "connected" | "error";

export interface SignInState {
  status: SignInStatus;
  message?: string;
  qrCodeUrl?: string;
  pairingCode?: string;
  sessionKey?: string;
}

export const IDLE: SignInState = { status: "idle" };

export const QR_WAIT_MS = 480000;

export function signInMethod(plugin: DiscoveredPlugin | undefined): SignInMethod | null {
  for (const method of plugin?.capabilities?.auth?.methods ?? []) {
    if (method === "qrcode_login" || method === "pairing_code") return method;
  }
  return null;
}

export function isBusy(state: SignInState | undefined): boolean {
  return state?.status === "generating" || state?.status === "waiting";
}

/** A config key whose value must not be shown while typed. */
export function isSecretKey(key: string): boolean {
  return /token|secret|password|key/i.test(key);
}

/** "bot_token" becomes "Bot Token". */
export function fieldLabel(key: string, description: string | undefined): string {
  if (typeof description === "string" && description !== "") return description;
  return key
    .replace(/_/g, " ")
    .split(" ")
    .map((word) => (word ? word[0].toUpperCase() + word.slice(1) : word))
    .join(" ");
}

export function defaultText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

export interface SignInDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  errorText: (value: unknown, fallback?: string) => string;
  plugins: () => DiscoveredPlugin[];
  configs: () => Record<string, Record<string, string>>;
  configChange: (pluginId: string, key: string, value: string) => void;
}

interface StartAnswer {
  alreadyConnected?: boolean;
  message?: string;
  botToken?: string;
  accountId?: string;
  qrcodeUrl?: string;
  pairingCode?: string;
  sessionKey?: string;
}

interface WaitAnswer {
  connected?: boolean;
  message?: string;
  botToken?: string;
  accountId?: string;
}

export class SignInController {
  private states: Record<string, SignInState> = {};
  private readonly attempts = new Map<string, symbol>();
  private readonly watchers = new Set<() => void>();

  constructor(private readonly deps: SignInDeps) {}

  get all(): Record<string, SignInState> {
    return this.states;
  }

  state(pluginId: string): SignInState {
    return this.states[pluginId] ?? IDLE;
  }

  watch(fn: () => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  private set(pluginId: string, state: SignInState): void {
    this.states = { ...this.states, [pluginId]: state };
    for (const fn of this.watchers) fn();
  }

  private storeCredentials(pluginId: string, answer: { botToken?: string; accountId?: string }): void {
    if (answer.botToken) this.deps.configChange(pluginId, "bot_token", answer.botToken);
    if (answer.accountId) this.deps.configChange(pluginId, "account_id", answer.accountId);
  }

  async start(pluginId: string, params?: Record<string, unknown>): Promise<void> {
    const token = Symbol(pluginId);
    this.attempts.set(pluginId, token);
    const current = () => this.attempts.get(pluginId) === token;
    this.set(pluginId, { status: "generating", message: "Connecting..." });
    const plugin = this.deps.plugins().find((p) => p.id === pluginId);
    const method = signInMethod(plugin);
    if (method === null) {
      this.set(pluginId, { status: "error", message: "This plugin has no supported authentication method." });
      return;
    }
    let startParams: Record<string, unknown> = params ?? {};
    if (method === "qrcode_login") {
      const config = this.deps.configs()[pluginId] ?? {};
      startParams = {};
      for (const [key, prop] of Object.entries(plugin?.configSchema?.properties ?? {})) {
        startParams[key] = config[key] ?? defaultText(prop?.default);
      }
    }
    let started: StartAnswer;
    try {
      started = ((await this.deps.invoke("plugin_auth_start", { request: { pluginId, params: startParams } })) ??
        {}) as StartAnswer;
    } catch (error) {
      if (current()) this.set(pluginId, { status: "error", message: this.deps.errorText(error) });
      return;
    }
    if (!current()) return;
    if (started.alreadyConnected === true) {
      this.set(pluginId, { status: "connected", message: started.message || "Already authenticated." });
      this.storeCredentials(pluginId, started);
      return;
    }
    const ok = method === "qrcode_login" ? !!started.qrcodeUrl : !!started.pairingCode;
    const fallback = method === "qrcode_login" ? "Scan the QR code." : "Enter the pairing code on your phone.";
    this.set(pluginId, {
      status: ok ? "waiting" : "error",
      message: started.message || fallback,
      qrCodeUrl: started.qrcodeUrl,
      pairingCode: started.pairingCode,
      sessionKey: started.sessionKey,
    });
    if (!ok) return;
    const waitParams = method === "qrcode_login" ? { sessionKey: started.sessionKey, timeoutMs: QR_WAIT_MS } : {};
    let waited: WaitAnswer;
    try {
      waited = ((await this.deps.invoke("plugin_auth_wait", { request: { pluginId, params: waitParams } })) ??
        {}) as WaitAnswer;
    } catch {
      if (current()) this.set(pluginId, { status: "error", message: "Connection lost. Try again." });
      return;
    }
    if (!current()) return;
    if (waited.connected === true) {
      this.set(pluginId, { status: "connected", message: this.deps.errorText(waited.message, "Connected successfully.") });
      this.storeCredentials(pluginId, waited);
    } else {
      this.set(pluginId, { status: "idle", message: this.deps.errorText(waited.message, "Not confirmed.") });
    }
  }

  cancel(pluginId: string): void {
    this.attempts.delete(pluginId);
    this.set(pluginId, { status: "idle", message: "Cancelled." });
    this.sendCancel(pluginId);
  }

  private sendCancel(pluginId: string): void {
    this.deps.invoke("plugin_auth_cancel", { request: { pluginId } }).catch(() => undefined);
  }

  /** Drops every busy attempt and tells the plugins; shown states stay as they were. */
  deactivate(): void {
    for (const [pluginId, state] of Object.entries(this.states)) {
      if (!isBusy(state)) continue;
      this.attempts.delete(pluginId);
      this.sendCancel(pluginId);
    }
  }
}

import { describe, expect, it, vi } from "vitest";
import { SignInController, fieldLabel, isSecretKey, signInMethod } from "./sign-in";
import type { DiscoveredPlugin } from "./wizard-model";

const plugins: DiscoveredPlugin[] = [
  {
    id: "wechat",
    capabilities: { auth: { methods: ["password", "qrcode_login"] } },
    configSchema: { properties: { base_url: { hidden: true, default: "https://ilink" }, bot_token: {} } },
  },
  { id: "whatsapp", capabilities: { auth: { methods: ["pairing_code", "qrcode_login"] } } },
  { id: "slack", capabilities: { auth: { methods: ["oauth"] } } },
];

function errorText(value: unknown, fallback = "Unknown error"): string {
  if (value instanceof Error) return value.message;
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

function deferred<T>() {
  let resolve: (v: T) => void = () => undefined;
  let reject: (e: unknown) => void = () => undefined;
  const promise = new Promise<T>((ok, no) => {
    resolve = ok;
    reject = no;
  });
  return { promise, resolve, reject };
}

function setup(answers: Record<string, Array<() => Promise<unknown>>>) {
  const calls: Array<[string, unknown]> = [];
  const config: Record<string, Record<string, string>> = { wechat: { bot_token: "" } };
  const configChange = vi.fn((id: string, key: string, value: string) => {
    config[id] = { ...config[id], [key]: value };
  });
  const invoke = (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    const next = answers[command]?.shift();
    return next ? next() : Promise.resolve(null);
  };
  const ctl = new SignInController({ invoke, errorText, plugins: () => plugins, configs: () => config, configChange });
  return { ctl, calls, config, configChange };
}

describe("sign-in method and fields", () => {
  it.each([
    ["wechat", "qrcode_login"],
    ["whatsapp", "pairing_code"],
    ["slack", null],
    ["missing", null],
  ])("%s signs in with %s", (id, method) => {
    expect(signInMethod(plugins.find((p) => p.id === id))).toBe(method);
  });

  it.each([
    ["bot_token", true],
    ["apiKey", true],
    ["APP_SECRET", true],
    ["Password", true],
    ["chat_id", false],
    ["base_url", false],
  ])("%s secret: %s", (key, secret) => {
    expect(isSecretKey(key)).toBe(secret);
  });

  it("labels a key without description by its words", () => {
    expect(fieldLabel("bot_token", undefined)).toBe("Bot Token");
    expect(fieldLabel("app_id", "App ID from the console")).toBe("App ID from the console");
  });
});

describe("sign-in controller", () => {
  it("QR: sends the schema's values, waits 8 minutes and stores the bot token", async () => {
    const { ctl, calls, config } = setup({
      plugin_auth_start: [async () => ({ qrcodeUrl: "https://qr.example/1", sessionKey: "s1" })],
      plugin_auth_wait: [async () => ({ connected: true, botToken: "tok-9", accountId: "acc" })],
    });
    await ctl.start("wechat");
    expect(calls).toEqual([
      ["plugin_auth_start", { request: { pluginId: "wechat", params: { base_url: "https://ilink", bot_token: "" } } }],
      ["plugin_auth_wait", { request: { pluginId: "wechat", params: { sessionKey: "s1", timeoutMs: 480000 } } }],
    ]);
    expect(ctl.state("wechat")).toEqual({ status: "connected", message: "Connected successfully." });
    expect(config.wechat).toEqual({ bot_token: "tok-9", account_id: "acc" });
  });

  it("QR: a start answer without a code is an error and no wait is made", async () => {
    const { ctl, calls } = setup({ plugin_auth_start: [async () => ({ sessionKey: "s" })] });
    await ctl.start("wechat");
    expect(ctl.state("wechat")).toMatchObject({ status: "error", message: "Scan the QR code." });
    expect(calls.map((c) => c[0])).toEqual(["plugin_auth_start"]);
  });

  it("pairing: passes the phone number and waits without parameters", async () => {
    const wait = deferred<unknown>();
    const { ctl, calls } = setup({
      plugin_auth_start: [async () => ({ pairingCode: "ABCD-1234" })],
      plugin_auth_wait: [() => wait.promise.then(() => ({ connected: false }))],
    });
    const run = ctl.start("whatsapp", { phoneNumber: "4915112345678" });
    await vi.waitFor(() =>
      expect(ctl.state("whatsapp")).toMatchObject({
        status: "waiting",
        pairingCode: "ABCD-1234",
        message: "Enter the pairing code on your phone.",
      }),
    );
    wait.resolve(null);
    await run;
    expect(calls[0][1]).toEqual({ request: { pluginId: "whatsapp", params: { phoneNumber: "4915112345678" } } });
    expect(calls[1][1]).toEqual({ request: { pluginId: "whatsapp", params: {} } });
    expect(ctl.state("whatsapp")).toEqual({ status: "idle", message: "Not confirmed." });
  });

  it.each([
    ["no method", "slack", {}, "This plugin has no supported authentication method."],
    ["a failed start", "wechat", { plugin_auth_start: [async () => Promise.reject(new Error("node missing"))] }, "node missing"],
    [
      "a failed wait",
      "wechat",
      {
        plugin_auth_start: [async () => ({ qrcodeUrl: "q" })],
        plugin_auth_wait: [async () => Promise.reject(new Error("pipe closed"))],
      },
      "Connection lost. Try again.",
    ],
  ])("%s ends in error", async (_name, id, answers, message) => {
    const { ctl } = setup(answers as Record<string, Array<() => Promise<unknown>>>);
    await ctl.start(id);
    expect(ctl.state(id)).toEqual({ status: "error", message });
  });

  it("already connected keeps the token, even one the schema does not list", async () => {
    const { ctl, configChange } = setup({
      plugin_auth_start: [async () => ({ alreadyConnected: true, botToken: "b" })],
    });
    await ctl.start("whatsapp", { phoneNumber: "1" });
    expect(ctl.state("whatsapp")).toEqual({ status: "connected", message: "Already authenticated." });
    expect(configChange).toHaveBeenCalledWith("whatsapp", "bot_token", "b");
  });

  it("a cancelled or replaced attempt's late answers are dropped", async () => {
    const wait1 = deferred<unknown>();
    const { ctl, calls, configChange } = setup({
      plugin_auth_start: [async () => ({ qrcodeUrl: "q1", sessionKey: "a" }), async () => ({ qrcodeUrl: "q2", sessionKey: "b" })],
      plugin_auth_wait: [() => wait1.promise, () => new Promise(() => undefined)],
    });
    const first = ctl.start("wechat");
    await vi.waitFor(() => expect(calls.length).toBe(2));
    ctl.cancel("wechat");
    expect(ctl.state("wechat")).toEqual({ status: "idle", message: "Cancelled." });
    void ctl.start("wechat");
    await vi.waitFor(() => expect(ctl.state("wechat")).toMatchObject({ status: "waiting", qrCodeUrl: "q2" }));
    wait1.resolve({ connected: true, botToken: "stale" });
    await first;
    expect(ctl.state("wechat")).toMatchObject({ status: "waiting", qrCodeUrl: "q2" });
    expect(configChange).not.toHaveBeenCalled();
    expect(calls.map((c) => c[0])).toEqual(["plugin_auth_start", "plugin_auth_wait", "plugin_auth_cancel", "plugin_auth_start", "plugin_auth_wait"]);
  });

  it("deactivation cancels busy plugins only and leaves the shown state", async () => {
    const { ctl, calls } = setup({
      plugin_auth_start: [async () => ({ qrcodeUrl: "q" }), async () => ({ alreadyConnected: true })],
      plugin_auth_wait: [() => new Promise(() => undefined)],
    });
    void ctl.start("wechat");
    await ctl.start("whatsapp", { phoneNumber: "1" });
    await vi.waitFor(() => expect(ctl.state("wechat").status).toBe("waiting"));
    ctl.deactivate();
    expect(calls.filter((c) => c[0] === "plugin_auth_cancel")).toEqual([["plugin_auth_cancel", { request: { pluginId: "wechat" } }]]);
    expect(ctl.state("wechat")).toMatchObject({ status: "waiting", qrCodeUrl: "q" });
  });
});

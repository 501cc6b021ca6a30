import { describe, expect, it } from "vitest";
import { saveSettingsChanges } from "../../lib/settings-patch";
import { applySettings, type ApplyDeps, type FollowUp } from "./apply";
import { buildProxy, buildTunnel, type JsonObject } from "./model";

// Records every command and request in order; answers are given per name.
function harness(options: { reloadStatus?: number; token?: string | null; saveFails?: string } = {}) {
  const log: string[] = [];
  const patches: unknown[] = [];
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    log.push(command);
    if (command === "save_settings") {
      if (options.saveFails) throw new Error(options.saveFails);
      patches.push(args?.patch);
      return { settings: { saved: true }, revision: "r" };
    }
    return null;
  };
  const deps: ApplyDeps = {
    saveChanges: (loaded, next) => saveSettingsChanges(loaded, next, invoke),
    apiFetch: async (path, init) => {
      log.push(`${init?.method ?? "GET"} ${path}`);
      return new Response("", { status: options.reloadStatus ?? 200 });
    },
    restartServices: () => invoke("restart_services"),
    fetchToken: async () => {
      log.push("get_auth_token");
      return options.token === undefined ? "fresh" : options.token;
    },
  };
  return { deps, log, patches };
}

const loaded: JsonObject = { proxy: { enabled: true, http_proxy: "http://old:1" }, tunnel: { provider: "ngrok" }, keep: 1 };

describe("applying a tab", () => {
  it.each([
    ["none", ["save_settings"], undefined],
    ["reload", ["save_settings", "POST /api/settings/reload"], undefined],
    ["sync", ["save_settings", "POST /api/channels/sync"], undefined],
    ["restart", ["save_settings", "restart_services", "get_auth_token"], "fresh"],
  ] as const)("follow-up %s", async (followUp: FollowUp, calls, token) => {
    const { deps, log } = harness();
    const outcome = await applySettings(deps, loaded, loaded, followUp);
    expect(log).toEqual(calls);
    expect(outcome.settings).toEqual({ saved: true });
    expect(outcome.token).toBe(token);
  });

  it("sends only the changed keys of the proxy tab", async () => {
    const { deps, patches } = harness();
    const next = buildProxy(loaded, { proxyEnabled: true, proxyUrl: "http://new:2", proxyBypass: "localhost" });
    await applySettings(deps, loaded, next, "reload");
    expect(patches).toEqual([
      [
        { op: "add", path: "/proxy/http_proxy", value: "http://new:2" },
        { op: "add", path: "/proxy/no_proxy", value: "localhost" },
      ],
    ]);
  });

  it("removes the tunnel for provider none and sends an unchanged tab as an empty patch", async () => {
    const { deps, patches } = harness();
    const none = buildTunnel(loaded, {
      tunnelProvider: "none",
      ngrokToken: "",
      ngrokDomain: "",
      cloudflareToken: "",
      cloudflareHostname: "",
    });
    await applySettings(deps, loaded, none, "none");
    await applySettings(deps, loaded, loaded, "none");
    expect(patches).toEqual([[{ op: "remove", path: "/tunnel" }], []]);
  });

  it("fails with the reload status and after the save", async () => {
    const { deps, log } = harness({ reloadStatus: 503 });
    await expect(applySettings(deps, loaded, loaded, "reload")).rejects.toThrow("HTTP 503");
    expect(log).toEqual(["save_settings", "POST /api/settings/reload"]);
  });

  it("makes no follow-up when the save fails", async () => {
    const { deps, log } = harness({ saveFails: "settings.json is locked" });
    await expect(applySettings(deps, loaded, loaded, "restart")).rejects.toThrow("settings.json is locked");
    expect(log).toEqual(["save_settings"]);
  });
});

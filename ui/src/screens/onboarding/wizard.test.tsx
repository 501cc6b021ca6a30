import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  answers: {} as Record<string, (args: Record<string, unknown> | undefined) => unknown>,
  calls: [] as Array<[string, Record<string, unknown> | undefined]>,
}));

vi.mock("../../lib/bridge", () => ({
  invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
    bridge.calls.push([command, args]);
    const answer = bridge.answers[command];
    return answer ? answer(args) : null;
  }),
  listen: vi.fn(async () => () => undefined),
}));
vi.mock("../../components/language-menu", () => ({ LanguageMenu: () => null }));

import { settle, useTestRoot } from "./dom-test-support";
import { OnboardingWizard } from "./index";
import { ChannelsPanel } from "./ChannelsPanel";
import { TunnelPanel } from "./TunnelPanel";

const ok = (id: string, group: string) => ({ id, label: id, group, category: group, status: "ok", actions: [], secret: false });

function baseAnswers(settings: Record<string, unknown>) {
  bridge.answers = {
    get_settings: () => settings,
    list_channel_plugins: () => [
      {
        id: "wechat",
        name: "WeChat",
        version: "1.0.0",
        capabilities: { auth: { methods: ["qrcode_login"] } },
        configSchema: { properties: { bot_token: {} } },
      },
    ],
    list_agents: () => [
      { id: "codex", display_name: "Codex" },
      { id: "claude", display_name: "Claude Code" },
    ],
    list_tunnels: () => [{ id: "none", display_name: "None" }],
    list_plugin_registry: () => [{ id: "wechat", name: "WeChat", description: "WeChat bot" }],
    startkit_manifest: () => ({ sources: {} }),
    scan_agent_install_status: () => [ok("agents.codex.cli", "agents"), ok("agents.claude.cli", "agents")],
    check_agent_updates: () => [],
    check_plugin_updates: () => [],
    startkit_plan: () => ({ items: [], itemIds: [] }),
    startkit_scan: () => ({
      plan: { items: [], itemIds: [] },
      reports: [ok("essentials.node", "computer"), ok("agents.codex.cli", "agents"), ok("channels.plugins.wechat", "messaging")],
    }),
    plugin_auth_start: () => ({ qrcodeUrl: "https://login.example/qr/1", sessionKey: "s1" }),
    plugin_auth_wait: () => new Promise(() => undefined),
  };
}

const mount = useTestRoot();
let root: HTMLElement;

beforeEach(() => {
  bridge.calls = [];
  root = mount.current;
});

function button(text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found as HTMLButtonElement;
}

async function click(el: HTMLElement) {
  await act(async () => {
    el.click();
  });
  await settle();
}

describe("onboarding wizard", () => {
  it.each([
    ["no enabled_agents preselects claude and codex", {}, false],
    ["an empty enabled_agents preselects none", { enabled_agents: [] }, true],
  ])("%s", async (_name, settings, disabled) => {
    baseAnswers(settings);
    await act(async () => render(<OnboardingWizard />, root));
    await settle();
    expect(button("Continue").disabled).toBe(disabled);
    const pressed = [...root.querySelectorAll("[data-agent][aria-pressed=true]")].map((e) => e.getAttribute("data-agent"));
    expect(pressed).toEqual(disabled ? [] : ["claude", "codex"]);
  });

  it("a failed load call leaves only its own part empty", async () => {
    baseAnswers({});
    bridge.answers.startkit_manifest = () => {
      throw "not available yet";
    };
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await act(async () => render(<OnboardingWizard />, root));
    await settle();
    expect([...root.querySelectorAll("[data-agent]")].map((e) => e.getAttribute("data-agent"))).toEqual(["claude", "codex"]);
    expect(button("Continue").disabled).toBe(false);
    expect(errors).toHaveBeenCalledWith("failed to load onboarding data", "not available yet");
  });

  it("revisiting a step repeats no check; changed startkit options repeat them all", async () => {
    baseAnswers({ enabled_agents: ["codex"], channels: { wechat: {} } });
    bridge.answers.list_tunnels = () => [
      { id: "none", display_name: "None" },
      { id: "ngrok", display_name: "Ngrok" },
    ];
    bridge.answers.scan_tunnel_status = () => [];
    const count = (command: string) => bridge.calls.filter(([c]) => c === command).length;
    const counts = () => ["scan_agent_install_status", "check_agent_updates", "check_plugin_updates", "scan_tunnel_status"].map(count);
    await act(async () => render(<OnboardingWizard />, root));
    await settle();
    await click(button("Continue"));
    await click(button("Continue"));
    await click(button("Back"));
    await click(button("Back"));
    await click(button("Continue"));
    await click(button("Continue"));
    expect(counts()).toEqual([1, 1, 1, 1]);
    await click(button("Back"));
    await click(root.querySelector("button[aria-label=Settings]") as HTMLButtonElement);
    await click(button("Managed"));
    expect(counts()).toEqual([1, 1, 2, 1]);
    await click(button("Back"));
    expect(counts()).toEqual([2, 2, 2, 1]);
    const agentScan = bridge.calls.filter(([c]) => c === "scan_agent_install_status").at(-1)?.[1];
    expect(agentScan?.choices).toMatchObject({ agents: ["claude", "codex"], toolchainMode: "managed" });
  });

  it("leaving the configure step while a QR code is shown cancels that sign-in", async () => {
    baseAnswers({ channels: { wechat: {} } });
    await act(async () => render(<OnboardingWizard />, root));
    await settle();
    await click(button("Continue"));
    await click(button("Continue"));
    await click(button("Continue"));
    expect(root.querySelector("[data-slot=install-step]")).not.toBeNull();
    await click(button("Continue"));
    await click(button("Connect"));
    expect(root.querySelector("[data-slot=qr-code]")).not.toBeNull();
    expect(bridge.calls.filter(([c]) => c === "plugin_auth_cancel")).toEqual([]);
    await click(button("Back"));
    expect(bridge.calls.filter(([c]) => c === "plugin_auth_cancel")).toEqual([
      ["plugin_auth_cancel", { request: { pluginId: "wechat" } }],
    ]);
  });

  it("a failed finish shows its text and lets the user try again", async () => {
    baseAnswers({ enabled_agents: ["codex"] });
    let fail = true;
    bridge.answers.save_settings = () => {
      if (fail) throw "settings.json is read-only";
      return { settings: {}, revision: "r" };
    };
    await act(async () => render(<OnboardingWizard />, root));
    await settle();
    for (let i = 0; i < 4; i += 1) await click(button("Continue"));
    await click(button("Launch Quillbay"));
    expect(root.querySelector("[data-testid=finish-error]")?.textContent).toBe("settings.json is read-only");
    expect(button("Launch Quillbay").disabled).toBe(false);
    const patch = bridge.calls.find(([c]) => c === "save_settings")?.[1]?.patch as Array<{ path: string }>;
    expect(patch.map((op) => op.path)).toEqual(["/startkit"]);
  });
});

describe("messaging apps panel", () => {
  it("shows fields, secrets and sign-in only where the plugin has them", async () => {
    const noop = () => undefined;
    await act(async () =>
      render(
        <ChannelsPanel
          registry={[
            { id: "slack", name: "Slack" },
            { id: "wechat", name: "WeChat" },
          ]}
          discovered={[
            {
              id: "slack",
              capabilities: { auth: { methods: ["oauth"] } },
              configSchema: {
                properties: { bot_token: {}, apiKey: {}, channel_name: { default: "general" }, base: { hidden: true } },
                required: ["bot_token"],
              },
            },
            { id: "wechat", capabilities: { auth: { methods: ["qrcode_login"] } } },
          ]}
          enabled={["slack", "wechat"]}
          configs={{}}
          verbose={{}}
          installing={[]}
          signIn={{ states: {}, start: noop, cancel: noop }}
          onToggle={noop}
          onConfigChange={noop}
          onVerboseChange={noop}
          onInstall={noop}
        />,
        root,
      ),
    );
    const slack = root.querySelector("[data-plugin=slack]")!;
    const fields = [...slack.querySelectorAll("input")].map((i) => [i.getAttribute("data-config-key"), i.type, i.value]);
    expect(fields).toEqual([
      ["bot_token", "password", ""],
      ["apiKey", "password", ""],
      ["channel_name", "text", "general"],
    ]);
    expect(slack.textContent).toContain("Bot Token*");
    expect(slack.querySelector("[data-slot=sign-in-box]")).toBeNull();
    expect(root.querySelector("[data-plugin=wechat] [data-slot=sign-in-box]")).not.toBeNull();
  });
});

describe("tunnel panel", () => {
  const fields = { tunnelProvider: "none", ngrokToken: "n", ngrokDomain: "d", cloudflareToken: "c", cloudflareHostname: "h" };
  const providers = ["none", "ngrok", "cloudflare", "localtunnel"].map((id) => ({ id, display_name: id }));

  it.each([
    ["ngrok", [["password", "n", { ngrokToken: "x" }], ["text", "d", { ngrokDomain: "x" }]]],
    ["cloudflare", [["password", "c", { cloudflareToken: "x" }], ["text", "h", { cloudflareHostname: "x" }]]],
    ["localtunnel", []],
  ] as const)("%s shows its own fields and each edits its own value", async (provider, expected) => {
    const changes: unknown[] = [];
    await act(async () =>
      render(
        <TunnelPanel providers={providers} fields={{ ...fields, tunnelProvider: provider }} onChange={(c) => changes.push(c)} />,
        root,
      ),
    );
    const inputs = [...root.querySelectorAll("input")];
    expect(inputs.map((i) => [i.type, i.value])).toEqual(expected.map(([type, value]) => [type, value]));
    for (const input of inputs) {
      input.value = "x";
      await act(async () => {
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    }
    expect(changes).toEqual(expected.map(([, , change]) => change));
  });
});

import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SettingsTarget } from "../../lib/navigation";
import { SettingsDialog } from "./index";
import { buttonIn, click, mount, newHost, settle, unmount } from "./test-dom";

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), pickPath: vi.fn() }));
const api = vi.hoisted(() => ({ apiFetch: vi.fn(), getAuthToken: vi.fn() }));
vi.mock("../../lib/bridge", async (original) => ({ ...(await original<object>()), ...bridge }));
vi.mock("../../lib/api", async (original) => ({ ...(await original<object>()), ...api }));

type Answers = Record<string, (args?: Record<string, unknown>) => unknown>;

const baseAnswers = (): Answers => ({
  get_settings: () => ({ proxy: { enabled: false }, tunnel: { provider: "ngrok", ngrok: { auth_token: "tok" } }, other: 1 }),
  list_agents: () => [{ id: "codex", display_name: "Codex", built_in: false }],
  list_plugin_registry: () => [],
  list_channel_plugins: () => [],
  list_tunnels: () => [
    { id: "none", display_name: "None" },
    { id: "ngrok", display_name: "Ngrok" },
  ],
  list_managed_plugins: () => [
    { id: "tg", name: "Telegram", category: "im", status: "outdated", installed: true, installable: true },
  ],
  refresh_managed_plugins: () => [],
  profiles_list: () => [],
  save_settings: () => ({ settings: { saved: true }, revision: "r" }),
  restart_services: () => null,
});

let answers: Answers;
let calls: string[];
let host: HTMLDivElement;

beforeEach(() => {
  answers = baseAnswers();
  calls = [];
  bridge.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    calls.push(command);
    const answer = answers[command];
    if (!answer) throw `unexpected command ${command}`;
    return answer(args);
  });
  api.apiFetch.mockImplementation(async (path: string, init?: RequestInit) => {
    calls.push(`${init?.method ?? "GET"} ${path}`);
    if (path === "/api/workspaces") {
      return new Response(JSON.stringify({ workspaces: [], default_workspace: "/home/u/qb" }), { status: 200 });
    }
    return new Response("", { status: 200 });
  });
  api.getAuthToken.mockResolvedValue("service-token-123456");
  host = newHost();
});

afterEach(() => unmount(host));

const onRestarted = vi.fn();

async function openDialog(target: SettingsTarget = null) {
  await mount(
    host,
    <SettingsDialog open onOpenChange={() => undefined} onServicesRestarted={onRestarted} initialTarget={target} />,
  );
  await settle();
}

// The dialog draws into a portal on the document's body.
const button = (text: string) => buttonIn(document.body, text);

async function type(element: HTMLInputElement, value: string) {
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function saved(): unknown[] {
  return bridge.invoke.mock.calls.filter(([command]) => command === "save_settings").map(([, args]) => args.patch);
}

describe("the settings dialog", () => {
  it("applies the proxy tab as a patch, then reloads the settings", async () => {
    await openDialog();
    await click(button("Proxy"));
    await click(document.body.querySelector<HTMLElement>('[aria-label="Enable HTTP proxy"]')!);
    await type(document.body.querySelector<HTMLInputElement>('input[placeholder="http://127.0.0.1:7890"]')!, " http://p:1 ");
    calls.length = 0;
    await click(button("Apply Proxy Settings"));
    expect(saved()).toEqual([
      [
        { op: "add", path: "/proxy/enabled", value: true },
        { op: "add", path: "/proxy/http_proxy", value: "http://p:1" },
      ],
    ]);
    expect(calls).toEqual(["save_settings", "POST /api/settings/reload"]);
    expect(onRestarted).toHaveBeenCalled();
    expect(document.body.textContent).toContain("Proxy settings applied.");
  });

  it("saves the tunnel without a restart, and restarts on Save & Restart Services", async () => {
    await openDialog();
    await click(button("Tunnel"));
    onRestarted.mockClear();
    calls.length = 0;
    await click(button("Save"));
    expect(calls).toEqual(["save_settings"]);
    expect(onRestarted).not.toHaveBeenCalled();
    expect(document.body.textContent).toContain("Tunnel settings saved.");
    calls.length = 0;
    await click(button("Save & Restart Services"));
    expect(calls).toEqual(["save_settings", "restart_services"]);
    expect(api.getAuthToken).toHaveBeenCalledTimes(2);
    expect(onRestarted).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Agents", "Apply Agent Settings", ["save_settings", "POST /api/settings/reload"], "Agent settings applied."],
    ["IM Channel", "Apply IM Channel Settings", ["save_settings", "POST /api/channels/sync"], "IM Channel settings applied."],
    ["API Bridge", "Apply & Restart Services", ["save_settings", "restart_services"], "API bridge settings applied."],
    ["Web Search", "Apply & Restart Services", ["save_settings", "restart_services"], "Web search settings applied."],
    ["Multimodal", "Apply & Restart Services", ["save_settings", "restart_services"], "Multimodal settings applied."],
  ])("the %s tab applies with its follow-up", async (tab, apply, followUp, notice) => {
    await openDialog();
    await click(button(tab));
    calls.length = 0;
    await click(button(apply));
    expect(calls).toEqual(followUp);
    expect(document.body.textContent).toContain(notice);
  });

  it("disables the folder choice while the services restart, and applies a chosen folder at once", async () => {
    let finishRestart = () => {};
    answers.restart_services = () => new Promise<null>((resolve) => (finishRestart = () => resolve(null)));
    await openDialog();
    await click(button("Restart"));
    expect(button("Restarting services…").disabled).toBe(true);
    expect(button("Choose").disabled).toBe(true);
    await act(async () => finishRestart());
    await settle();
    expect(document.body.textContent).toContain("Services restarted.");

    bridge.pickPath.mockResolvedValue("  /home/u/projects  ");
    calls.length = 0;
    await click(button("Choose"));
    expect(saved().at(-1)).toEqual([
      { op: "add", path: "/default_workspace", value: "/home/u/projects" },
      { op: "add", path: "/startkit", value: { toolchain_mode: "system", portable_toolchain: false } },
    ]);
    expect(calls).toEqual(["save_settings", "POST /api/settings/reload"]);
  });

  it("keeps every apply disabled after a failed load and shows the failure", async () => {
    answers.list_tunnels = () => {
      throw "tunnel list unavailable";
    };
    await openDialog();
    expect(document.body.textContent).toContain("tunnel list unavailable");
    await click(button("Proxy"));
    expect(button("Apply Proxy Settings").disabled).toBe(true);
    await click(button("Agents"));
    expect(button("Apply Agent Settings").disabled).toBe(true);
  });

  it("opens on the plugins filtered to updates and refreshes them once", async () => {
    answers.refresh_managed_plugins = () => [
      { id: "tg", name: "Telegram", category: "im", status: "outdated", installed: true, installable: true },
      { id: "exa", name: "Exa", category: "search", status: "ok", installed: true, installable: true },
    ];
    await openDialog({ tab: "plugins", pluginStatusFilter: "updates", nonce: 1 });
    expect(calls.filter((c) => c === "refresh_managed_plugins")).toHaveLength(1);
    const items = [...document.body.querySelectorAll("[data-plugin]")].map((li) => li.getAttribute("data-plugin"));
    expect(items).toEqual(["im:tg"]);
    expect(document.body.textContent).not.toContain("Plugin status has not been refreshed yet.");
    await click(button("General"));
    await click(button("Plugins"));
    expect(calls.filter((c) => c === "refresh_managed_plugins")).toHaveLength(1);
  });

  it("installs a managed plugin and puts the answered item in place", async () => {
    answers.install_managed_plugin = (args) => {
      expect(args).toEqual({ request: { category: "im", id: "tg" } });
      return { id: "tg", name: "Telegram", category: "im", status: "ok", installed: true, installable: true };
    };
    answers.refresh_managed_plugins = () => [
      { id: "tg", name: "Telegram", category: "im", status: "outdated", installed: true, installable: true },
    ];
    await openDialog({ tab: "plugins", pluginStatusFilter: "updates", nonce: 2 });
    // The status chip "All" reads "All <count>".
    await click([...document.body.querySelectorAll("button")].find((b) => /^All \d/.test(b.textContent ?? ""))!);
    calls.length = 0;
    await click(button("Update"));
    expect(calls).toEqual(["install_managed_plugin", "list_channel_plugins"]);
    expect(document.body.textContent).toContain("Plugin refreshed.");
    expect(document.body.querySelector('[data-plugin="im:tg"]')?.textContent).toContain("Up to date");
  });
});

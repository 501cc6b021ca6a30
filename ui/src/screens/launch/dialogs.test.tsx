import { afterEach, describe, expect, it, vi } from "vitest";
import type { CatalogProvider } from "./editorModel";
import type { Agent, ProfileSummary } from "./types";
import { byText, click, fakeCommands, mount, type FakeCommands, type } from "./testing";

const bridge = vi.hoisted(() => ({ current: null as FakeCommands | null }));
vi.mock("../../lib/bridge", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  invoke: (command: string, args?: Record<string, unknown>) => bridge.current!.invoke(command, args),
}));

const { AgentLaunchSettingsDialog } = await import("./AgentLaunchSettingsDialog");
const { AgentPathDialog } = await import("./AgentPathDialog");
const { ProfileEditor } = await import("./ProfileEditor");
const { ProfileConnectionsDialog } = await import("./ProfileConnectionsDialog");

const inDialog = (selector: string) => document.querySelector<HTMLElement>(`[data-slot="${selector}"]`)!;
const button = (root: ParentNode, text: string) => byText(root, "button", text);

let cleanup: (() => void) | undefined;
afterEach(() => {
  cleanup?.();
  cleanup = undefined;
});

describe("agent launch settings dialog", () => {
  const agent: Agent = { id: "codex", display_name: "Codex", pty_command: "codex" };

  it("keeps Save off after adding and removing the same word, and saves both lists", async () => {
    const onSave = vi.fn(async () => undefined);
    const view = await mount(
      <AgentLaunchSettingsDialog
        open
        agent={agent}
        preference={{ launchArgs: { terminal: ["--yolo"], acp: [] } }}
        workspacePath=""
        busy={false}
        onClose={() => undefined}
        onSave={onSave}
      />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("agent-launch-settings");
    const save = () => button(dialog, "Save") as HTMLButtonElement;
    const input = dialog.querySelector("input")!;
    await type(input, '--model "gpt 5"');
    await click(button(dialog, "Add"));
    expect(save().disabled).toBe(false);
    const chips = () => [...dialog.querySelectorAll('[data-slot="arg-chip"]')];
    expect(chips().map((chip) => chip.firstChild?.textContent)).toEqual(["--yolo", "--model", "gpt 5"]);
    await click(chips()[2]!.querySelector("button"));
    await click(chips()[1]!.querySelector("button"));
    expect(save().disabled).toBe(true);

    await type(input, "'open");
    await click(button(dialog, "Add"));
    expect(dialog.textContent).toContain("Quote is not closed");
    expect((input as HTMLInputElement).value).toBe("'open");

    await type(input, "-v");
    await click(button(dialog, "Add"));
    await click(save());
    expect(onSave).toHaveBeenCalledWith({ terminal: ["--yolo", "-v"], acp: [] });
  });

  it("shows the agent protocol adapter in the program's own data folder", async () => {
    bridge.current = fakeCommands({ get_app_info: () => ({ version: "1.0.0", os: "linux", arch: "x86_64", dataDir: "/tmp/qb data" }) });
    const adapter: Agent = { ...agent, acp_npm_package: "@scope/codex-acp@1.0.0" };
    const view = await mount(<AgentLaunchSettingsDialog open agent={adapter} preference={undefined} workspacePath="/w" busy={false} onClose={() => undefined} onSave={vi.fn()} />);
    cleanup = view.unmount;
    const dialog = inDialog("agent-launch-settings");
    await click(button(dialog, "Agent protocol"));
    const previews = [...dialog.querySelectorAll('[data-slot="launch-preview"]')].map((pre) => pre.textContent ?? "");
    expect(previews.some((text) => text.includes("'/tmp/qb data/plugins/node_modules/.bin/codex-acp'"))).toBe(true);
    expect(previews.join("\n")).not.toContain("~/.quillbay");
  });

  it("shows the program's refusal and keeps the lists", async () => {
    const onSave = vi.fn(async () => {
      throw "launch args cannot exceed 64 entries";
    });
    const view = await mount(
      <AgentLaunchSettingsDialog open agent={agent} preference={undefined} workspacePath="/w" busy={false} onClose={() => undefined} onSave={onSave} />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("agent-launch-settings");
    await type(dialog.querySelector("input"), "a");
    await click(button(dialog, "Add"));
    await click(button(dialog, "Save"));
    expect(dialog.textContent).toContain("launch args cannot exceed 64 entries");
    expect(dialog.querySelectorAll('[data-slot="arg-chip"]')).toHaveLength(1);
  });
});

describe("agent path dialog", () => {
  const agent: Agent = { id: "codex", display_name: "Codex" };
  const resolution = {
    agentId: "codex",
    configuredPath: null,
    selected: { path: "/usr/bin/codex" },
    candidates: [
      { path: "/usr/bin/codex", realpath: "/opt/codex/bin/codex", version: "1.0", updateAvailable: true, latestVersion: "1.1", updateCommand: "npm i -g codex" },
      { path: "/home/me/.local/bin/codex", updateAvailable: false, updateCommand: "npm i -g codex" },
    ],
  };

  it("sends null for an empty path and offers Update only where it applies", async () => {
    const onSave = vi.fn(async () => undefined);
    const view = await mount(
      <AgentPathDialog
        open
        agent={agent}
        preference={undefined}
        resolution={resolution}
        resolving={false}
        fallbackPath={null}
        busy={false}
        onClose={() => undefined}
        onSave={onSave}
        onRefresh={() => undefined}
        onUpdate={async () => undefined}
      />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("agent-path-dialog");
    const rows = [...dialog.querySelectorAll('[data-slot="candidate"]')];
    expect(rows[0]?.getAttribute("data-chosen")).toBe("true");
    expect(rows.map((row) => Boolean(button(row, "Update")))).toEqual([true, false]);
    expect(rows[0]?.textContent).toContain("New 1.1");
    const input = dialog.querySelector('input[placeholder="/usr/local/bin/agent"]')!;
    await type(input, "/opt/codex/bin/codex");
    expect(dialog.querySelector('[data-slot="candidate"]')?.getAttribute("data-chosen")).toBe("true");
    await type(input, "   ");
    await click(button(dialog, "Save"));
    expect(onSave).toHaveBeenCalledWith(null, null);
  });

  it("says in a browser that Choose needs the window's picker, and uses the picker in the window", async () => {
    const props = {
      open: true,
      agent,
      preference: undefined,
      resolution,
      resolving: false,
      fallbackPath: null,
      busy: false,
      onClose: () => undefined,
      onSave: async () => undefined,
      onRefresh: () => undefined,
    };
    let view = await mount(<AgentPathDialog {...props} />);
    cleanup = view.unmount;
    let dialog = inDialog("agent-path-dialog");
    expect((button(dialog, "Choose") as HTMLButtonElement).disabled).toBe(true);
    expect(dialog.querySelector('[data-slot="picker-unavailable"]')?.textContent).toBe(
      "Choosing a file needs the Quillbay window. Type the path here instead.",
    );
    view.unmount();

    const postMessage = vi.fn(async () => "/opt/picked/codex");
    (window as { webkit?: unknown }).webkit = { messageHandlers: { qbPicker: { postMessage } } };
    try {
      view = await mount(<AgentPathDialog {...props} />);
      cleanup = view.unmount;
      dialog = inDialog("agent-path-dialog");
      expect(dialog.querySelector('[data-slot="picker-unavailable"]')).toBeNull();
      await click(button(dialog, "Choose"));
      expect(postMessage).toHaveBeenCalledTimes(1);
      expect((dialog.querySelector('input[placeholder="/usr/local/bin/agent"]') as HTMLInputElement).value).toBe("/opt/picked/codex");
    } finally {
      delete (window as { webkit?: unknown }).webkit;
    }
  });

  it("offers no candidates and no Scan for a desktop app agent", async () => {
    const view = await mount(
      <AgentPathDialog
        open
        agent={{ id: "claude-desktop", display_name: "Claude Desktop", direct_only: true }}
        preference={undefined}
        resolution={null}
        resolving={false}
        fallbackPath="/opt/Claude/claude"
        busy={false}
        onClose={() => undefined}
        onSave={async () => undefined}
        onRefresh={() => undefined}
      />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("agent-path-dialog");
    expect(button(dialog, "Scan")).toBeUndefined();
    expect(dialog.querySelector('[data-slot="candidate"]')).toBeNull();
    expect((dialog.querySelector("input") as HTMLInputElement).value).toBe("/opt/Claude/claude");
    expect((button(dialog, "Save") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("profile editor", () => {
  const catalog: CatalogProvider[] = [
    {
      id: "deepseek",
      label: "DeepSeek",
      endpoints: [
        {
          api_type: "openai-chat",
          default_base_url: "https://api.deepseek.example/v1",
          models: [{ id: "deepseek-chat" }],
          auth_modes: [{ mode: "api_key", label: "API key", fields: [{ name: "api_key", label: "API key", secret: true, required: true }] }],
        },
      ],
    },
  ];

  it("validates a custom profile and then hands over its draft", async () => {
    const onSave = vi.fn(async () => undefined);
    const view = await mount(<ProfileEditor open catalog={catalog} profile={null} onClose={() => undefined} onSave={onSave} />);
    cleanup = view.unmount;
    const dialog = inDialog("profile-editor");
    await click(dialog.querySelector('[data-provider="custom"]'));
    await click(button(dialog, "Create profile"));
    expect(dialog.querySelector('[data-slot="editor-error"]')?.textContent).toBe("Pick at least one API type");
    await click(dialog.querySelector('[data-slot="api-kind"] [role="checkbox"]'));
    await type(dialog.querySelector('input[type="password"]'), "sk-1");
    await click(button(dialog, "Create profile"));
    expect(dialog.querySelector('[data-slot="editor-error"]')?.textContent).toBe("Model is required for anthropic");
    expect(onSave).not.toHaveBeenCalled();
  });

  it("ticks an API kind from its label and drops a validation message once the input is mended", async () => {
    const onSave = vi.fn(async () => undefined);
    const view = await mount(<ProfileEditor open catalog={catalog} profile={null} onClose={() => undefined} onSave={onSave} />);
    cleanup = view.unmount;
    const dialog = inDialog("profile-editor");
    await click(dialog.querySelector('[data-provider="custom"]'));
    const kindLabel = dialog.querySelector('[data-slot="api-kind"] [data-slot="api-kind-label"] span');
    expect(kindLabel?.textContent).toBe("anthropic");
    await click(kindLabel);
    expect(dialog.querySelector('[data-slot="api-kind"] [role="checkbox"]')?.getAttribute("aria-checked")).toBe("true");
    await click(button(dialog, "Create profile"));
    expect(dialog.querySelector('[data-slot="editor-error"]')?.textContent).toBe("API key is required");
    await type(dialog.querySelector('input[type="password"]'), "sk-1");
    expect(dialog.querySelector('[data-slot="editor-error"]')).toBeNull();
    // A message that still holds stays: the model is still missing.
    await click(button(dialog, "Create profile"));
    await type(dialog.querySelector('input[type="password"]'), "sk-12");
    expect(dialog.querySelector('[data-slot="editor-error"]')?.textContent).toBe("Model is required for anthropic");
  });

  it("saves a catalog provider with its key and without the first catalog model as default", async () => {
    const onSave = vi.fn(async () => undefined);
    const view = await mount(<ProfileEditor open catalog={catalog} profile={null} onClose={() => undefined} onSave={onSave} />);
    cleanup = view.unmount;
    const dialog = inDialog("profile-editor");
    await click(dialog.querySelector('[data-provider="deepseek"]'));
    await type(dialog.querySelector('input[type="password"]'), "sk-2");
    await click(button(dialog, "Create profile"));
    expect(onSave).toHaveBeenCalledTimes(1);
    const result = (onSave.mock.calls[0] as unknown[])[0] as { kind: string; draft: Record<string, unknown> };
    expect(result.kind).toBe("create");
    expect(result.draft).toMatchObject({
      label: "DeepSeek",
      provider: "deepseek",
      auth_mode: "api_key",
      credentials: { api_key: "sk-2" },
      use_settings_proxy: false,
      provider_settings: { deepseek: { thinking: true, replay_reasoning_content: true } },
    });
    expect((result.draft.api_configs as Record<string, unknown>)["openai-chat"]).toMatchObject({
      enabled: true,
      endpoint_id: "openai-chat",
      base_url: "https://api.deepseek.example/v1",
    });
  });

  it("updates a stored profile with its connections unchanged", async () => {
    const onSave = vi.fn(async () => undefined);
    const stored = {
      id: "p1",
      label: "Mine",
      provider: "deepseek",
      auth_mode: "api_key",
      credentials: { api_key: "sk-old" },
      api_configs: { "openai-chat": { enabled: true, endpoint_id: "openai-chat", model: "deepseek-chat" } },
      connections: { claude: { selectedApiType: "anthropic" } },
    };
    const view = await mount(<ProfileEditor open catalog={catalog} profile={stored} onClose={() => undefined} onSave={onSave} />);
    cleanup = view.unmount;
    const dialog = inDialog("profile-editor");
    expect(dialog.textContent).toContain("Edit profile · Mine");
    expect(button(dialog, "Change provider")).toBeUndefined();
    await click(button(dialog, "Save changes"));
    const result = (onSave.mock.calls[0] as unknown[])[0] as { kind: string; id: string; draft: Record<string, unknown> };
    expect(result).toMatchObject({ kind: "update", id: "p1", draft: { label: "Mine", credentials: { api_key: "sk-old" }, connections: stored.connections } });
  });

  it("fails a connection test with an OAuth auth mode at once", async () => {
    const { runConnectionTest } = await import("./ProfileEditor");
    const { emptyForm, pickProvider } = await import("./editorModel");
    const call = vi.fn();
    const form = { ...pickProvider(emptyForm(), catalog[0]!), authMode: "oauth_via_cli", credentials: { api_key: "k" } };
    const result = await runConnectionTest(form, "openai-chat", "deepseek-chat", (key) => key, call);
    expect(result).toEqual({ state: "failed", message: "Connection test currently supports API key profiles." });
    expect(call).not.toHaveBeenCalled();
    const passed = await runConnectionTest({ ...form, authMode: "api_key" }, "openai-chat", "m2", (key) => key, async (draft) => {
      expect(Object.keys(draft.api_configs)).toEqual(["openai-chat"]);
      expect(draft.api_configs["openai-chat"]?.model).toBe("m2");
      return { testedEndpoints: [{ url: "https://api.deepseek.example/v1/chat/completions" }] };
    });
    expect(passed).toEqual({ state: "passed", message: "Test passed", url: "https://api.deepseek.example/v1/chat/completions" });
  });
});

describe("profile connections dialog", () => {
  const profile: ProfileSummary = {
    id: "work team",
    label: "Work",
    provider: "deepseek",
    providerLabel: "DeepSeek",
    apiTypes: ["openai-chat"],
    apiTypeModels: { "openai-chat": "deepseek-chat" },
  };

  it("turns the bridge on and saves the agent's preference with the default target and model", async () => {
    bridge.current = fakeCommands({ get_auth_token: () => ({ token: "t", bridge_token: "bridge-key" }) });
    const onSave = vi.fn(async () => undefined);
    const view = await mount(
      <ProfileConnectionsDialog open profile={profile} agentId="claude" connections={{}} onClose={() => undefined} onSave={onSave} onRecord={() => undefined} />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("profile-connections");
    expect(dialog.querySelector('[data-slot="connection-status"]')?.textContent).toBe("Unsupported");
    expect(button(dialog, "Record")).toBeUndefined();
    await click(dialog.querySelector('[role="switch"]'));
    expect(dialog.querySelector('[data-slot="connection-status"]')?.textContent).toBe("Via API bridge");
    const copyRows = [...dialog.querySelectorAll('[data-slot="copy-row"]')].map((row) => row.textContent);
    expect(copyRows[0]).toContain("/local-api/work%20team/claude-anthropic/openai-chat");
    expect(copyRows[0]).not.toContain("/v1");
    expect(copyRows[2]).toContain("bridge-key");
    expect(button(dialog, "Record")).toBeTruthy();
    await click(button(dialog, "Save"));
    expect(onSave).toHaveBeenCalledWith("claude", {
      selectedApiType: "anthropic",
      bridge: { anthropic: { enabled: true, targetApiType: "openai-chat", models: [{ upstreamModel: "deepseek-chat" }], headers: {} } },
    });
  });

  it("keeps the dialog open with the error when saving fails", async () => {
    bridge.current = fakeCommands({ get_auth_token: () => null });
    const view = await mount(
      <ProfileConnectionsDialog
        open
        profile={profile}
        agentId="codex"
        connections={{}}
        onClose={() => undefined}
        onSave={async () => {
          throw "unsupported connection target: 'codex'";
        }}
      />,
    );
    cleanup = view.unmount;
    const dialog = inDialog("profile-connections");
    await click(button(dialog, "Save"));
    expect(dialog.textContent).toContain("unsupported connection target: 'codex'");
  });
});

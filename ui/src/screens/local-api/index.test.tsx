import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buttonIn, click, mount, newHost, settle, unmount } from "../settings/test-dom";
import { LocalApiWorkbench } from "./index";

const api = vi.hoisted(() => ({ apiFetch: vi.fn(), getLocalAgentApiToken: vi.fn(), rotateLocalAgentApiToken: vi.fn() }));
const commands = vi.hoisted(() => ({
  listAgents: vi.fn(),
  profilesList: vi.fn(),
  launcherGetPreferences: vi.fn(),
  launcherSetLocalAgentApiEnabled: vi.fn(),
  launcherSetLocalAgentApiAgent: vi.fn(),
}));
vi.mock("../../lib/api", async (original) => ({ ...(await original<object>()), ...api }));
vi.mock("../../lib/commands", async (original) => ({ ...(await original<object>()), ...commands }));

let prefs: Record<string, unknown>;
let requests: { path: string; init?: RequestInit }[];
let host: HTMLDivElement;

beforeEach(() => {
  prefs = {
    enabledAgents: ["claude", "kiro"],
    selectedAgent: "claude",
    localAgentApiEnabled: true,
    localAgentApiAgents: ["claude"],
    workspace: "/work/proj",
  };
  requests = [];
  commands.listAgents.mockResolvedValue([
    { id: "claude", display_name: "Claude" },
    { id: "kiro", display_name: "Kiro" },
  ]);
  commands.profilesList.mockResolvedValue([]);
  commands.launcherGetPreferences.mockImplementation(async () => prefs);
  commands.launcherSetLocalAgentApiEnabled.mockResolvedValue(null);
  api.getLocalAgentApiToken.mockResolvedValue("qbk_local_key_0123456789");
  api.apiFetch.mockImplementation(async (path: string, init?: RequestInit) => {
    requests.push({ path, init });
    if (path.endsWith("/models")) return new Response(JSON.stringify({ data: [{ id: "sonnet" }] }), { status: 200 });
    return new Response(JSON.stringify({ error: { message: "invalid api key" } }), { status: 401 });
  });
  host = newHost();
});

afterEach(() => unmount(host));

async function show() {
  await mount(host, <LocalApiWorkbench refreshToken={0} />);
  await settle();
}

const button = (text: string) => buttonIn(host, text);

describe("the local API workbench", () => {
  it("lists only bridge-capable enabled agents and loads the route's models with its workspace", async () => {
    await show();
    expect([...host.querySelectorAll("[data-agent]")].map((el) => el.getAttribute("data-agent"))).toEqual(["claude"]);
    expect(requests.map((r) => r.path)).toEqual(["/local-agent/claude/direct/v1/models"]);
    expect(new Headers(requests[0]!.init?.headers).get("x-quillbay-cwd")).toBe("/work/proj");
    expect(host.textContent).toContain("sonnet");
    expect(host.textContent).not.toContain("qbk_local_key_0123456789");
  });

  it("makes no model request with the service off", async () => {
    prefs.localAgentApiEnabled = false;
    await show();
    expect(requests).toEqual([]);
    expect(host.textContent).toContain("Local API service disabled");
    expect(button("Send test").disabled).toBe(true);
  });

  it("sends the test message and shows a refused answer with its status and message", async () => {
    await show();
    await click(button("Send test"));
    const sent = requests.find((r) => r.init?.method === "POST")!;
    expect(sent.path).toBe("/local-agent/claude/direct/v1/responses");
    expect(JSON.parse(String(sent.init?.body))).toEqual({
      model: "sonnet",
      input: "Reply with exactly: QB_LOCAL_API_OK",
      stream: false,
    });
    const result = host.querySelector('[data-slot="local-api-result"]')!;
    expect(result.textContent).toContain("HTTP 401");
    expect(result.textContent).toContain("invalid api key");
  });

  it("restores the service switch and shows the failure when switching fails", async () => {
    commands.launcherSetLocalAgentApiEnabled.mockRejectedValue("preferences are locked");
    await show();
    await click(host.querySelector<HTMLElement>('[aria-label="Toggle local API service"]')!);
    expect(host.textContent).toContain("preferences are locked");
    expect(commands.launcherSetLocalAgentApiEnabled).toHaveBeenCalledWith(false);
  });
});

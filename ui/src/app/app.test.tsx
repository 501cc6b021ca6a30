import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The program's commands and the live lists are stood in for; everything else is real.
const invokeMock = vi.fn();
vi.mock("../lib/bridge", async (original) => ({
  ...(await original<typeof import("../lib/bridge")>()),
  invoke: (...args: unknown[]) => invokeMock(...args),
}));

type Live = { everLoaded: boolean; error: string | null; refresh: ReturnType<typeof vi.fn> };
const live: Record<"channels" | "tunnels" | "agents", Live> = {} as never;
vi.mock("../lib/live", () => ({
  useChannelsState: () => ({ ...live.channels, channels: [], loading: false, connected: false }),
  useTunnelsState: () => ({ ...live.tunnels, tunnels: [], loading: false, connected: false }),
  useAgentsRuntimeState: () => ({ ...live.agents, agents: [], loading: false, connected: false }),
}));

const { App } = await import("./App");
const { MainShell } = await import("./Shell");
const { I18nProvider } = await import("../lib/i18n");
const { SPLASH_ART, handOverStaticSplash } = await import("./splash");
const { PluginUpdatesNotice } = await import("./notices");

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function commands(table: Record<string, () => Promise<unknown>>) {
  invokeMock.mockImplementation((command: string) => (table[command] ?? (async () => null))());
}

const wrap = (node: preact.ComponentChildren) => <I18nProvider initial="en">{node}</I18nProvider>;

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  invokeMock.mockReset();
  for (const name of ["channels", "tunnels", "agents"] as const) {
    live[name] = { everLoaded: false, error: null, refresh: vi.fn(async () => {}) };
  }
  live.channels.everLoaded = true;
  history.replaceState(null, "", "/qb/");
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const tab = (name: string) => screen.getByRole("tab", { name: new RegExp(name) });
const activeTab = () => document.querySelector('[data-slot="content"]')?.getAttribute("data-tab");

describe("main shell", () => {
  it("keeps the Launch tab disabled until the launcher preferences settle; other tabs switch at once", async () => {
    const preferences = deferred();
    commands({ launcher_get_preferences: () => preferences.promise });
    render(wrap(<MainShell />));
    await settle();
    expect(tab("Launch").hasAttribute("disabled")).toBe(true);
    expect(screen.getByLabelText("Loading launch settings")).not.toBeNull();
    fireEvent.click(tab("Remote"));
    expect(activeTab()).toBe("remote");
    fireEvent.click(tab("Launch"));
    expect(activeTab()).toBe("remote");
    await act(async () => preferences.reject("launcher unavailable"));
    await settle();
    expect(tab("Launch").hasAttribute("disabled")).toBe(false);
    fireEvent.click(tab("Launch"));
    expect(activeTab()).toBe("launch");
  });

  it.each<[string, Array<string | null>, string | null]>([
    ["channels first", ["channels down", "tunnels down", "agents down"], "channels down"],
    ["then tunnels", [null, "tunnels down", "agents down"], "tunnels down"],
    ["then agents", [null, null, "agents down"], "agents down"],
    ["no strip without errors", [null, null, null], null],
  ])("shows one live error in the strip: %s", async (_name, errors, shown) => {
    commands({});
    live.channels.error = errors[0] ?? null;
    live.tunnels.error = errors[1] ?? null;
    live.agents.error = errors[2] ?? null;
    render(wrap(<MainShell />));
    await settle();
    const strip = document.querySelector('[data-slot="error-strip"]');
    expect(strip?.textContent ?? null).toBe(shown);
  });

  it("waits for the server behind the splash, retries 2 s after errors, and gives up after 30 s", async () => {
    commands({});
    live.channels.everLoaded = false;
    live.tunnels.error = "fetch failed";
    const { rerender } = render(wrap(<MainShell />));
    await settle();
    expect(document.querySelector('[data-slot="splash-overlay"]')).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(live.channels.refresh).toHaveBeenCalledTimes(1);
    expect(live.agents.refresh).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(28000);
    });
    expect(screen.getByText("Server failed to start")).not.toBeNull();
    // Retry refreshes at once; the 30 s count from mounting still stands.
    live.tunnels.error = null;
    const refreshesBefore = live.channels.refresh.mock.calls.length;
    fireEvent.click(screen.getByRole("button", { name: /Retry/ }));
    expect(live.channels.refresh.mock.calls.length).toBeGreaterThan(refreshesBefore);
    await settle();
    expect(screen.getByText("Server failed to start")).not.toBeNull();
    // A first load behind the failure view brings up the shell without Retry.
    live.channels.everLoaded = true;
    rerender(wrap(<MainShell />));
    await settle();
    expect(document.querySelector('[data-slot="main-shell"]')).not.toBeNull();
    // Once shown, later failures only fill the strip.
    live.channels.everLoaded = false;
    live.channels.error = "HTTP 503";
    rerender(wrap(<MainShell />));
    await settle();
    expect(document.querySelector('[data-slot="main-shell"]')).not.toBeNull();
    expect(document.querySelector('[data-slot="error-strip"]')?.textContent).toBe("HTTP 503");
  });

  it("pushes the locale to the program once when it opens, and again on a change", async () => {
    commands({});
    render(wrap(<MainShell />));
    await settle();
    const pushes = () => invokeMock.mock.calls.filter(([command]) => command === "set_ui_locale");
    expect(pushes()).toEqual([["set_ui_locale", { locale: "en" }]]);
    fireEvent.click(screen.getByRole("button", { name: "Language" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "简体中文" }));
    await settle();
    expect(pushes().at(-1)).toEqual(["set_ui_locale", { locale: "zh-CN" }]);
    expect(screen.getByRole("tab", { name: /远程/ })).not.toBeNull();
  });
});

describe("root view", () => {
  it.each<[string, boolean, string]>([
    ["/qb/", true, "main-shell"],
    ["/qb/", false, "main-shell"],
    ["/qb/onboarding", true, "onboarding"],
    ["/qb/onboarding/", true, "main-shell"],
    ["/qb/settings", true, "main-shell"],
  ])("%s with the launch-entry check %s shows %s", async (path, succeeds, view) => {
    history.replaceState(null, "", path);
    const check = deferred();
    commands({ check_selected_launch_entry: () => check.promise });
    render(wrap(<App />));
    await settle();
    expect(document.querySelector('[data-slot="splash-overlay"]')).not.toBeNull();
    await act(async () => (succeeds ? check.resolve(null) : check.reject("no entry")));
    await act(async () => vi.dynamicImportSettled());
    await settle();
    if (view === "onboarding") expect(document.querySelector('[data-screen="onboarding"]')).not.toBeNull();
    else expect(document.querySelector('[data-slot="main-shell"]')).not.toBeNull();
  });
});

describe("plugin updates notice", () => {
  it.each<[string, unknown, string | null, string | null]>([
    ["none outdated: hidden", [{ name: "a", status: "ok" }], null, null],
    ["one", [{ name: "a", status: "outdated", latestVersion: "1.2.0" }], "Plugin update", "Plugin updates available: a 1.2.0"],
    [
      "three",
      [
        { name: "a", status: "outdated", latestVersion: "1.2.0" },
        { name: "b", status: "outdated" },
        { name: "x", status: "ok", latestVersion: "9" },
        { name: "c", status: "outdated", latestVersion: "2.0.0" },
      ],
      "Plugin updates 3",
      "Plugin updates available: a 1.2.0, b, c 2.0.0",
    ],
    ["a failed check: hidden", new Error("offline"), null, null],
  ])("%s", async (_name, answer, label, title) => {
    commands({
      refresh_managed_plugins: async () => {
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    const onOpen = vi.fn();
    render(wrap(<PluginUpdatesNotice onOpenPlugins={onOpen} />));
    await settle();
    const button = document.querySelector('[data-testid="plugin-updates-notice"]');
    expect(button?.textContent ?? null).toBe(label);
    expect(button?.getAttribute("title") ?? null).toBe(title);
    if (button) {
      fireEvent.click(button);
      expect(onOpen).toHaveBeenCalledTimes(1);
    }
  });
});

describe("splash", () => {
  it("the page's static splash shows the same block letters as the overlay", () => {
    const page = readFileSync(join(process.cwd(), "index.html"), "utf8");
    const art = /<pre[^>]*>([\s\S]*?)<\/pre>/.exec(page)?.[1];
    expect(art).toBe(SPLASH_ART);
    expect(SPLASH_ART.split("\n")).toHaveLength(6);
    expect(SPLASH_ART).toMatch(/^[ █═║╔╗╚╝\n]+$/u);
    // No inline style or script in the page (the content policy forbids them).
    expect(page).not.toMatch(/<style|style=|<script>/);
  });

  it.each<[number, number]>([
    [200, 800],
    [1500, 0],
  ])("fades the static splash no earlier than 1 s after navigation start (now %i ms)", async (now, wait) => {
    document.body.innerHTML = '<div id="splash"></div>';
    handOverStaticSplash(now);
    const splash = document.getElementById("splash")!;
    if (wait > 0) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(splash.classList.contains("hidden")).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
    } else {
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(splash.classList.contains("hidden")).toBe(true);
    await vi.advanceTimersByTimeAsync(399);
    expect(splash.isConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(splash.isConnected).toBe(false);
  });
});

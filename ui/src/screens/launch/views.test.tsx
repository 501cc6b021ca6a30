import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { popupPosition } from "./LaunchBuilderPrimitives";
import { AgentHeader, AgentRail, type HeaderProps, ProfileGrid } from "./views";
import type { Agent, LauncherPreferences, ProfileSummary, Session } from "./types";
import { click, flush, mount } from "./testing";

describe("popup position", () => {
  it.each([
    ["left-aligned under the trigger", { left: 100, bottom: 40 }, undefined, 300, 1200, { left: 100, top: 48, width: 300 }],
    ["moved left near the right edge", { left: 1000, bottom: 40 }, 420, 420, 1200, { left: 772, top: 48, width: 420 }],
    ["kept 8 px from the left edge", { left: 2, bottom: 0 }, undefined, 300, 1200, { left: 8, top: 8, width: 300 }],
    ["shrunk on a narrow window", { left: 50, bottom: 10 }, undefined, 680, 500, { left: 8, top: 18, width: 484 }],
  ])("%s", (_name, trigger, measured, nominal, windowWidth, expected) => {
    expect(popupPosition(trigger, measured, nominal, windowWidth)).toEqual(expected);
  });
});

const codex: Agent = { id: "codex", display_name: "Codex" };
const kiro: Agent = { id: "kiro", display_name: "Kiro" };

describe("agent rail", () => {
  it("marks each tile with its kind of agent in neutral colours, never as if it were installed", async () => {
    const desktop: Agent = { id: "claude-desktop", display_name: "Claude Desktop", direct_only: true };
    const noop = () => undefined;
    const view = await mount(<AgentRail agents={[codex, desktop]} addable={[]} selectedId="codex" onChoose={noop} onAdd={noop} />);
    const marks = [...view.root.querySelectorAll('[data-slot="agent-tile"] [data-slot="agent-kind"]')];
    expect(marks.map((mark) => mark.getAttribute("data-kind"))).toEqual(["cli", "desktop"]);
    for (const mark of marks) expect(mark.getAttribute("class")).not.toMatch(/emerald|green/);
    view.unmount();
  });
});
const sessions: Session[] = [
  { sessionId: "a", shortId: "a1", title: "Latest", updatedAt: 0 },
  { sessionId: "b", shortId: "b1", title: "Old", updatedAt: 0, archived: true },
];

function headerProps(extra: Partial<HeaderProps> = {}): HeaderProps {
  const noop = () => undefined;
  return {
    agent: codex,
    profiles: [],
    preferences: {},
    selection: { kind: "direct" },
    entries: null,
    resolution: null,
    resolving: false,
    terminals: [
      { id: "xterm", label: "XTerm", installed: true },
      { id: "kitty", label: "Kitty", installed: false },
    ],
    terminal: { id: "xterm", label: "XTerm", installed: true },
    workspaces: [
      { path: "/u1", label: "u1", kind: "workspace" },
      { path: "/d", label: "home", kind: "workspace", isDefault: true },
      { path: "/u2", label: "u2", kind: "workspace" },
    ],
    workspace: { path: "/d", label: "home", isDefault: true },
    workspacesLoading: false,
    sessionCounts: { "/u1": 2 },
    sessions,
    sessionsLoading: false,
    session: undefined,
    showArchived: true,
    busy: false,
    launchReason: undefined,
    onLaunch: noop,
    onOpenSettings: noop,
    onOpenPath: noop,
    onChooseTerminal: noop,
    onChooseWorkspace: noop,
    onNewWorkspace: noop,
    onRemoveWorkspace: noop,
    onReorderWorkspaces: noop,
    onChooseSession: noop,
    onToggleArchived: noop,
    ...extra,
  };
}

const popups = (root: ParentNode) => [...root.querySelectorAll('[data-slot="selector-popup"]')].map((p) => p.getAttribute("data-selector"));

describe("agent header selectors", () => {
  let cleanup: (() => void) | undefined;
  afterEach(() => cleanup?.());

  it("keeps one popup open at a time and closes it on Escape or a press outside", async () => {
    const view = await mount(<AgentHeader {...headerProps()} />);
    cleanup = view.unmount;
    const trigger = (name: string) => view.root.querySelector(`[data-slot="selector-button"][data-selector="${name}"]`);
    await click(trigger("terminal"));
    expect(popups(view.root)).toEqual(["terminal"]);
    await click(trigger("workspace"));
    expect(popups(view.root)).toEqual(["workspace"]);
    await click(trigger("workspace"));
    expect(popups(view.root)).toEqual([]);
    await click(trigger("session"));
    await act(async () => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect(popups(view.root)).toEqual([]);
    await click(trigger("terminal"));
    await act(async () => {
      document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(popups(view.root)).toEqual([]);
  });

  it("disables a terminal that is not installed", async () => {
    const onChooseTerminal = vi.fn();
    const view = await mount(<AgentHeader {...headerProps({ onChooseTerminal })} />);
    cleanup = view.unmount;
    await click(view.root.querySelector('[data-selector="terminal"]'));
    const options = [...view.root.querySelectorAll<HTMLButtonElement>('[data-slot="terminal-option"]')];
    expect(options.map((o) => [o.textContent, o.disabled])).toEqual([
      ["XTerm", false],
      ["Kitty (not installed)", true],
    ]);
  });

  it("lists the default workspace first, fixed, without removal", async () => {
    const view = await mount(<AgentHeader {...headerProps()} />);
    cleanup = view.unmount;
    await click(view.root.querySelector('[data-selector="workspace"]'));
    const rows = [...view.root.querySelectorAll('[data-slot="workspace-option"]')];
    expect(rows.map((row) => row.querySelector(".font-medium")?.textContent)).toEqual(["homeDefault", "u1", "u2"]);
    const handles = rows.map((row) => row.querySelector<HTMLButtonElement>('[data-slot="drag-handle"]'));
    expect(handles.map((h) => h?.disabled)).toEqual([true, false, false]);
    expect(handles[0]?.title).toBe("Default workspace is fixed");
    expect(rows[0]?.querySelector('[data-slot="disabled-actions"]')?.getAttribute("title")).toBe("Default workspace cannot be edited or deleted");
    expect(rows[1]?.textContent).toContain("2");
    const items = [...view.root.querySelectorAll('[data-slot="sortable-item"]')];
    expect(items.map((item) => item.getAttribute("draggable"))).toEqual(["false", "true", "true"]);
  });

  it.each([
    [codex, true, "Latest"],
    [kiro, false, "Kiro does not support selecting a session to resume"],
  ])("session popup of %s", async (agent, hasSwitch, text) => {
    const view = await mount(<AgentHeader {...headerProps({ agent })} />);
    cleanup = view.unmount;
    const trigger = view.root.querySelector<HTMLButtonElement>('[data-selector="session"]')!;
    if (!hasSwitch) {
      expect(trigger.disabled).toBe(true);
      expect(trigger.textContent).toContain("Session resume unavailable");
      return;
    }
    await click(trigger);
    const popup = view.root.querySelector('[data-selector="session"][data-slot="selector-popup"]')!;
    expect(Boolean(popup.querySelector('[role="switch"]'))).toBe(hasSwitch);
    expect(popup.textContent).toContain(text);
    const first = popup.querySelector('[data-slot="session-option"]')!;
    expect(first.textContent).toContain("Last session");
    expect(popup.querySelectorAll('[data-slot="session-option"]')[1]?.textContent).toContain("Archived");
  });
});

describe("profile grid", () => {
  const prefs: LauncherPreferences = { profileConnections: {} };
  const profiles: ProfileSummary[] = [
    { id: "a", label: "A", provider: "p", apiTypes: ["openai-responses"] },
    { id: "b", label: "B", provider: "p", apiTypes: ["openai-responses"] },
  ];

  it("hands no reorder when a card is dropped on itself, and one when dropped elsewhere", async () => {
    const onReorder = vi.fn();
    const noop = () => undefined;
    const view = await mount(
      <ProfileGrid
        agent={codex}
        profiles={profiles}
        preferences={prefs}
        selection={{ kind: "direct" }}
        busy={false}
        onDirect={noop}
        onChoose={noop}
        onClientApi={noop}
        onNew={noop}
        onEdit={noop}
        onDuplicate={noop}
        onDelete={noop}
        onConnections={noop}
        onReorder={onReorder}
      />,
    );
    const items = [...view.root.querySelectorAll('[data-slot="sortable-item"]')];
    const drag = async (from: Element, to: Element) => {
      await act(async () => {
        from.querySelector('[data-slot="drag-handle"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
        from.dispatchEvent(new Event("dragstart", { bubbles: true }));
        to.dispatchEvent(new Event("dragover", { bubbles: true, cancelable: true }));
        to.dispatchEvent(new Event("drop", { bubbles: true, cancelable: true }));
        from.dispatchEvent(new Event("dragend", { bubbles: true }));
      });
      await flush();
    };
    await drag(items[0]!, items[0]!);
    expect(onReorder).not.toHaveBeenCalled();
    await drag(items[0]!, items[1]!);
    expect(onReorder).toHaveBeenCalledWith("a", "b");
    const fixed = [...view.root.querySelectorAll('[data-card="new"] [data-slot="drag-handle"], [data-card="direct"] [data-slot="drag-handle"]')];
    expect(fixed.map((h) => [(h as HTMLButtonElement).disabled, h.getAttribute("title")])).toEqual([
      [true, "This item cannot be reordered"],
      [true, "Direct profile is fixed"],
    ]);
    view.unmount();
  });
});

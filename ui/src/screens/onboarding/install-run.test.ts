import { describe, expect, it } from "vitest";
import { InstallRunController, initialRunState, type InstallRunState, type StartkitChoices } from "./install-run";
import { applySkips, effectiveSkipSet, primaryAction, shownReports, skipRemainingIds } from "./install-list";
import { progressMerge, progressLabel, statusText, type StartkitItemReport } from "./reports";

const t = (key: string, vars?: Record<string, string | number>) =>
  key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(vars?.[name] ?? ""));

function report(id: string, status: string, extra: Partial<StartkitItemReport> = {}): StartkitItemReport {
  return { id, label: id, group: "computer", category: "essentials", status, actions: [], secret: false, ...extra };
}

const choices: StartkitChoices = {
  agents: ["codex"],
  tunnel: "none",
  channels: ["telegram"],
  source: "global",
  toolchainMode: "system",
  portableToolchain: false,
  shellPath: false,
};

class FakeBridge {
  handlers = new Map<string, Set<(payload: unknown) => void>>();
  calls: Array<[string, unknown]> = [];
  answers = new Map<string, () => Promise<unknown>>();

  invoke = (command: string, args?: Record<string, unknown>) => {
    this.calls.push([command, args]);
    const answer = this.answers.get(command);
    return answer ? answer() : Promise.resolve(null);
  };

  listen = (event: string, handler: (payload: unknown) => void) => {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listening(event: string) {
    return this.handlers.get(event)?.size ?? 0;
  }
}

function controller(bridge: FakeBridge) {
  return new InstallRunController({
    invoke: bridge.invoke,
    listen: bridge.listen,
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    newRunId: () => "run-1",
    navigate: () => undefined,
  });
}

const never = () => new Promise<unknown>(() => undefined);

describe("progress events folded into item states", () => {
  const base = [
    report("essentials.node", "missing", { actions: ["install"] }),
    report("channels.plugins.telegram", "running", { group: "messaging", category: "channels", actions: [] }),
  ];
  const cases: Array<[string, Record<string, unknown>, Partial<StartkitItemReport> & { id: string }]> = [
    [
      "ok drops the install action",
      { id: "essentials.node", status: "ok", message: "Node 22" },
      { id: "essentials.node", status: "ok", message: "Node 22", actions: [] },
    ],
    [
      "a plugin error offers install again",
      { id: "channels.plugins.telegram", status: "error", message: "npm install failed" },
      { id: "channels.plugins.telegram", status: "error", actions: ["install"] },
    ],
    [
      "other statuses keep the actions",
      { id: "essentials.node", status: "running", message: "Downloading node" },
      { id: "essentials.node", status: "running", actions: ["install"] },
    ],
    [
      "a full report replaces the row",
      { id: "essentials.node", status: "running", report: report("essentials.node", "ok", { version: "22.1.0" }) },
      { id: "essentials.node", status: "ok", version: "22.1.0" },
    ],
    [
      "an unknown plugin id is appended under messaging, installable on error",
      { id: "channels.plugins.slack", label: "Slack", status: "error", message: "x" },
      { id: "channels.plugins.slack", group: "messaging", category: "channels", label: "Slack", actions: ["install"] },
    ],
    [
      "an unknown tunnel id is appended under remote",
      { id: "tunnels.ngrok.sdk", label: "Ngrok", status: "running" },
      { id: "tunnels.ngrok.sdk", group: "remote", category: "tunnels", actions: [] },
    ],
    [
      "an unknown other id is appended under startkit",
      { id: "startkit", label: "Startkit", status: "error", message: "boom" },
      { id: "startkit", group: "startkit", category: "startkit", actions: [] },
    ],
  ];
  it.each(cases)("%s", (_name, payload, expected) => {
    const merged = progressMerge(base, payload as never);
    expect(merged.find((r) => r.id === expected.id)).toMatchObject(expected);
    expect(merged.filter((r) => r.id === expected.id)).toHaveLength(1);
  });
});

describe("install run", () => {
  it("ends once every plan item is final although no completion event arrives", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("startkit_plan", async () => ({ items: [], itemIds: ["essentials.node", "agents.codex.cli"] }));
    bridge.answers.set("startkit_scan", async () => ({
      plan: { items: [], itemIds: ["essentials.node", "agents.codex.cli"] },
      reports: [report("essentials.node", "missing"), report("agents.codex.cli", "ok", { group: "agents" })],
    }));
    await run.scan({}, choices);
    bridge.answers.set("start_startkit_install", never);
    void run.start([], choices, []);
    expect(run.state.reports.map((r) => [r.status, r.message])).toEqual([
      ["running", "Queued for install"],
      ["ok", undefined],
    ]);
    bridge.emit("startkit-progress", { runId: "other", id: "essentials.node", status: "ok" });
    expect(run.state.running).toBe(true);
    bridge.emit("startkit-progress", { runId: "run-1", id: "essentials.node", status: "ok", message: "done" });
    expect(run.state).toMatchObject({ running: false, complete: true, finalStatus: "complete", runId: null });
  });

  it("derives needs_input and error outcomes from the final rows", async () => {
    for (const [last, outcome] of [
      ["needs_config", "needs_input"],
      ["blocked", "error"],
    ]) {
      const bridge = new FakeBridge();
      const run = controller(bridge);
      bridge.answers.set("startkit_scan", async () => ({
        plan: { items: [], itemIds: ["a", "b"] },
        reports: [report("a", "ok"), report("b", "missing")],
      }));
      bridge.answers.set("startkit_plan", async () => ({ items: [] }));
      await run.scan({}, choices);
      bridge.answers.set("start_startkit_install", never);
      void run.start([], choices, []);
      bridge.emit("startkit-progress", { runId: "run-1", id: "b", status: last });
      expect(run.state.finalStatus).toBe(outcome);
    }
  });

  it("after cancel the run's own cancelled completion skips only queued rows", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("start_startkit_install", never);
    void run.start([], choices, [
      report("essentials.git", "missing"),
      report("essentials.node", "outdated"),
      report("agents.codex.cli", "missing"),
    ]);
    bridge.emit("startkit-progress", { runId: "run-1", id: "essentials.git", status: "ok", message: "Installed" });
    bridge.emit("startkit-progress", { runId: "run-1", id: "agents.codex.cli", status: "running", message: "npm install" });
    await run.cancel();
    expect(run.state).toMatchObject({ running: false, complete: true, finalStatus: "cancelled" });
    expect(bridge.calls.map((c) => c[0])).toContain("cancel_startkit_install");
    bridge.emit("startkit-complete", { runId: "run-1", status: "cancelled" });
    expect(run.state.reports.map((r) => [r.id, r.status, r.message])).toEqual([
      ["essentials.git", "ok", "Installed"],
      ["essentials.node", "skipped", "Cancelled"],
      ["agents.codex.cli", "running", "npm install"],
    ]);
  });

  it("a completion that leaves queued rows marks them unreported", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("start_startkit_install", never);
    void run.start([], choices, [report("essentials.git", "missing")]);
    bridge.emit("startkit-complete", { runId: "run-2", status: "complete" });
    expect(run.state.running).toBe(true);
    bridge.emit("startkit-complete", { runId: "run-1", status: "complete" });
    expect(run.state.reports[0]).toMatchObject({ status: "error", message: "Install result was not reported" });
    expect(run.state.finalStatus).toBe("complete");
  });

  it("a failed start ends the run with error texts and sends what the run needs", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("start_startkit_install", async () => {
      throw new Error("disk full");
    });
    const result = await run.start([{ op: "add", path: "/onboarded", value: false }], choices, [
      report("essentials.git", "missing"),
      report("essentials.node", "running", { message: "Downloading" }),
      report("agents.codex.cli", "missing"),
    ], ["agents.codex.cli"]);
    expect(result).toBeUndefined();
    expect(bridge.calls).toEqual([
      [
        "start_startkit_install",
        {
          settingsPatch: [{ op: "add", path: "/onboarded", value: false }],
          choices,
          runId: "run-1",
          skippedItemIds: ["agents.codex.cli"],
        },
      ],
    ]);
    expect(run.state).toMatchObject({ error: "disk full", finalStatus: "error", complete: true, running: false });
    expect(run.state.reports.map((r) => [r.status, r.message])).toEqual([
      ["error", "Install did not finish"],
      ["error", "Install did not finish"],
      ["skipped", "Skipped for now"],
    ]);
    expect(bridge.listening("startkit-progress")).toBe(1);
  });

  it("a failed scan reports the error and ends its running rows; scan progress has no run id", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("startkit_plan", async () => ({
      items: [{ id: "essentials.git", label: "Git", group: "computer", category: "essentials" }],
    }));
    let fail: (e: Error) => void = () => undefined;
    bridge.answers.set("startkit_scan", () => new Promise((_ok, no) => (fail = no)));
    const scanning = run.scan({}, choices);
    await Promise.resolve();
    await Promise.resolve();
    expect(run.state.reports).toEqual([expect.objectContaining({ id: "essentials.git", status: "pending" })]);
    bridge.emit("startkit-progress", { runId: "run-9", id: "essentials.git", status: "ok" });
    bridge.emit("startkit-progress", { id: "essentials.git", status: "running", message: "Checking git" });
    expect(run.state.reports[0].status).toBe("running");
    fail(new Error("scan broke"));
    await scanning;
    expect(run.state).toMatchObject({ scanning: false, error: "scan broke" });
    expect(run.state.reports[0]).toMatchObject({ status: "error", message: "Environment check did not finish" });
    expect(bridge.listening("startkit-progress")).toBe(0);
  });

  it("reset is ignored while running and clears everything otherwise", async () => {
    const bridge = new FakeBridge();
    const run = controller(bridge);
    bridge.answers.set("start_startkit_install", never);
    void run.start([], choices, [report("essentials.git", "missing")]);
    run.reset();
    expect(run.state.running).toBe(true);
    bridge.emit("startkit-complete", { runId: "run-1", status: "error" });
    run.reset();
    expect(run.state).toEqual(initialRunState);
    expect(bridge.listening("startkit-complete")).toBe(0);
  });

  it("finish drops listeners, finishes onboarding, then goes to the main shell", async () => {
    const bridge = new FakeBridge();
    const seen: string[] = [];
    const run = new InstallRunController({
      invoke: async (c) => {
        seen.push(c);
      },
      listen: bridge.listen,
      errorText: String,
      navigate: (p) => seen.push(`navigate ${p}`),
    });
    bridge.answers.set("start_startkit_install", never);
    await run.finish();
    expect(seen).toEqual(["finish_onboarding", "navigate /"]);
  });
});

describe("install step actions", () => {
  const idle: InstallRunState = initialRunState;
  const cases: Array<[string, StartkitItemReport[], Partial<InstallRunState>, string, boolean]> = [
    ["all ok before any install continues at once", [report("a", "ok"), report("b", "ok")], {}, "Continue", false],
    ["an active run installs", [report("a", "missing")], { running: true }, "Installing...", true],
    ["a running row is checking", [report("a", "running")], {}, "Checking...", true],
    ["only pending rows wait for a check", [report("a", "pending")], {}, "Check again", true],
    ["an installable row offers install", [report("a", "missing", { actions: ["install"] })], {}, "Install selected", false],
    [
      "a failure with installable rows retries",
      [report("a", "error"), report("b", "missing", { actions: ["install"] })],
      {},
      "Retry failed",
      false,
    ],
    ["a blocked row alone checks again", [report("a", "blocked"), report("b", "ok")], {}, "Check again", false],
    [
      "a completed run continues despite open rows",
      [report("a", "missing", { actions: ["install"] })],
      { complete: true, finalStatus: "needs_input" },
      "Continue",
      false,
    ],
    ["needs_config alone continues", [report("a", "needs_config", { actions: ["install"] })], {}, "Continue", false],
  ];
  it.each(cases)("%s", (_name, list, run, label, disabled) => {
    expect(primaryAction(list, { ...idle, ...run })).toMatchObject({ label, disabled });
  });

  it("a failed environment check ends the placeholder rows it was to replace", () => {
    const candidates = [report("agents.codex.cli", "running", { message: "Checking local version" }), report("a", "ok")];
    const failed = { ...idle, error: "startkit_plan failed", reports: [] };
    const shown = shownReports(candidates, failed);
    expect(shown.map((r) => [r.status, r.message])).toEqual([
      ["error", "Environment check did not finish"],
      ["ok", undefined],
    ]);
    expect(primaryAction(shown, failed)).toMatchObject({ label: "Check again", disabled: false });
    expect(shownReports(candidates, { ...failed, scanning: true })[0].status).toBe("running");
    expect(shownReports(candidates, idle)[0].status).toBe("running");
  });

  it("skipping essentials.node skips every selected channel plugin", () => {
    const list = [
      report("essentials.node", "missing"),
      report("channels.plugins.telegram", "missing"),
      report("channels.plugins.slack", "ok"),
      report("channels.plugins", "missing"),
      report("agents.codex.cli", "missing"),
    ];
    const skips = effectiveSkipSet(new Set(["essentials.node"]), ["telegram", "slack"], list);
    expect(applySkips(list, skips).map((r) => [r.id, r.status])).toEqual([
      ["essentials.node", "skipped"],
      ["channels.plugins.telegram", "skipped"],
      ["channels.plugins.slack", "ok"],
      ["channels.plugins", "skipped"],
      ["agents.codex.cli", "missing"],
    ]);
  });

  it("the aggregate plugin row is skipped once each selected plugin is marked or ok", () => {
    const list = [report("channels.plugins.a", "ok"), report("channels.plugins.b", "missing")];
    expect(effectiveSkipSet(new Set(), ["a", "b"], list).has("channels.plugins")).toBe(false);
    expect(effectiveSkipSet(new Set(["channels.plugins.b"]), ["a", "b"], list).has("channels.plugins")).toBe(true);
    expect(effectiveSkipSet(new Set(), [], list).has("channels.plugins")).toBe(false);
  });

  it("skip remaining leaves config rows and the aggregate plugin row alone", () => {
    const list = [
      report("essentials.git", "missing"),
      report("tunnels.ngrok.token", "pending", { category: "config" }),
      report("channels.plugins", "missing"),
      report("channels.plugins.a", "error"),
      report("agents.codex.cli", "ok"),
    ];
    expect(skipRemainingIds(list)).toEqual(["essentials.git", "channels.plugins.a"]);
  });
});

describe("status words", () => {
  it.each([
    [[report("a", "ok"), report("b", "running", { message: "Checking git" })], "Checking 2/2"],
    [[report("a", "ok"), report("b", "running", { message: "npm install" }), report("c", "missing")], "Installing 2/3"],
    [[report("a", "skipped"), report("b", "needs_config")], "Working"],
    [[report("a", "skipped"), report("b", "running", { message: "Downloading node" })], "Installing 1/1"],
  ])("progress label %#", (rows, label) => {
    expect(progressLabel(rows, t)).toBe(label);
  });

  it.each([
    [report("a", "ok", { version: "1.2" }), "Installed 1.2"],
    [report("a", "missing", { latestVersion: "2.0" }), "Available 2.0"],
    [report("a", "missing"), "Not installed"],
    [report("a", "outdated"), "Outdated"],
    [report("a", "error"), "Install failed"],
    [report("a", "blocked", { message: "Sign in first" }), "Sign in first"],
    [report("a", "pending"), "Checking"],
    [report("a", "weird_new_state"), "weird new_state"],
  ])("status text %#", (r, text) => {
    expect(statusText(r, t)).toBe(text);
  });
});

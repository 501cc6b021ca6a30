// Drives one startkit check or install run: calls the startkit commands,
// folds their progress events into the item reports and decides when the run
// has ended, even when its completion event is lost.

import {
  derivedOutcome,
  isInstallable,
  planMerge,
  progressMerge,
  settleQueued,
  type ProgressPayload,
  type StartkitItemReport,
  type StartkitPlan,
} from "./reports";
import { replaceAppPath } from "../../lib/navigation";
import type { SettingsPatch } from "../../lib/settings-patch";

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export type Listen = (event: string, handler: (payload: unknown) => void) => Unlisten | Promise<Unlisten>;

export interface StartkitChoices {
  agents: string[];
  tunnel: string;
  channels: string[];
  source: string;
  toolchainMode: string;
  portableToolchain: boolean;
  shellPath: boolean;
}

export interface InstallRunState {
  plan: StartkitPlan | null;
  reports: StartkitItemReport[];
  scanning: boolean;
  running: boolean;
  complete: boolean;
  finalStatus: string | null;
  error: string | null;
  runId: string | null;
}

export const initialRunState: InstallRunState = {
  plan: null,
  reports: [],
  scanning: false,
  running: false,
  complete: false,
  finalStatus: null,
  error: null,
  runId: null,
};

export interface InstallRunDeps {
  invoke: Invoke;
  listen: Listen;
  errorText: (error: unknown) => string;
  newRunId?: () => string;
  navigate?: (path: string) => void;
}

export function makeRunId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `startkit-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export class InstallRunController {
  private current: InstallRunState = initialRunState;
  private readonly watchers = new Set<() => void>();
  private subscriptions: Array<Unlisten | Promise<Unlisten>> = [];

  constructor(private readonly deps: InstallRunDeps) {}

  get state(): InstallRunState {
    return this.current;
  }

  report(id: string): StartkitItemReport | undefined {
    return this.current.reports.find((r) => r.id === id);
  }

  watch(fn: () => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  private set(next: Partial<InstallRunState>): void {
    this.current = { ...this.current, ...next };
    this.checkDerivedOutcome();
    for (const fn of this.watchers) fn();
  }

  private checkDerivedOutcome(): void {
    const s = this.current;
    if (!s.running || s.complete || s.runId === null) return;
    const outcome = derivedOutcome(s.plan, s.reports);
    if (outcome === null) return;
    this.current = { ...s, runId: null, finalStatus: outcome, complete: true, running: false };
  }

  removeListeners(): void {
    const subs = this.subscriptions;
    this.subscriptions = [];
    for (const sub of subs) {
      if (typeof sub === "function") sub();
      else void sub.then((off) => off()).catch(() => undefined);
    }
  }

  private subscribe(event: string, handler: (payload: ProgressPayload) => void): void {
    this.subscriptions.push(this.deps.listen(event, (p) => handler(p as ProgressPayload)));
  }

  async scan(settings: unknown, choices: StartkitChoices): Promise<void> {
    this.set({ scanning: true, error: null, complete: false, finalStatus: null });
    this.removeListeners();
    this.subscribe("startkit-progress", (payload) => {
      if (payload && !payload.runId) this.set({ reports: progressMerge(this.current.reports, payload) });
    });
    try {
      const plan = (await this.deps.invoke("startkit_plan", { choices })) as StartkitPlan;
      this.set({ plan, reports: planMerge(plan, this.current.reports) });
      const result = (await this.deps.invoke("startkit_scan", { settings, choices })) as {
        plan: StartkitPlan;
        reports: StartkitItemReport[];
      };
      this.set({ plan: result.plan, reports: result.reports });
    } catch (error) {
      this.set({
        error: this.deps.errorText(error),
        reports: this.current.reports.map((r) =>
          r.status === "running" ? { ...r, status: "error", message: "Environment check did not finish" } : r,
        ),
      });
    } finally {
      this.removeListeners();
      this.set({ scanning: false });
    }
  }

  async start(
    settingsPatch: SettingsPatch,
    choices: StartkitChoices,
    reports: StartkitItemReport[],
    skippedItemIds: string[] = [],
  ): Promise<unknown> {
    const runId = (this.deps.newRunId ?? makeRunId)();
    const skipped = new Set(skippedItemIds);
    const working = (reports.length > 0 ? reports : this.current.reports).map((r): StartkitItemReport => {
      if (skipped.has(r.id)) return { ...r, status: "skipped", message: "Skipped for now", actions: [] };
      if (isInstallable(r)) {
        return {
          ...r,
          status: "running",
          message: r.status === "outdated" ? "Queued for update" : "Queued for install",
        };
      }
      return r;
    });
    this.removeListeners();
    this.set({ runId, running: true, complete: false, finalStatus: null, error: null, reports: working });
    this.subscribe("startkit-progress", (payload) => {
      if (payload && payload.runId === runId) this.set({ reports: progressMerge(this.current.reports, payload) });
    });
    this.subscribe("startkit-complete", (payload) => {
      const done = payload as unknown as { runId?: string; status?: string } | null;
      if (!done || done.runId !== runId) return;
      const outcome = done.status ?? "error";
      this.set({
        runId: null,
        finalStatus: outcome,
        reports: settleQueued(this.current.reports, outcome),
        complete: true,
        running: false,
      });
    });
    try {
      return await this.deps.invoke("start_startkit_install", { settingsPatch, choices, runId, skippedItemIds });
    } catch (error) {
      const settled = settleQueued(this.current.reports, "error").map((r) =>
        r.status === "running" ? { ...r, status: "error", message: "Install did not finish" } : r,
      );
      this.set({
        runId: this.current.runId === runId ? null : this.current.runId,
        error: this.deps.errorText(error),
        reports: settled,
        finalStatus: "error",
        complete: true,
        running: false,
      });
      return undefined;
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.deps.invoke("cancel_startkit_install");
    } finally {
      this.set({ runId: null, running: false, complete: true, finalStatus: "cancelled" });
    }
  }

  reset(): void {
    if (this.current.running) return;
    this.removeListeners();
    this.set({ ...initialRunState });
  }

  async finish(): Promise<void> {
    this.removeListeners();
    await this.deps.invoke("finish_onboarding");
    (this.deps.navigate ?? replaceAppPath)("/");
  }
}

// What the install step shows and offers: the merged report list with the
// user's "Skip for now" marks applied, and the step's primary and secondary
// actions.

import { isFinal, mergeReports, needsInstall, type StartkitItemReport } from "./reports";
import type { InstallRunState } from "./install-run";

export function shownReports(candidates: StartkitItemReport[], run: InstallRunState): StartkitItemReport[] {
  if (run.running || run.complete) return run.reports;
  const shown = run.scanning || run.reports.length > 0 ? mergeReports(candidates, run.reports) : candidates;
  if (run.scanning || run.error === null) return shown;
  // A failed environment check also ends the checks it was to replace; otherwise
  // their rows would stay "running" and the step could never go on.
  return shown.map((r) =>
    r.status === "running" ? { ...r, status: "error", message: "Environment check did not finish" } : r,
  );
}

export function effectiveSkipSet(
  marks: ReadonlySet<string>,
  selectedChannels: readonly string[],
  reports: StartkitItemReport[],
): Set<string> {
  const out = new Set(marks);
  const pluginIds = selectedChannels.map((id) => `channels.plugins.${id}`);
  if (marks.has("essentials.node") || marks.has("essentials.git")) {
    for (const id of pluginIds) out.add(id);
    if (selectedChannels.length > 0) out.add("channels.plugins");
  }
  if (
    selectedChannels.length > 0 &&
    pluginIds.every((id) => out.has(id) || reports.find((r) => r.id === id)?.status === "ok")
  ) {
    out.add("channels.plugins");
  }
  return out;
}

export function applySkips(reports: StartkitItemReport[], skips: ReadonlySet<string>): StartkitItemReport[] {
  return reports.map((r) =>
    skips.has(r.id) && r.status !== "ok" ? { ...r, status: "skipped", message: "Skipped for now", actions: [] } : r,
  );
}

export type PrimaryKind = "installing" | "checking" | "continue" | "retry" | "check-again" | "install";

export interface PrimaryAction {
  kind: PrimaryKind;
  label: string;
  disabled: boolean;
  spinner: boolean;
}

export function primaryAction(list: StartkitItemReport[], run: InstallRunState): PrimaryAction {
  const act = (kind: PrimaryKind, label: string, disabled = false, spinner = false): PrimaryAction => ({
    kind,
    label,
    disabled,
    spinner,
  });
  if (run.running) return act("installing", "Installing...", true, true);
  if (list.some((r) => r.status === "running")) return act("checking", "Checking...", true, true);
  const anyNeedsInstall = list.some(needsInstall);
  const anyFailed = list.some((r) => r.status === "blocked" || r.status === "error");
  const checked = list.some((r) => r.status !== "pending");
  if (
    (run.complete && (run.finalStatus === "complete" || run.finalStatus === "needs_input")) ||
    (checked && !anyNeedsInstall && !anyFailed)
  ) {
    return act("continue", "Continue");
  }
  if (anyFailed && anyNeedsInstall) return act("retry", "Retry failed");
  if (anyFailed) return act("check-again", "Check again", !checked);
  if (anyNeedsInstall) return act("install", "Install selected");
  return act("check-again", "Check again", !checked);
}

export function canSkipRemaining(list: StartkitItemReport[], run: InstallRunState): boolean {
  return !run.running && skipRemainingIds(list).length > 0 && !list.some((r) => r.status === "running");
}

export function skipRemainingIds(list: StartkitItemReport[]): string[] {
  const open = list.filter(
    (r) => r.category !== "config" && !["ok", "needs_config", "skipped"].includes(r.status),
  );
  const perPlugin = list.some((r) => r.id.startsWith("channels.plugins."));
  return open.map((r) => r.id).filter((id) => !(perPlugin && id === "channels.plugins"));
}

export interface RunView {
  rows: StartkitItemReport[];
  installing: boolean;
  done: boolean;
  checking: boolean;
  failed: boolean;
}

export function runView(shown: StartkitItemReport[], run: InstallRunState): RunView {
  const rows = shown.filter(
    (r) => r.id !== "channels.plugins" && r.category !== "config" && r.status !== "needs_config",
  );
  const allFinal = shown.every((r) => isFinal(r.status));
  const installing = run.running && !allFinal;
  const done = run.complete || (run.running && allFinal);
  const checking = run.scanning || shown.some((r) => r.status === "running");
  const failed = rows.some((r) => r.status === "error" || r.status === "blocked");
  return { rows, installing, done, checking, failed };
}

export function runTitle(view: RunView, run: InstallRunState, progress: string): string {
  if (view.installing) return view.rows.every((r) => isFinal(r.status)) ? "Finalizing setup" : progress;
  if (view.checking) return "Checking this computer";
  if (view.done) {
    const outcome = run.finalStatus === "error" && !view.failed ? "complete" : run.finalStatus;
    return outcome === "error" ? "Setup finished with issues" : "Setup run finished";
  }
  return "Ready for setup";
}

export function errorBanner(view: RunView, run: InstallRunState, shown: StartkitItemReport[]): string | null {
  if (view.done && !view.failed) return null;
  if (run.error) return run.error;
  const startkit = shown.find((r) => r.id === "startkit");
  return startkit && startkit.status === "error" ? (startkit.message ?? null) : null;
}

export const GROUP_ORDER = ["computer", "agents", "messaging", "remote"] as const;

// Check and install item reports of the startkit, as the onboarding screens
// hold and show them: merging, status texts and the labels of a run.

export type ReportStatus =
  | "pending"
  | "running"
  | "ok"
  | "missing"
  | "outdated"
  | "broken"
  | "needs_config"
  | "blocked"
  | "error"
  | "skipped";

export interface StartkitItemReport {
  id: string;
  label: string;
  group: string;
  category: string;
  status: ReportStatus | string;
  severity?: string | null;
  actions: string[];
  secret: boolean;
  settingsKey?: string | null;
  message?: string | null;
  version?: string | null;
  latestVersion?: string | null;
  path?: string | null;
  manualCommand?: string | null;
  manualUrl?: string | null;
}

export interface PlanItem {
  id: string;
  label: string;
  group: string;
  category: string;
  severity?: string | null;
  secret?: boolean;
  settingsKey?: string | null;
}

export interface StartkitPlan {
  items: PlanItem[];
  itemIds?: string[];
}

export interface ProgressPayload {
  runId?: string | null;
  id: string;
  label?: string | null;
  status: string;
  message?: string | null;
  report?: StartkitItemReport | null;
}

export type RunOutcome = "complete" | "needs_input" | "error" | "cancelled";

export type Translate = (key: string, vars?: Record<string, string | number>) => string;

const FINAL = new Set(["ok", "needs_config", "blocked", "error", "skipped"]);

export function isFinal(status: string): boolean {
  return FINAL.has(status);
}

export function given(text: string | null | undefined): text is string {
  return typeof text === "string" && text !== "";
}

/** Replaces the report with the same id, or appends it. */
export function mergeReports(list: StartkitItemReport[], incoming: StartkitItemReport[]): StartkitItemReport[] {
  const out = list.slice();
  for (const report of incoming) {
    const at = out.findIndex((r) => r.id === report.id);
    if (at >= 0) out[at] = report;
    else out.push(report);
  }
  return out;
}

export function planMerge(plan: StartkitPlan, reports: StartkitItemReport[]): StartkitItemReport[] {
  return plan.items.map(
    (item) =>
      reports.find((r) => r.id === item.id) ?? {
        id: item.id,
        label: item.label,
        group: item.group,
        category: item.category,
        severity: item.severity ?? null,
        secret: item.secret ?? false,
        settingsKey: item.settingsKey ?? null,
        status: "pending",
        actions: [],
      },
  );
}

function groupByPrefix(id: string): [string, string] {
  if (id.startsWith("channels.plugins.")) return ["messaging", "channels"];
  if (id.startsWith("agents.")) return ["agents", "agents"];
  if (id.startsWith("tunnels.")) return ["remote", "tunnels"];
  return ["startkit", "startkit"];
}

export function progressMerge(reports: StartkitItemReport[], payload: ProgressPayload): StartkitItemReport[] {
  if (payload.report) return mergeReports(reports, [payload.report]);
  const pluginError = payload.id.startsWith("channels.plugins.") && payload.status === "error";
  const at = reports.findIndex((r) => r.id === payload.id);
  if (at >= 0) {
    const old = reports[at];
    let actions = old.actions ?? [];
    if (["ok", "skipped", "needs_config"].includes(payload.status)) {
      actions = actions.filter((a) => a !== "install");
    } else if (pluginError && !actions.includes("install")) {
      actions = [...actions, "install"];
    }
    const out = reports.slice();
    out[at] = { ...old, status: payload.status, message: payload.message ?? null, actions };
    return out;
  }
  const [group, category] = groupByPrefix(payload.id);
  return [
    ...reports,
    {
      id: payload.id,
      label: payload.label ?? payload.id,
      group,
      category,
      status: payload.status,
      message: payload.message ?? null,
      actions: pluginError ? ["install"] : [],
      secret: false,
    },
  ];
}

export function isInstallable(report: StartkitItemReport): boolean {
  if (["ok", "skipped", "needs_config"].includes(report.status)) return false;
  return ["missing", "outdated", "broken"].includes(report.status) || (report.actions ?? []).includes("install");
}

export function needsInstall(report: StartkitItemReport): boolean {
  if (["ok", "skipped", "needs_config"].includes(report.status)) return false;
  return (report.actions ?? []).includes("install");
}

const QUEUED = new Set(["Queued for install", "Queued for update"]);

export function settleQueued(reports: StartkitItemReport[], outcome: string): StartkitItemReport[] {
  return reports.map((r) => {
    if (r.status !== "running" || !QUEUED.has(r.message ?? "")) return r;
    if (outcome === "cancelled") return { ...r, status: "skipped", message: "Cancelled" };
    if (outcome === "complete" || outcome === "needs_input") {
      return { ...r, status: "error", message: "Install result was not reported" };
    }
    return { ...r, status: "error", message: "Install did not finish" };
  });
}

/** Guards against a lost completion event: every planned item has a final report. */
export function derivedOutcome(plan: StartkitPlan | null, reports: StartkitItemReport[]): RunOutcome | null {
  const ids = plan?.itemIds ?? [];
  if (ids.length === 0) return null;
  const planned: StartkitItemReport[] = [];
  for (const id of ids) {
    const report = reports.find((r) => r.id === id);
    if (!report || !isFinal(report.status)) return null;
    planned.push(report);
  }
  if (planned.some((r) => r.status === "error" || r.status === "blocked")) return "error";
  if (planned.some((r) => r.status === "needs_config")) return "needs_input";
  return "complete";
}

export type Activity = "downloading" | "installing" | "updating" | "checking" | "working";

export function activityOf(message: string | null | undefined): Activity {
  const text = (message ?? "").toLowerCase();
  if (text.includes("download")) return "downloading";
  if (["install", "npm", "clone", "build"].some((w) => text.includes(w))) return "installing";
  if (text.includes("path") || text.includes("updat")) return "updating";
  if (text.includes("check") || text.includes("scan")) return "checking";
  return "working";
}

const ACTIVITY_WORDS: Array<[Activity, string]> = [
  ["downloading", "Downloading"],
  ["installing", "Installing"],
  ["updating", "Updating"],
  ["checking", "Checking"],
];

export function activityWord(reports: StartkitItemReport[]): string {
  const running = new Set(reports.filter((r) => r.status === "running").map((r) => activityOf(r.message)));
  for (const [activity, word] of ACTIVITY_WORDS) if (running.has(activity)) return word;
  return "Working";
}

export function progressLabel(reports: StartkitItemReport[], t: Translate): string {
  const rows = reports.filter((r) => r.status !== "skipped" && r.status !== "needs_config");
  if (rows.length === 0) return t(activityWord(reports));
  const ok = rows.filter((r) => r.status === "ok").length;
  const current = Math.min(ok + 1, rows.length);
  const firstRunning = rows.find((r) => r.status === "running");
  const vars = { current, total: rows.length };
  return firstRunning && activityOf(firstRunning.message) === "checking"
    ? t("Checking {{current}}/{{total}}", vars)
    : t("Installing {{current}}/{{total}}", vars);
}

const STATUS_LABELS: Record<string, string> = {
  ok: "Installed",
  pending: "Not attempted",
  missing: "Ready to install",
  outdated: "Update available",
  broken: "Needs repair",
  needs_config: "Needs config",
  blocked: "Action required",
  error: "Install failed",
  skipped: "Skipped",
};

export function statusLabel(report: StartkitItemReport, t: Translate): string {
  if (report.status === "running") return t(activityOf(report.message));
  const label = STATUS_LABELS[report.status];
  return label ? t(label) : report.status.replace("_", " ");
}

/** The one-line status of a card in the wizard's choice steps. */
export function statusText(report: StartkitItemReport, t: Translate): string {
  switch (report.status) {
    case "running":
      return given(report.message) ? t(report.message) : t("Checking");
    case "error":
    case "blocked":
      return given(report.message) ? t(report.message) : statusLabel(report, t);
    case "ok":
      return given(report.version) ? t("Installed {{version}}", { version: report.version }) : t("Installed");
    case "pending":
      return t("Checking");
    case "missing":
      return given(report.latestVersion)
        ? t("Available {{version}}", { version: report.latestVersion })
        : t("Not installed");
    case "outdated":
      return given(report.latestVersion)
        ? t("Update available {{version}}", { version: report.latestVersion })
        : t("Outdated");
    case "broken":
      return t("Needs repair");
    case "needs_config":
      return t("Needs config");
    default:
      return statusLabel(report, t);
  }
}

export type Tone = "good" | "primary" | "warning" | "danger" | "muted";

export function statusTone(status: string): Tone {
  switch (status) {
    case "ok":
      return "good";
    case "running":
      return "primary";
    case "missing":
    case "outdated":
    case "broken":
    case "needs_config":
      return "warning";
    case "blocked":
    case "error":
      return "danger";
    default:
      return "muted";
  }
}

/** A leading home folder of a shown path becomes "~". */
export function displayPath(path: string): string {
  const unix = /^\/Users\/[^/]+/.exec(path);
  if (unix) return "~" + path.slice(unix[0].length);
  const windows = /^c:\\users\\[^\\]+/i.exec(path);
  if (windows) return "~" + path.slice(windows[0].length);
  return path;
}

export function groupBadge(rows: StartkitItemReport[], t: Translate): string {
  const has = (s: string) => rows.some((r) => r.status === s);
  const all = (pred: (r: StartkitItemReport) => boolean) => rows.length > 0 && rows.every(pred);
  if (all((r) => r.status === "skipped")) return t("Skipped");
  if (has("running")) return progressLabel(rows, t);
  if (has("error")) return t("Install failed");
  if (has("blocked")) return t("Action required");
  if (has("needs_config")) return t("Configure");
  if (
    rows.some(
      (r) =>
        ["missing", "outdated", "broken"].includes(r.status) ||
        (r.status !== "ok" && r.status !== "skipped" && (r.actions ?? []).includes("install")),
    )
  ) {
    return t("Will install");
  }
  if (all((r) => r.status === "ok")) return t("Installed");
  if (all((r) => r.status === "ok" || r.status === "skipped")) return t("Complete");
  return t("Checking");
}

export function groupSummary(rows: StartkitItemReport[], t: Translate): string {
  if (rows.length === 0) return t("Waiting for check");
  if (rows.some((r) => r.status === "running")) return progressLabel(rows, t);
  if (rows.every((r) => r.status === "ok")) return t("Installed");
  if (rows.every((r) => r.status === "skipped")) return t("Skipped");
  const count = (...statuses: string[]) => rows.filter((r) => statuses.includes(r.status)).length;
  const parts: Array<[number, string]> = [
    [count("error"), "{{count}} failed"],
    [count("blocked"), "{{count}} action required"],
    [count("missing", "outdated", "broken"), "{{count}} ready"],
    [count("pending"), "{{count}} not attempted"],
    [count("needs_config"), "{{count}} to configure"],
    [count("ok"), "{{count}} installed"],
    [count("skipped"), "{{count}} skipped"],
  ];
  return parts
    .filter(([n]) => n > 0)
    .map(([n, key]) => t(key, { count: n }))
    .join(" · ");
}

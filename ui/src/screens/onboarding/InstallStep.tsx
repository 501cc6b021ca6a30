import { useState } from "preact/hooks";
import { openExternalUrl } from "../../lib/api";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { Button } from "../../components/button";
import { AlertIcon, CheckIcon, ChevronDownIcon, ChevronRightIcon, LoaderIcon } from "../../components/icons";
import { GROUP_ORDER, errorBanner, runTitle, runView } from "./install-list";
import type { InstallRunState } from "./install-run";
import {
  displayPath,
  groupBadge,
  groupSummary,
  progressLabel,
  statusLabel,
  statusTone,
  type StartkitItemReport,
  type Tone,
} from "./reports";
import { pluginReportId, type DiscoveredPlugin, type RegistryPlugin } from "./wizard-model";

const TONE_CLASSES: Record<Tone, string> = {
  good: "bg-emerald-500/10 text-emerald-700",
  primary: "bg-primary/10 text-primary",
  warning: "bg-amber-500/10 text-amber-700",
  danger: "bg-destructive/10 text-destructive",
  muted: "bg-muted text-muted-foreground",
};

const GROUP_TITLES: Record<string, string> = {
  computer: "Computer basics",
  agents: "Coding agents",
  messaging: "Messaging",
  remote: "Remote access",
};

export function StatusBadge({ report }: { report: StartkitItemReport }) {
  const t = useT();
  return (
    <span
      data-slot="status-badge"
      data-status={report.status}
      class={cn("inline-flex rounded-full px-2 py-0.5 text-[11px] font-medium", TONE_CLASSES[statusTone(report.status)])}
    >
      {statusLabel(report, t)}
    </span>
  );
}

/** The messaging rows of the details: one per selected channel, made up when unreported. */
export function messagingDetailRows(
  groupRows: StartkitItemReport[],
  shown: StartkitItemReport[],
  channels: string[],
  registry: RegistryPlugin[],
  discovered: DiscoveredPlugin[],
): StartkitItemReport[] {
  const aggregate = shown.find((r) => r.id === "channels.plugins");
  return channels.map((id) => {
    const reg = registry.find((p) => p.id === id);
    const found = discovered.find((p) => p.id === id);
    const rid = pluginReportId(id);
    const report = groupRows.find((r) => r.id === rid) ?? shown.find((r) => r.id === rid);
    const fallbackMessage = reg?.description || "Selected messaging app";
    if (report) {
      return {
        ...report,
        label: reg?.name || found?.name || report.label || id,
        version: report.version ?? found?.version ?? null,
        path: report.path ?? found?.entry ?? null,
        message: report.message || fallbackMessage,
      };
    }
    let status: string;
    let message = fallbackMessage;
    const agg = aggregate?.status;
    if (agg === "running" || agg === "ok") status = agg;
    else if (agg === "error" || agg === "blocked") {
      status = agg;
      message = aggregate?.message || fallbackMessage;
    } else status = found ? "ok" : "missing";
    return {
      id: rid,
      label: reg?.name || found?.name || id,
      group: "messaging",
      category: "channels",
      status,
      message,
      version: found?.version ?? null,
      path: found?.entry ?? null,
      actions: ["missing", "outdated", "broken"].includes(status) ? ["install"] : [],
      secret: false,
    };
  });
}

export interface InstallStepProps {
  shown: StartkitItemReport[];
  run: InstallRunState;
  marks: ReadonlySet<string>;
  channels: string[];
  agents: string[];
  tunnel: string;
  source: string;
  registry: RegistryPlugin[];
  discovered: DiscoveredPlugin[];
  onSkip: (id: string) => void;
  onUndo: (id: string) => void;
}

export function InstallStep(props: InstallStepProps) {
  const t = useT();
  const [details, setDetails] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const view = runView(props.shown, props.run);
  const progress = progressLabel(view.rows, t);
  const title = runTitle(view, props.run, progress);
  const banner = errorBanner(view, props.run, props.shown);
  const groups = GROUP_ORDER.map((group) => ({ group, rows: view.rows.filter((r) => r.group === group) })).filter(
    (g) => g.rows.length > 0,
  );
  const subtitle = (group: string, rows: StartkitItemReport[]) => {
    const allSkipped = rows.every((r) => r.status === "skipped");
    if (group === "computer") return t(props.source === "cn" ? "China mirror" : "Global source");
    if (group === "remote") return allSkipped ? t("Skipped") : props.tunnel;
    const count = group === "agents" ? props.agents.length : props.channels.length;
    return allSkipped ? t("Skipped") : t("{{count}} selected", { count });
  };
  const copy = (report: StartkitItemReport) => {
    if (!report.manualCommand) return;
    void navigator.clipboard?.writeText(report.manualCommand).then(() => {
      setCopied(report.id);
      setTimeout(() => setCopied((c) => (c === report.id ? null : c)), 1400);
    });
  };
  return (
    <div data-slot="install-step" class="flex flex-col gap-3">
      <div class="flex items-center gap-2">
        {view.installing || view.checking ? (
          <LoaderIcon class="size-4 animate-spin text-primary" />
        ) : view.done && view.failed ? (
          <AlertIcon class="size-4 text-destructive" />
        ) : view.done ? (
          <CheckIcon class="size-4 text-emerald-600" />
        ) : (
          <span class="size-4 rounded-full border" />
        )}
        <h3 data-testid="install-title" class="text-sm font-semibold">
          {t(title)}
        </h3>
      </div>
      {banner && (!view.done || view.failed) && (
        <div role="alert" class="rounded-md bg-destructive/10 px-3 py-2 text-xs text-destructive">
          {t(banner)}
        </div>
      )}
      {groups.length === 0 ? (
        <div class="flex flex-col items-center gap-1 py-8 text-xs text-muted-foreground">
          <LoaderIcon class="size-5 animate-spin" />
          <span>{t("Preparing setup plan")}</span>
          <span>{t("The environment check starts automatically.")}</span>
        </div>
      ) : (
        <div class="grid gap-2 sm:grid-cols-2">
          {groups.map(({ group, rows }) => (
            <div key={group} data-group={group} class="rounded-md border p-3">
              <div class="flex items-center justify-between gap-2">
                <div>
                  <div class="text-sm font-medium">{t(GROUP_TITLES[group])}</div>
                  <div class="text-xs text-muted-foreground">{subtitle(group, rows)}</div>
                </div>
                <span class="rounded-full bg-muted px-2 py-0.5 text-[11px]">{groupBadge(rows, t)}</span>
              </div>
              <div class="mt-2 text-xs text-muted-foreground">{groupSummary(rows, t)}</div>
            </div>
          ))}
        </div>
      )}
      <button
        type="button"
        class="flex items-center gap-1 self-start text-xs text-muted-foreground hover:text-foreground"
        aria-expanded={details}
        onClick={() => setDetails(!details)}
      >
        {details ? <ChevronDownIcon class="size-3.5" /> : <ChevronRightIcon class="size-3.5" />}
        {t("Details")}
      </button>
      {details &&
        groups.map(({ group, rows }) => {
          const tableRows =
            group === "messaging" && props.channels.length > 0
              ? messagingDetailRows(rows, props.shown, props.channels, props.registry, props.discovered)
              : rows;
          return (
            <table key={group} class="w-full text-xs">
              <caption class="text-left font-medium">{t(GROUP_TITLES[group])}</caption>
              <tbody>
                {tableRows.map((r) => (
                  <tr key={r.id} data-report={r.id} class="border-t align-top">
                    <td class="py-1.5 pr-2 font-medium">{r.label}</td>
                    <td class="py-1.5 pr-2 font-mono text-muted-foreground">{r.path ? displayPath(r.path) : ""}</td>
                    <td class="py-1.5 pr-2">
                      <StatusBadge report={r} />
                    </td>
                    <td
                      class={cn(
                        "py-1.5 pr-2",
                        r.status === "error" || r.status === "blocked" ? "break-words whitespace-normal" : "truncate",
                      )}
                    >
                      {r.message ? t(r.message) : r.version || t("Waiting for check")}
                      {r.message && r.version && <div class="text-muted-foreground">{r.version}</div>}
                    </td>
                    <td class="py-1.5">
                      <div class="flex flex-wrap justify-end gap-1">
                        {r.manualCommand && (
                          <Button size="xs" variant="outline" onClick={() => copy(r)}>
                            {t(copied === r.id ? "Copied" : "Copy command")}
                          </Button>
                        )}
                        {r.manualUrl && (
                          <Button size="xs" variant="outline" onClick={() => void openExternalUrl(r.manualUrl!)}>
                            {t("Open link")}
                          </Button>
                        )}
                        {!["ok", "running", "skipped"].includes(r.status) && (
                          <Button size="xs" variant="ghost" onClick={() => props.onSkip(r.id)}>
                            {t("Skip for now")}
                          </Button>
                        )}
                        {r.status === "skipped" && props.marks.has(r.id) && (
                          <Button size="xs" variant="ghost" onClick={() => props.onUndo(r.id)}>
                            {t("Undo")}
                          </Button>
                        )}
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          );
        })}
    </div>
  );
}

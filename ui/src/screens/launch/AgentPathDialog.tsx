// Which executable Launch starts for an agent, the Start-menu app picker and
// the dialog that adds a desktop agent by hand.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { hasWindowPicker, invoke, pickPath } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/dialog";
import { CheckIcon, LoaderIcon, RefreshIcon } from "../../components/icons";
import { Input } from "../../components/input";
import { StatusMessage } from "../../components/page";
import { clientPlatform } from "./launchArgs";
import { TooltipButton } from "./LaunchBuilderPrimitives";
import { agentPathPlaceholder, canUpdateCandidate, candidateChosen, initialAgentPath, versionBadge } from "./screenModel";
import type { Agent, AgentLaunchPreference, ExecutableCandidate, ExecutableResolution } from "./types";

export interface StartApp {
  name: string;
  appId: string;
  recommended?: boolean;
}

export function filterStartApps(apps: StartApp[], query: string): StartApp[] {
  const q = query.trim().toLowerCase();
  if (!q) return apps;
  return apps.filter((app) => app.name.toLowerCase().includes(q) || app.appId.toLowerCase().includes(q));
}

function InstalledAppsPicker({
  open,
  agent,
  current,
  onClose,
  onPick,
}: {
  open: boolean;
  agent: Agent;
  current: string;
  onClose: () => void;
  onPick: (app: StartApp) => void;
}) {
  const t = useT();
  const [apps, setApps] = useState<StartApp[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  useEffect(() => {
    if (!open) return;
    let live = true;
    setQuery("");
    setError(null);
    setLoading(true);
    invoke<StartApp[]>("list_windows_start_apps", { agentId: agent.id })
      .then((list) => {
        if (live) setApps(Array.isArray(list) ? list : []);
      })
      .catch((err) => {
        if (!live) return;
        setApps([]);
        setError(errorText(err));
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [open, agent.id]);
  const shown = filterStartApps(apps, query);
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="installed-apps-picker">
        <DialogHeader>
          <DialogTitle>{t("{{agent}} installed apps", { agent: agent.display_name })}</DialogTitle>
          <DialogDescription>{t("Select an app from the Windows Start menu.")}</DialogDescription>
        </DialogHeader>
        <Input
          value={query}
          disabled={loading}
          placeholder={t("Search installed apps")}
          aria-label={t("Search installed apps")}
          onInput={(event: Event) => setQuery((event.target as HTMLInputElement).value)}
        />
        <div class="flex max-h-80 flex-col gap-0.5 overflow-y-auto">
          {loading && <div class="p-2 text-xs text-muted-foreground">{t("Loading installed apps…")}</div>}
          {!loading && error && <StatusMessage>{error}</StatusMessage>}
          {!loading && !error && shown.length === 0 && <div class="p-2 text-xs text-muted-foreground">{t("No matching installed apps found")}</div>}
          {!loading &&
            !error &&
            shown.map((app) => (
              <button
                key={app.appId}
                type="button"
                class="flex items-center gap-2 rounded px-2 py-1.5 text-left text-xs hover:bg-accent"
                onClick={() => onPick(app)}
              >
                <BrandIcon kind="cli" id={agent.id} label={app.name} class="size-5" />
                <span class="flex-1 truncate">{app.name}</span>
                {app.recommended && <span class="rounded bg-primary/10 px-1 text-[10px] text-primary">{t("Recommended")}</span>}
                {app.appId === current && <CheckIcon class="size-3.5" />}
              </button>
            ))}
        </div>
      </DialogContent>
    </Dialog>
  );
}

function CandidateRow({
  candidate,
  pathText,
  updating,
  disabled,
  canUpdate,
  onChoose,
  onUpdate,
}: {
  candidate: ExecutableCandidate;
  pathText: string;
  updating: boolean;
  disabled: boolean;
  canUpdate: boolean;
  onChoose: () => void;
  onUpdate: () => void;
}) {
  const t = useT();
  const chosen = candidateChosen(candidate, pathText);
  const badge = versionBadge(candidate, t);
  return (
    <div data-slot="candidate" data-chosen={chosen || undefined} class="flex items-center gap-2 rounded border px-2 py-1.5 text-xs">
      <span aria-hidden="true" class={cn("size-3 shrink-0 rounded-full border", chosen && "border-primary bg-primary")} />
      <button type="button" class="flex min-w-0 flex-1 flex-col text-left" onClick={onChoose}>
        <span class="truncate font-mono text-[11px]">{candidate.path}</span>
        <span class="text-[11px] text-muted-foreground">
          {candidate.sourceLabel}
          {candidate.version ? ` · ${candidate.version}` : ""}
        </span>
      </button>
      {badge && (
        <span class={cn("rounded px-1 text-[10px]", badge.kind === "new" ? "bg-primary/15 text-primary" : "bg-secondary")}>{badge.text}</span>
      )}
      {canUpdate && canUpdateCandidate(candidate) && (
        <Button variant="outline" size="xs" title={candidate.updateCommand ?? undefined} disabled={disabled} onClick={onUpdate}>
          {updating ? <LoaderIcon class="animate-spin" /> : <RefreshIcon />}
          {updating ? t("Updating") : t("Update")}
        </Button>
      )}
    </div>
  );
}

export function AgentPathDialog({
  open,
  agent,
  preference,
  resolution,
  resolving,
  fallbackPath,
  busy,
  onClose,
  onSave,
  onRefresh,
  onUpdate,
}: {
  open: boolean;
  agent: Agent;
  preference: AgentLaunchPreference | undefined;
  resolution: ExecutableResolution | null;
  resolving: boolean;
  fallbackPath: string | null;
  busy: boolean;
  onClose: () => void;
  onSave: (path: string | null, sourceLabel: string | null) => Promise<void>;
  onRefresh: () => void;
  onUpdate?: (candidatePath: string) => Promise<void>;
}) {
  const t = useT();
  const platform = useMemo(() => clientPlatform(), []);
  const desktop = Boolean(agent.direct_only);
  const windowsDesktop = desktop && platform === "windows";
  const executable = preference?.executable;
  const initialPath = initialAgentPath(resolution, executable?.path, fallbackPath);
  const initialLabel = executable?.source === "windows_start_apps_manual" ? (executable.sourceLabel ?? null) : null;
  const [pathText, setPathText] = useState(initialPath);
  const [sourceLabel, setSourceLabel] = useState<string | null>(initialLabel);
  const [saving, setSaving] = useState(false);
  const [updating, setUpdating] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  useEffect(() => {
    setPathText(initialPath);
    setSourceLabel(initialLabel);
    setError(null);
    setUpdating(null);
  }, [agent.id, initialPath, initialLabel, open]);

  const changed = pathText.trim() !== initialPath.trim() || sourceLabel !== initialLabel;
  const title = windowsDesktop
    ? t("{{agent}} app launch target", { agent: agent.display_name })
    : desktop
      ? t("{{agent}} app path", { agent: agent.display_name })
      : t("{{agent}} launch path", { agent: agent.display_name });
  const description = windowsDesktop
    ? t("Choose the desktop app launch target.")
    : desktop
      ? t("Choose the desktop app executable.")
      : t("Choose the CLI path used by Launch and ACP.");
  const section = windowsDesktop ? description : desktop ? description : t("Choose the agent path.");
  const placeholder = agentPathPlaceholder(platform, desktop);
  // Only the program's window has a file picker; in a browser the path is typed.
  const picker = useMemo(() => hasWindowPicker(), []);
  const noPicker = t("Choosing a file needs the Quillbay window. Type the path here instead.");

  const browse = async () => {
    const folderMode = desktop && platform === "macos";
    const chosen = await pickPath({
      directory: folderMode,
      multiple: false,
      title: desktop ? t("Choose desktop app executable") : t("Choose agent executable"),
      filters: platform === "windows" && !folderMode ? [{ name: "Executable", extensions: ["exe"] }] : undefined,
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) {
      setPathText(path);
      setSourceLabel(null);
    }
  };

  const save = async () => {
    setError(null);
    setSaving(true);
    try {
      const trimmed = pathText.trim();
      await onSave(trimmed ? trimmed : null, sourceLabel);
      if (mounted.current) onClose();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const update = async (candidate: ExecutableCandidate) => {
    if (!onUpdate) return;
    setError(null);
    setUpdating(candidate.path);
    try {
      await onUpdate(candidate.path);
      onRefresh();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setUpdating(null);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="agent-path-dialog" class="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <p class="text-xs text-muted-foreground">{section}</p>
        {!desktop && (
          <div class="flex flex-col gap-1.5">
            {resolving && <div class="text-xs text-muted-foreground">{t("Scanning local CLIs")}</div>}
            {!resolving && (resolution?.candidates ?? []).length === 0 && (
              <div class="text-xs text-muted-foreground">{t("No executable candidates found")}</div>
            )}
            {!resolving &&
              (resolution?.candidates ?? []).map((candidate) => (
                <CandidateRow
                  key={candidate.path}
                  candidate={candidate}
                  pathText={pathText}
                  updating={updating === candidate.path}
                  disabled={saving || updating !== null || busy}
                  canUpdate={Boolean(onUpdate)}
                  onChoose={() => {
                    setPathText(candidate.path);
                    setSourceLabel(null);
                  }}
                  onUpdate={() => void update(candidate)}
                />
              ))}
          </div>
        )}
        {windowsDesktop && (
          <div class="flex items-center gap-2">
            <Button variant="outline" size="sm" onClick={() => setPickerOpen(true)}>
              {t("Choose installed app")}
            </Button>
            {sourceLabel && (
              <span class="flex items-center gap-1 text-xs">
                <CheckIcon class="size-3.5" />
                {sourceLabel}
              </span>
            )}
          </div>
        )}
        <label class="flex flex-col gap-1 text-xs">
          <span class="font-medium">{windowsDesktop ? t("Current launch target") : t("Current selected path")}</span>
          <div class="flex gap-2">
            <Input
              value={pathText}
              placeholder={placeholder}
              class="font-mono"
              onInput={(event: Event) => {
                setPathText((event.target as HTMLInputElement).value);
                setSourceLabel(null);
              }}
            />
            <TooltipButton variant="outline" disabled={!picker} reason={noPicker} onClick={() => void browse()}>
              {windowsDesktop ? t("Browse .exe") : t("Choose")}
            </TooltipButton>
          </div>
        </label>
        {!picker && (
          <p data-slot="picker-unavailable" class="text-[11px] text-muted-foreground">
            {noPicker}
          </p>
        )}
        {error && <StatusMessage>{error}</StatusMessage>}
        <DialogFooter>
          {!desktop && (
            <Button variant="outline" disabled={resolving || saving} onClick={onRefresh}>
              {t("Scan")}
            </Button>
          )}
          <Button variant="outline" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button disabled={!changed || saving || busy} onClick={() => void save()}>
            {t("Save")}
          </Button>
        </DialogFooter>
        {windowsDesktop && (
          <InstalledAppsPicker
            open={pickerOpen}
            agent={agent}
            current={pathText}
            onClose={() => setPickerOpen(false)}
            onPick={(app) => {
              setPickerOpen(false);
              setPathText(app.appId);
              setSourceLabel(app.name);
            }}
          />
        )}
      </DialogContent>
    </Dialog>
  );
}

export function AddDesktopAgentDialog({
  open,
  agents,
  onClose,
  onPick,
}: {
  open: boolean;
  agents: Agent[];
  onClose: () => void;
  onPick: (agent: Agent) => void;
}) {
  const t = useT();
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="add-desktop-agent">
        <DialogHeader>
          <DialogTitle>{t("Add desktop agent")}</DialogTitle>
          <DialogDescription>{t("Choose a desktop agent to add manually.")}</DialogDescription>
        </DialogHeader>
        <div class="flex flex-col gap-1">
          {agents.map((agent) => (
            <button
              key={agent.id}
              type="button"
              class="flex items-center gap-2 rounded border px-2 py-2 text-left text-xs hover:bg-accent"
              onClick={() => onPick(agent)}
            >
              <BrandIcon kind="cli" id={agent.id} label={agent.display_name} class="size-7" />
              <span class="flex flex-col">
                <span class="font-medium">{agent.display_name}</span>
                {agent.description && <span class="text-[11px] text-muted-foreground">{agent.description}</span>}
              </span>
            </button>
          ))}
        </div>
      </DialogContent>
    </Dialog>
  );
}

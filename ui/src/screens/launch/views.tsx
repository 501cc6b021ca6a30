// The views of the Launch screen: agent rail, the selected agent's header with
// its selector popups, and the profile grid. They run no command themselves.
import type { ComponentChildren, RefObject } from "preact";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { CheckIcon, ChevronDownIcon, SettingsIcon } from "../../components/icons";
import { useDismiss } from "../../components/popup";
import { Switch } from "../../components/switch";
import {
  AgentTile,
  BridgeBadge,
  DefaultBadge,
  DisabledActionsButton,
  DragHandle,
  POPUP_WIDTHS,
  ProfileMenu,
  SelectableCard,
  SortableItem,
  SortableList,
  TooltipButton,
  WorkspaceMenu,
  popupPosition,
} from "./LaunchBuilderPrimitives";
import {
  agentConnection,
  apiLongLabel,
  isBridgeCapable,
  isDesktopAgent,
  isUserWorkspace,
  launchability,
  relativeTime,
  routeSummary,
  supportsResume,
} from "./launchModel";
import { pathLine, terminalLabel, workspaceLabel } from "./screenModel";
import type {
  Agent,
  DesktopAppEntries,
  ExecutableResolution,
  LaunchSelection,
  LauncherPreferences,
  ProfileSummary,
  Session,
  TerminalOption,
  WorkspaceOption,
} from "./types";

export type SelectorName = "profile" | "terminal" | "workspace" | "session";

export function AgentRail({
  agents,
  addable,
  selectedId,
  onChoose,
  onAdd,
}: {
  agents: Agent[];
  addable: Agent[];
  selectedId: string | null;
  onChoose: (id: string) => void;
  onAdd: () => void;
}) {
  const t = useT();
  return (
    <nav data-slot="agent-rail" aria-label={t("Agents")} class="flex w-14 shrink-0 flex-col items-center gap-2 border-r p-2">
      {agents.map((agent) => (
        <AgentTile
          key={agent.id}
          id={agent.id}
          name={agent.display_name}
          desktop={agent.direct_only}
          active={agent.id === selectedId}
          onClick={() => onChoose(agent.id)}
        />
      ))}
      <TooltipButton
        variant="outline"
        size="icon"
        aria-label={t("Add desktop agent")}
        title={t("Add desktop agent")}
        disabled={addable.length === 0}
        reason={t("All supported desktop agents are already added")}
        onClick={onAdd}
      >
        +
      </TooltipButton>
    </nav>
  );
}

function useSelectorPopup(
  open: boolean,
  name: SelectorName,
  triggerRef: RefObject<HTMLElement>,
  popupRef: RefObject<HTMLDivElement>,
  onClose: () => void,
) {
  const [position, setPosition] = useState<{ left: number; top: number; width: number } | null>(null);
  const place = useCallback(() => {
    const trigger = triggerRef.current?.getBoundingClientRect();
    if (!trigger) return;
    const measured = popupRef.current?.offsetWidth;
    setPosition(popupPosition(trigger, measured, POPUP_WIDTHS[name], window.innerWidth));
  }, [name]);
  useLayoutEffect(() => {
    if (!open) return;
    place();
    const frame = requestAnimationFrame(place);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, place]);
  useDismiss(open, [triggerRef as RefObject<HTMLElement>, popupRef as RefObject<HTMLElement>], onClose);
  return position;
}

function SelectorPopup({
  name,
  open,
  triggerRef,
  onClose,
  children,
}: {
  name: SelectorName;
  open: boolean;
  triggerRef: RefObject<HTMLElement>;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const popupRef = useRef<HTMLDivElement>(null);
  const position = useSelectorPopup(open, name, triggerRef, popupRef, onClose);
  useEffect(() => {
    const el = popupRef.current;
    if (!el || !position) return;
    el.style.left = `${position.left}px`;
    el.style.top = `${position.top}px`;
    el.style.maxWidth = `${position.width}px`;
  }, [position]);
  if (!open) return null;
  return (
    <div
      ref={popupRef}
      role="dialog"
      data-slot="selector-popup"
      data-selector={name}
      class={cn(
        "fixed z-50 flex max-h-[70vh] flex-col overflow-hidden rounded-lg border bg-popover text-popover-foreground shadow-lg",
        name === "terminal" && "w-[300px]",
        name === "workspace" && "w-[400px]",
        name === "session" && "w-[420px]",
        name === "profile" && "w-[680px]",
      )}
    >
      {children}
    </div>
  );
}

function SelectorButton({
  label,
  title,
  detail,
  disabled,
  open,
  buttonRef,
  onClick,
  name,
}: {
  label: string;
  title: string;
  detail?: string;
  disabled?: boolean;
  open: boolean;
  buttonRef: RefObject<HTMLButtonElement>;
  onClick: () => void;
  name: SelectorName;
}) {
  return (
    <button
      ref={buttonRef}
      type="button"
      data-slot="selector-button"
      data-selector={name}
      aria-expanded={open}
      disabled={disabled}
      class="flex min-w-0 flex-1 flex-col rounded-md border bg-card px-2.5 py-1.5 text-left hover:border-primary/50 disabled:cursor-not-allowed disabled:opacity-50"
      onClick={onClick}
    >
      <span class="text-[10px] tracking-wide text-muted-foreground uppercase">{label}</span>
      <span class="flex items-center gap-1 truncate text-xs font-medium">
        <span class="truncate">{title}</span>
        {detail && <span class="text-[10px] text-muted-foreground">{detail}</span>}
        <ChevronDownIcon class="ml-auto size-3 shrink-0 opacity-50" />
      </span>
    </button>
  );
}

export interface HeaderProps {
  agent: Agent;
  profiles: ProfileSummary[];
  preferences: LauncherPreferences | null;
  selection: LaunchSelection;
  entries: DesktopAppEntries | null;
  resolution: ExecutableResolution | null;
  resolving: boolean;
  terminals: TerminalOption[];
  terminal: TerminalOption | undefined;
  workspaces: WorkspaceOption[];
  workspace: WorkspaceOption;
  workspacesLoading: boolean;
  sessionCounts: Record<string, number>;
  sessions: Session[];
  sessionsLoading: boolean;
  session: Session | undefined;
  showArchived: boolean;
  busy: boolean;
  launchReason: string | undefined;
  onLaunch: () => void;
  onOpenSettings: () => void;
  onOpenPath: () => void;
  onChooseTerminal: (id: string) => void;
  onChooseWorkspace: (path: string) => void;
  onNewWorkspace: () => void;
  onRemoveWorkspace: (option: WorkspaceOption) => void;
  onReorderWorkspaces: (fromPath: string, toPath: string) => void;
  onChooseSession: (id: string | null) => void;
  onToggleArchived: (on: boolean) => void;
}

function SummaryRow({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="grid grid-cols-[7rem_1fr] gap-2 text-xs">
      <span class="text-muted-foreground">{label}</span>
      <span class="min-w-0 break-words">{children}</span>
    </div>
  );
}

function ProfileSummaryCard({
  agent,
  profile,
  preferences,
}: {
  agent: Agent;
  profile: ProfileSummary | undefined;
  preferences: LauncherPreferences | null;
}) {
  const t = useT();
  if (!profile) {
    return (
      <div data-slot="profile-summary" class="flex flex-col gap-1.5 p-3">
        <SummaryRow label={t("Launch mode")}>{t("Direct launch")}</SummaryRow>
        <SummaryRow label={t("Route")}>{agent.direct_only ? t("Desktop app") : t("Native CLI login")}</SummaryRow>
        <SummaryRow label={t("API bridge")}>{t("Disabled")}</SummaryRow>
      </div>
    );
  }
  const summary = routeSummary(profile, agent.id, preferences, t);
  const bridgeCapable = isBridgeCapable(agent.id);
  const connection = bridgeCapable ? agentConnection(profile, preferences?.profileConnections, agent.id) : null;
  const desktop = isDesktopAgent(agent.id);
  let bridgeValue = t("Disabled");
  if (connection) {
    if (desktop) {
      bridgeValue =
        connection.status === "unsupported"
          ? t("Unsupported")
          : connection.status === "via_bridge"
            ? t("Desktop local bridge + API bridge")
            : t("Desktop local bridge");
    } else {
      bridgeValue = connection.status === "via_bridge" ? t("API bridge on") : connection.status === "native" ? t("Native") : t("Unsupported");
    }
  }
  const launchTarget = (profile.launchTargets ?? []).find((target) => target.id === agent.id);
  const clientApi = connection ? connection.selectedApiType : launchTarget?.apiType;
  const target = connection?.status === "via_bridge" ? connection.selected?.targetApiType : null;
  const showModels = connection && (connection.status === "via_bridge" || desktop);
  const models = connection?.selected?.models ?? [];
  return (
    <div data-slot="profile-summary" class="flex flex-col gap-1.5 p-3">
      <div class="flex items-center gap-2">
        <BrandIcon kind="provider" id={profile.provider} label={profile.providerLabel} fallback={profile.providerIcon ?? undefined} class="size-6" />
        <span class="text-sm font-semibold">{summary.title}</span>
        {summary.bridge && <BridgeBadge label={summary.bridgeLabel} />}
        <span class="text-xs text-muted-foreground">{summary.detail}</span>
      </div>
      <SummaryRow label={t("Provider")}>{summary.detail}</SummaryRow>
      <SummaryRow label={t("API kinds")}>{(profile.apiTypes ?? []).map(apiLongLabel).join(", ")}</SummaryRow>
      <SummaryRow label={t("Route")}>{summary.route}</SummaryRow>
      <SummaryRow label={desktop ? t("Desktop bridge") : t("API bridge")}>{bridgeValue}</SummaryRow>
      {clientApi && <SummaryRow label={t("Client API")}>{apiLongLabel(clientApi)}</SummaryRow>}
      {target && (
        <SummaryRow label={t("Target API")}>
          {summary.detail} {apiLongLabel(target)}
        </SummaryRow>
      )}
      {showModels && models.length > 0 && (
        <SummaryRow label={t("Model routes")}>
          {models.slice(0, 3).map((model, i) => (
            <div key={i} class="font-mono text-[11px]">
              {model.fakeModelId || model.upstreamModel} {"->"} {model.upstreamModel}
            </div>
          ))}
          {models.length > 3 && <div>{t("+{{count}} more", { count: models.length - 3 })}</div>}
        </SummaryRow>
      )}
    </div>
  );
}

export function AgentHeader(props: HeaderProps) {
  const t = useT();
  const { agent } = props;
  const [openSelector, setOpenSelector] = useState<SelectorName | null>(null);
  const profileRef = useRef<HTMLButtonElement>(null);
  const terminalRef = useRef<HTMLButtonElement>(null);
  const workspaceRef = useRef<HTMLButtonElement>(null);
  const sessionRef = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpenSelector(null), []);
  const toggle = (name: SelectorName) => setOpenSelector((current) => (current === name ? null : name));
  useEffect(() => setOpenSelector(null), [agent.id]);

  const profile =
    props.selection.kind === "profile" ? props.profiles.find((p) => p.id === (props.selection as { profileId: string }).profileId) : undefined;
  const summary = profile ? routeSummary(profile, agent.id, props.preferences, t) : null;
  const title = summary ? summary.title : t("Direct");
  const route = summary ? summary.route : agent.direct_only ? t("Desktop app") : t("Native CLI login");
  const detail = summary ? summary.detail : agent.direct_only ? t("Open desktop app") : t("Use existing CLI login");
  const path = props.resolving && !agent.direct_only ? { text: t("Checking path"), found: true } : pathLine(agent, props.preferences, props.entries, props.resolution, t);
  const resume = supportsResume(agent.id);
  const workspaceRows = [...props.workspaces.filter((w) => w.isDefault), ...props.workspaces.filter((w) => !w.isDefault)];
  const userPaths = workspaceRows.filter(isUserWorkspace).map((w) => w.path);

  const choose = (action: () => void) => {
    setOpenSelector(null);
    action();
  };

  let sessionTitle = t("New session");
  if (!resume) sessionTitle = t("Session resume unavailable");
  else if (props.sessionsLoading) sessionTitle = t("Loading…");
  else if (props.session) sessionTitle = props.session.title || props.session.shortId || props.session.sessionId;

  return (
    <section data-slot="agent-header" class="flex flex-col gap-3 rounded-lg border bg-card p-3">
      <div class="flex items-center gap-2">
        <BrandIcon kind="cli" id={agent.id} label={agent.display_name} class="size-8" />
        <h2 class="text-sm font-semibold">{agent.display_name}</h2>
        {!agent.direct_only && (
          <Button variant="ghost" size="icon-sm" aria-label={t("Agent settings")} title={t("Agent settings")} onClick={props.onOpenSettings}>
            <SettingsIcon />
          </Button>
        )}
      </div>
      <div class="relative">
        <button
          ref={profileRef}
          type="button"
          data-slot="profile-line"
          class="flex w-full items-center gap-1 text-left text-xs"
          aria-expanded={openSelector === "profile"}
          title={detail}
          onClick={() => toggle("profile")}
        >
          <span class="font-medium">{title}</span>
          <span class="text-muted-foreground">·</span>
          <span class="truncate text-muted-foreground">{route}</span>
        </button>
        <SelectorPopup name="profile" open={openSelector === "profile"} triggerRef={profileRef} onClose={close}>
          <ProfileSummaryCard agent={agent} profile={profile} preferences={props.preferences} />
        </SelectorPopup>
      </div>
      {agent.id === "claude-desktop" && profile && (
        <div class="flex flex-col gap-1 text-[11px] text-muted-foreground">
          <p>{t("For Anthropic profiles, Claude Desktop opens the local bridge automatically on launch.")}</p>
          <p>
            {t(
              "Claude Desktop profile launch requires Developer Mode. Enable it in Claude Desktop: Help -> Troubleshooting -> Enable Developer Mode.",
            )}
          </p>
        </div>
      )}
      <div class="flex items-center gap-2 text-xs" data-slot="path-line">
        <span class={cn("truncate font-mono text-[11px]", !path.found && "text-destructive")} title={path.title}>
          {path.text}
        </span>
        <Button variant="link" size="xs" onClick={props.onOpenPath}>
          {t("Change agent path")}
        </Button>
      </div>
      {!agent.direct_only && (
        <div class="flex gap-2">
          <SelectorButton
            name="terminal"
            label={t("Terminal")}
            title={props.terminal ? terminalLabel(props.terminal, t) : t("Terminal")}
            open={openSelector === "terminal"}
            buttonRef={terminalRef}
            onClick={() => toggle("terminal")}
          />
          <SelectorButton
            name="workspace"
            label={t("Workspace")}
            title={workspaceLabel(props.workspace, t)}
            detail={props.workspacesLoading ? t("Loading…") : undefined}
            open={openSelector === "workspace"}
            buttonRef={workspaceRef}
            onClick={() => toggle("workspace")}
          />
          <SelectorButton
            name="session"
            label={t("Session")}
            title={sessionTitle}
            detail={resume && props.session ? t("resume") : undefined}
            disabled={!resume}
            open={openSelector === "session"}
            buttonRef={sessionRef}
            onClick={() => toggle("session")}
          />
        </div>
      )}
      <SelectorPopup name="terminal" open={openSelector === "terminal"} triggerRef={terminalRef} onClose={close}>
        <div class="p-2 text-xs font-semibold">{t("Switch terminal")}</div>
        <div class="flex flex-col overflow-y-auto p-1">
          {props.terminals.map((option) => {
            const disabled = props.busy || option.installed === false;
            return (
              <button
                key={option.id}
                type="button"
                data-slot="terminal-option"
                disabled={disabled}
                class="flex items-center gap-2 rounded px-2 py-1.5 text-left text-xs hover:bg-accent disabled:opacity-50"
                onClick={() => choose(() => props.onChooseTerminal(option.id))}
              >
                <span class="flex-1">{option.installed === false
                    ? t("{{label}} (not installed)", { label: terminalLabel(option, t) })
                    : terminalLabel(option, t)}</span>
                {option.id === props.terminal?.id && <CheckIcon class="size-3.5" />}
              </button>
            );
          })}
        </div>
      </SelectorPopup>
      <SelectorPopup name="workspace" open={openSelector === "workspace"} triggerRef={workspaceRef} onClose={close}>
        <div class="p-2 text-xs font-semibold">{t("Switch workspace")}</div>
        <div class="flex flex-col gap-0.5 overflow-y-auto p-1">
          {props.workspacesLoading && workspaceRows.length === 0 && <div class="p-2 text-xs text-muted-foreground">{t("Loading…")}</div>}
          <SortableList ids={userPaths} disabled={props.busy} onMove={props.onReorderWorkspaces}>
            {workspaceRows.map((option) => {
              const user = isUserWorkspace(option);
              const count = props.sessionCounts[option.path];
              const reason = user
                ? t("Reordering unavailable while launching")
                : option.isDefault
                  ? t("Default workspace is fixed")
                  : t("This item cannot be reordered");
              return (
                <SortableItem key={option.path} id={option.path} disabled={!user || props.busy}>
                  {({ handleProps }) => (
                    <div
                      role="option"
                      tabIndex={0}
                      data-slot="workspace-option"
                      aria-selected={option.path === props.workspace.path}
                      class="flex items-center gap-2 rounded px-2 py-1.5 text-xs hover:bg-accent"
                      onClick={() => choose(() => props.onChooseWorkspace(option.path))}
                      onKeyDown={(event) => {
                        if (event.key === "Enter" || event.key === " ") {
                          event.preventDefault();
                          choose(() => props.onChooseWorkspace(option.path));
                        }
                      }}
                    >
                      <DragHandle
                        label={t("Reorder {{label}}", { label: workspaceLabel(option, t) })}
                        disabled={!user || props.busy}
                        reason={reason}
                        handleProps={handleProps}
                      />
                      <span class="flex min-w-0 flex-1 flex-col">
                        <span class="flex items-center gap-1 font-medium">
                          {workspaceLabel(option, t)}
                          {option.isDefault && <DefaultBadge />}
                        </span>
                        <span class="truncate text-[11px] text-muted-foreground" title={option.path}>
                          {option.detail}
                        </span>
                      </span>
                      <span class="text-[11px] text-muted-foreground">{count ? String(count) : ""}</span>
                      {option.path === props.workspace.path && <CheckIcon class="size-3.5" />}
                      {user ? (
                        <WorkspaceMenu disabled={props.busy} onRemove={() => choose(() => props.onRemoveWorkspace(option))} />
                      ) : (
                        <DisabledActionsButton
                          reason={option.isDefault ? t("Default workspace cannot be edited or deleted") : t("No actions available")}
                        />
                      )}
                    </div>
                  )}
                </SortableItem>
              );
            })}
          </SortableList>
        </div>
        <button
          type="button"
          data-slot="new-workspace"
          disabled={props.busy}
          class="flex flex-col border-t px-3 py-2 text-left text-xs hover:bg-accent disabled:opacity-50"
          onClick={() => choose(props.onNewWorkspace)}
        >
          <span class="font-medium">{t("New workspace...")}</span>
          <span class="text-[11px] text-muted-foreground">{t("Choose folder...")}</span>
        </button>
      </SelectorPopup>
      <SelectorPopup name="session" open={openSelector === "session"} triggerRef={sessionRef} onClose={close}>
        {!resume ? (
          <div class="p-3 text-xs text-muted-foreground">
            {t("{{agent}} does not support selecting a session to resume", { agent: agent.display_name })}
          </div>
        ) : (
          <>
            <div class="flex items-center justify-between p-2 text-xs font-semibold">
              <span>{t("Switch session")}</span>
              {agent.id === "codex" && (
                <label class="flex items-center gap-1.5 text-[11px] font-normal">
                  {t("Show archived")}
                  <Switch size="sm" checked={props.showArchived} onCheckedChange={props.onToggleArchived} aria-label={t("Show archived")} />
                </label>
              )}
            </div>
            <div class="flex flex-col overflow-y-auto p-1">
              {props.sessions.length === 0 && <div class="p-2 text-xs text-muted-foreground">{t("No session in this workspace")}</div>}
              {props.sessions.map((session, index) => (
                <button
                  key={session.sessionId}
                  type="button"
                  data-slot="session-option"
                  class="flex flex-col rounded px-2 py-1.5 text-left text-xs hover:bg-accent"
                  onClick={() => choose(() => props.onChooseSession(session.sessionId))}
                >
                  <span class="flex items-center gap-1.5 font-medium">
                    <span class="truncate">{session.title || session.shortId}</span>
                    {session.archived && <span class="rounded bg-secondary px-1 text-[10px]">{t("Archived")}</span>}
                    {index === 0 && <span class="rounded bg-primary/10 px-1 text-[10px] text-primary">{t("Last session")}</span>}
                    {props.session?.sessionId === session.sessionId && <CheckIcon class="ml-auto size-3.5" />}
                  </span>
                  <span class="text-[11px] text-muted-foreground">
                    {session.shortId} · {relativeTime(session.updatedAt, t)}
                  </span>
                </button>
              ))}
            </div>
            <button
              type="button"
              data-slot="new-session"
              class="flex flex-col border-t px-3 py-2 text-left text-xs hover:bg-accent"
              onClick={() => choose(() => props.onChooseSession(null))}
            >
              <span class="font-medium">{t("New session")}</span>
              <span class="text-[11px] text-muted-foreground">{t("Quick Launch will start a new session")}</span>
            </button>
          </>
        )}
      </SelectorPopup>
      <TooltipButton
        data-slot="launch-button"
        size="lg"
        class="w-full font-semibold tracking-wider"
        disabled={props.busy || props.launchReason !== undefined}
        reason={props.busy ? t("Launch is already in progress") : props.launchReason}
        onClick={props.onLaunch}
      >
        {t("LAUNCH")}
      </TooltipButton>
    </section>
  );
}

export function ProfileGrid({
  agent,
  profiles,
  preferences,
  selection,
  busy,
  onDirect,
  onChoose,
  onClientApi,
  onNew,
  onEdit,
  onDuplicate,
  onDelete,
  onConnections,
  onReorder,
}: {
  agent: Agent;
  profiles: ProfileSummary[];
  preferences: LauncherPreferences | null;
  selection: LaunchSelection;
  busy: boolean;
  onDirect: () => void;
  onChoose: (profileId: string) => void;
  onClientApi: (profileId: string, api: string) => void;
  onNew: () => void;
  onEdit: (profileId: string) => void;
  onDuplicate: (profileId: string) => void;
  onDelete: (profile: ProfileSummary) => void;
  onConnections: (profileId: string) => void;
  onReorder: (fromId: string, toId: string) => void;
}) {
  const t = useT();
  const bridgeCapable = isBridgeCapable(agent.id);
  return (
    <section data-slot="profile-grid" class="grid grid-cols-[repeat(auto-fill,minmax(13rem,1fr))] gap-2">
      <SelectableCard onSelect={onNew} data-card="new">
        <div class="flex items-center gap-2">
          <DragHandle label={t("New profile")} disabled />
          <span class="text-xs font-semibold">{t("New profile")}</span>
        </div>
        <span class="text-[11px] text-muted-foreground">{t("Add a provider profile")}</span>
      </SelectableCard>
      <SelectableCard active={selection.kind === "direct"} disabled={busy} onSelect={onDirect} data-card="direct">
        <div class="flex items-center gap-2">
          <DragHandle label={t("Direct")} disabled reason={t("Direct profile is fixed")} />
          <span class="text-xs font-semibold">{t("Direct")}</span>
        </div>
        <span class="text-[11px] text-muted-foreground">{t("Use existing CLI login")}</span>
      </SelectableCard>
      <SortableList ids={profiles.map((p) => p.id)} disabled={busy} onMove={onReorder}>
        {profiles.map((profile) => {
          const result = launchability(profile, agent.id, preferences, t);
          const summary = routeSummary(profile, agent.id, preferences, t);
          const connection = bridgeCapable ? agentConnection(profile, preferences?.profileConnections, agent.id) : null;
          const nativeApis = connection ? connection.clientApiTypes.filter((route) => route.native).map((route) => route.apiType) : [];
          const showApiSelect = connection !== null && connection.agent.clientApiTypes.length > 1 && nativeApis.length > 0;
          const apiValue = connection && nativeApis.includes(connection.selectedApiType) ? connection.selectedApiType : nativeApis[0];
          const active = result.launchable && selection.kind === "profile" && selection.profileId === profile.id;
          return (
            <SortableItem key={profile.id} id={profile.id} disabled={busy}>
              {({ handleProps, dragging }) => (
                <SelectableCard
                  data-card="profile"
                  data-profile-id={profile.id}
                  active={active}
                  disabled={busy || !result.launchable}
                  dragging={dragging}
                  title={result.launchable ? undefined : result.reason}
                  onSelect={() => onChoose(profile.id)}
                >
                  <div class="flex items-center gap-2">
                    <DragHandle
                      label={t("Reorder {{label}}", { label: profile.label })}
                      disabled={busy}
                      reason={t("Reordering unavailable while launching")}
                      handleProps={handleProps}
                    />
                    <BrandIcon kind="provider" id={profile.provider} label={profile.providerLabel} fallback={profile.providerIcon ?? undefined} class="size-5" />
                    <span class="min-w-0 flex-1 truncate text-xs font-semibold">{profile.label}</span>
                    {summary.bridge && <BridgeBadge label={summary.bridgeLabel} />}
                    <ProfileMenu
                      onBridge={bridgeCapable ? () => onConnections(profile.id) : undefined}
                      onEdit={() => onEdit(profile.id)}
                      onDuplicate={() => onDuplicate(profile.id)}
                      onDelete={() => onDelete(profile)}
                    />
                  </div>
                  <span class="truncate text-[11px] text-muted-foreground" title={result.launchable ? summary.route : result.reason}>
                    {result.launchable ? summary.route : result.reason}
                  </span>
                  {showApiSelect && (
                    <select
                      data-slot="client-api-select"
                      aria-label={t("Client API")}
                      class="h-7 rounded-md border border-input bg-transparent px-1.5 text-[11px]"
                      value={apiValue}
                      disabled={busy}
                      onClick={(event) => event.stopPropagation()}
                      onKeyDown={(event) => event.stopPropagation()}
                      onChange={(event) => onClientApi(profile.id, (event.target as HTMLSelectElement).value)}
                    >
                      {nativeApis.map((api) => (
                        <option key={api} value={api}>
                          {apiLongLabel(api)}
                        </option>
                      ))}
                    </select>
                  )}
                </SelectableCard>
              )}
            </SortableItem>
          );
        })}
      </SortableList>
    </section>
  );
}

// The Launch tab: pick an agent, a profile (or Direct), a terminal, a workspace
// and optionally a session, then open the agent with one button.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ensureDesktopAppEntries } from "../../lib/api";
import { invoke, pickPath } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { useI18n } from "../../lib/i18n";
import { StatusMessage } from "../../components/page";
import { toast } from "../../components/toast";
import { AgentLaunchSettingsDialog } from "./AgentLaunchSettingsDialog";
import { AddDesktopAgentDialog, AgentPathDialog } from "./AgentPathDialog";
import { BridgeRecorder } from "./BridgeRecorder";
import type { CatalogProvider, StoredProfileDef } from "./editorModel";
import { windowLabelFor } from "./launchArgs";
import {
  agentWorkspace,
  isUserWorkspace,
  move,
  selectedSession,
  selectedTerminal,
  selectedWorkspaceOption,
  selectionReason,
  storedConnection,
  supportsResume,
} from "./launchModel";
import { ProfileConnectionsDialog } from "./ProfileConnectionsDialog";
import { type EditorResult, ProfileEditor } from "./ProfileEditor";
import {
  addableAgents,
  agentPath,
  chooseAgent,
  copySuffix,
  duplicateDraft,
  isEmptyConnection,
  nextCopyLabel,
  resolveSelection,
  type StoredProfile,
  visibleAgents,
} from "./screenModel";
import type {
  Agent,
  AgentLaunchArgs,
  DesktopAppEntries,
  ExecutableResolution,
  LaunchSelection,
  LauncherPreferences,
  ProfileConnectionPreference,
  ProfileSummary,
  Session,
  WorkspaceOption,
} from "./types";
import { AgentHeader, AgentRail, ProfileGrid } from "./views";

export interface LaunchProps {
  refreshToken: number;
}

export const SESSION_REFRESH_DELAYS_MS = [5000, 10000, 15000];

export function Launch({ refreshToken }: LaunchProps) {
  const { t, locale } = useI18n();
  const [loaded, setLoaded] = useState(false);
  const [banner, setBanner] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [catalog, setCatalog] = useState<CatalogProvider[]>([]);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [preferences, setPreferences] = useState<LauncherPreferences | null>(null);
  const [prefsVersion, setPrefsVersion] = useState(0);
  const [agents, setAgents] = useState<Agent[]>([]);
  const [entries, setEntries] = useState<DesktopAppEntries | null>(null);
  const [agentId, setAgentId] = useState<string | null>(null);
  const [selection, setSelection] = useState<LaunchSelection>({ kind: "direct" });
  const [sessionChoice, setSessionChoice] = useState<string | null>(null);
  const [listedWorkspaces, setListedWorkspaces] = useState<WorkspaceOption[] | null>(null);
  const [workspacesLoading, setWorkspacesLoading] = useState(false);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [sessionsLoading, setSessionsLoading] = useState(false);
  const [sessionCounts, setSessionCounts] = useState<Record<string, number>>({});
  const [showArchived, setShowArchived] = useState(false);
  const [resolution, setResolution] = useState<ExecutableResolution | null>(null);
  const [resolving, setResolving] = useState(false);
  const [editor, setEditor] = useState<{ profile: StoredProfileDef | null } | null>(null);
  const [connectionsFor, setConnectionsFor] = useState<string | null>(null);
  const [recorderOpen, setRecorderOpen] = useState(false);
  const [pathAgent, setPathAgent] = useState<Agent | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);

  const agentRef = useRef<string | null>(null);
  const workspaceRef = useRef<string>("");
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      for (const timer of timers.current) clearTimeout(timer);
      timers.current = [];
    };
  }, []);

  const fail = useCallback((error: unknown) => {
    if (alive.current) setBanner(errorText(error));
  }, []);

  const reloadPreferences = useCallback(async () => {
    const next = await invoke<LauncherPreferences>("launcher_get_preferences");
    if (!alive.current) return;
    setPreferences(next);
    setPrefsVersion((v) => v + 1);
  }, []);
  const reloadProfiles = useCallback(async () => {
    const next = await invoke<ProfileSummary[]>("profiles_list");
    if (alive.current) setProfiles(next ?? []);
  }, []);

  // Screen load: each answer that arrives is taken; the first failure goes to the banner.
  const loadScreen = useCallback(async (live: () => boolean) => {
    const results = await Promise.allSettled([
      invoke<CatalogProvider[]>("profiles_catalog").then((next) => live() && setCatalog(next ?? [])),
      invoke<ProfileSummary[]>("profiles_list").then((next) => live() && setProfiles(next ?? [])),
      invoke<LauncherPreferences>("launcher_get_preferences").then((next) => {
        if (!live()) return;
        setPreferences(next);
        setPrefsVersion((v) => v + 1);
      }),
    ]);
    if (!live()) return;
    const failed = results.find((result): result is PromiseRejectedResult => result.status === "rejected");
    if (failed) setBanner(errorText(failed.reason));
    setLoaded(true);
  }, []);

  // Loaded again whenever the refresh counter moves.
  useEffect(() => {
    let live = true;
    void loadScreen(() => live);
    invoke<Agent[]>("list_agents")
      .then(async (list) => {
        if (!live) return;
        setAgents(list ?? []);
        const apps = await ensureDesktopAppEntries(list ?? []);
        if (live) setEntries(apps as DesktopAppEntries | null);
      })
      .catch((error) => live && setBanner(errorText(error)));
    return () => {
      live = false;
    };
  }, [refreshToken]);

  const visible = useMemo(() => visibleAgents(agents, preferences, entries), [agents, preferences, entries]);
  const addable = useMemo(() => addableAgents(agents, preferences, entries), [agents, preferences, entries]);
  const chosenAgentId = chooseAgent(agentId, visible, preferences);
  useEffect(() => {
    if (chosenAgentId !== agentId) setAgentId(chosenAgentId);
  }, [chosenAgentId]);
  const agent = visible.find((a) => a.id === agentId) ?? null;

  // The launch selection follows the agent, its stored profile and the profile list.
  useEffect(() => {
    if (!agentId) return;
    const same = agentRef.current === agentId;
    if (!same) setSessionChoice(null);
    agentRef.current = agentId;
    setSelection((previous) => {
      const next = resolveSelection(previous, same, agentId, profiles, preferences);
      return JSON.stringify(next) === JSON.stringify(previous) ? previous : next;
    });
  }, [agentId, preferences, profiles]);

  // Executable resolution of a CLI agent, on a change of agent and after every preference reload.
  const resolve = useCallback(async (id: string, scan: boolean) => {
    setResolving(true);
    try {
      const answer = await invoke<ExecutableResolution>("launcher_agent_executable_resolution", { agentId: id, scan });
      if (alive.current && agentRef.current === id) setResolution(answer);
    } catch (error) {
      if (alive.current && agentRef.current === id) {
        setResolution(null);
        setBanner(errorText(error));
      }
    } finally {
      if (alive.current && agentRef.current === id) setResolving(false);
    }
  }, []);
  useEffect(() => {
    setResolution(null);
    if (!agent || agent.direct_only || !preferences) {
      setResolving(false);
      return;
    }
    void resolve(agent.id, false);
  }, [agent?.id, prefsVersion]);

  // Workspaces listed for the agent; a late answer after a newer request is dropped.
  const workspaceRequest = useRef(0);
  useEffect(() => {
    if (!agentId || !preferences) return;
    const request = ++workspaceRequest.current;
    setWorkspacesLoading(true);
    invoke<WorkspaceOption[]>("launcher_list_workspaces", { agentId })
      .then((list) => {
        if (alive.current && request === workspaceRequest.current) setListedWorkspaces(list ?? []);
      })
      .catch((error) => request === workspaceRequest.current && fail(error))
      .finally(() => {
        if (alive.current && request === workspaceRequest.current) setWorkspacesLoading(false);
      });
  }, [agentId, prefsVersion]);
  useEffect(() => setListedWorkspaces(null), [agentId]);

  const effective: LauncherPreferences | null = useMemo(() => {
    if (!preferences) return null;
    return {
      ...preferences,
      workspace: agentId ? agentWorkspace(preferences, agentId) : preferences.workspace,
      workspaceOptions: listedWorkspaces ?? preferences.workspaceOptions,
    };
  }, [preferences, agentId, listedWorkspaces]);
  const workspace = selectedWorkspaceOption(effective);
  const workspaceOptions = effective?.workspaceOptions ?? [];
  const terminal = selectedTerminal(effective);
  workspaceRef.current = workspace.path;

  const resume = agent ? supportsResume(agent.id) : false;
  // Sessions of the agent in the effective workspace.
  useEffect(() => {
    if (!agent || !resume || !workspace.path) {
      setSessions([]);
      setSessionChoice(null);
      setSessionsLoading(false);
      return;
    }
    let live = true;
    setSessionsLoading(true);
    invoke<Session[]>("launcher_list_sessions", { agentId: agent.id, workspacePath: workspace.path, includeArchived: showArchived })
      .then((list) => {
        if (!live) return;
        const answer = list ?? [];
        setSessions(answer);
        setSessionChoice((choice) => (choice && answer.some((s) => s.sessionId === choice) ? choice : null));
      })
      .catch(fail)
      .finally(() => live && setSessionsLoading(false));
    return () => {
      live = false;
    };
  }, [agent?.id, workspace.path, showArchived]);

  // Session counts of every workspace option.
  const optionPaths = workspaceOptions.map((o) => o.path).join("\n");
  useEffect(() => {
    if (!agent || !resume) {
      setSessionCounts({});
      return;
    }
    let live = true;
    const id = agent.id;
    const paths = optionPaths ? optionPaths.split("\n") : [];
    void Promise.all(
      paths.map(async (path) => {
        try {
          const list = await invoke<Session[]>("launcher_list_sessions", { agentId: id, workspacePath: path, includeArchived: false });
          return [path, (list ?? []).length] as const;
        } catch {
          return [path, 0] as const;
        }
      }),
    ).then((pairs) => {
      if (live) setSessionCounts(Object.fromEntries(pairs));
    });
    return () => {
      live = false;
    };
  }, [agent?.id, optionPaths]);

  const shownSessions = showArchived ? sessions : sessions.filter((s) => !s.archived);
  const session = selectedSession(sessionChoice, shownSessions);
  const selectedProfile = selection.kind === "profile" ? profiles.find((p) => p.id === selection.profileId) : undefined;
  const launchReason = agent ? selectionReason(selection, selectedProfile, agent.id, preferences, t) : undefined;

  // Runs a change guarded by the busy flag; failures go to the banner.
  const guarded = async (work: () => Promise<void>) => {
    setBusy(true);
    setBanner(null);
    try {
      await work();
    } catch (error) {
      fail(error);
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const unguarded = async (work: () => Promise<void>) => {
    setBanner(null);
    try {
      await work();
    } catch (error) {
      fail(error);
    }
  };

  const scheduleSessionRefresh = (id: string, path: string) => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
    if (!supportsResume(id) || !path) return;
    for (const delay of SESSION_REFRESH_DELAYS_MS) {
      timers.current.push(
        setTimeout(async () => {
          try {
            const list = (await invoke<Session[]>("launcher_list_sessions", { agentId: id, workspacePath: path, includeArchived: showArchived })) ?? [];
            if (!alive.current || agentRef.current !== id) return;
            setSessionCounts((counts) => ({ ...counts, [path]: list.filter((s) => !s.archived).length }));
            if (workspaceRef.current === path) {
              setSessions(list);
              setSessionChoice((choice) => (choice && list.some((s) => s.sessionId === choice) ? choice : null));
            }
          } catch {
            // a failed refresh changes nothing
          }
        }, delay),
      );
    }
  };

  const launch = () =>
    guarded(async () => {
      if (!agent) return;
      const chosen = agent.direct_only ? undefined : session;
      if (chosen) {
        if (selection.kind === "profile") {
          await invoke("profiles_launch_resume", { id: selection.profileId, launchTarget: agent.id, sessionId: chosen.sessionId });
        } else {
          await invoke("profiles_launch_direct_resume", { agentId: agent.id, sessionId: chosen.sessionId });
        }
        toast(t("Resume launch opened"));
        return;
      }
      if (selection.kind === "profile") await invoke("profiles_launch", { id: selection.profileId, launchTarget: agent.id });
      else await invoke("profiles_launch_direct", { agentId: agent.id });
      scheduleSessionRefresh(agent.id, workspace.path);
      toast(t("Quick launch opened"));
    });

  const chooseAgentTile = (id: string) =>
    unguarded(async () => {
      setAgentId(id);
      setSessionChoice(null);
      await invoke("launcher_set_selected_agent", { agentId: id });
      await reloadPreferences();
    });

  const chooseProfile = (profileId: string | null) =>
    unguarded(async () => {
      if (!agent) return;
      setSelection(profileId ? { kind: "profile", profileId } : { kind: "direct" });
      await invoke("launcher_set_agent_profile", { agentId: agent.id, profileId });
      await reloadPreferences();
    });

  const chooseClientApi = (profileId: string, api: string) =>
    unguarded(async () => {
      if (!agent) return;
      const stored = storedConnection(preferences?.profileConnections, profileId, agent.id) ?? {};
      await invoke("launcher_set_profile_connection", {
        profileId,
        agentId: agent.id,
        preference: { ...structuredClone(stored), selectedApiType: api },
      });
      await reloadPreferences();
    });

  const setWorkspace = (path: string) =>
    guarded(async () => {
      if (!agent) return;
      await invoke("launcher_set_workspace", { workspacePath: path, agentId: agent.id });
      await reloadPreferences();
      setSessionChoice(null);
    });

  const chooseWorkspace = (path: string) => {
    if (path === workspace.path) return;
    void setWorkspace(path);
  };

  const newWorkspace = async () => {
    const chosen = await pickPath({ directory: true, multiple: false, title: t("Choose Launch Workspace") });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) chooseWorkspace(path);
  };

  const removeWorkspace = (option: WorkspaceOption) => {
    if (!window.confirm(t('Remove workspace "{{label}}"?', { label: option.label }))) return;
    void guarded(async () => {
      await invoke("launcher_remove_workspace", { workspacePath: option.path });
      await reloadPreferences();
      setSessionChoice(null);
      toast(t("Workspace removed"));
    });
  };

  // Moves one item of a list; an unchanged order sends nothing.
  const reorder = (ids: string[], from: string, to: string, store: (next: readonly string[]) => Promise<void>, done: string) => {
    const next = move(ids, from, to);
    if (next === ids) return;
    void guarded(async () => {
      await store(next);
      toast(t(done));
    });
  };

  const reorderWorkspaces = (from: string, to: string) =>
    reorder(
      workspaceOptions.filter(isUserWorkspace).map((o) => o.path),
      from,
      to,
      async (next) => {
        await invoke("launcher_reorder_workspaces", { workspacePaths: next });
        await reloadPreferences();
      },
      "Workspace order updated",
    );

  const chooseTerminal = (id: string) => {
    if (id === terminal?.id) return;
    void guarded(async () => {
      await invoke("launcher_set_terminal", { terminalId: id });
      await reloadPreferences();
    });
  };

  const deleteProfile = (profile: ProfileSummary) => {
    if (!window.confirm(t('Delete profile "{{label}}"?', { label: profile.label }))) return;
    void guarded(async () => {
      await invoke("profiles_delete", { id: profile.id });
      await Promise.all([reloadProfiles(), reloadPreferences()]);
      toast(t("Profile deleted"));
    });
  };

  const duplicateProfile = (id: string) =>
    guarded(async () => {
      const source = await invoke<StoredProfile>("profiles_get", { id });
      const label = nextCopyLabel(
        source.label,
        profiles.map((p) => p.label),
        copySuffix(locale),
      );
      const created = await invoke<{ id: string }>("profiles_create", { draft: duplicateDraft(source, label) });
      try {
        const stored = preferences?.profileConnections?.[id] ?? {};
        const copies = Object.entries(stored).filter(([, preference]) => !isEmptyConnection(preference));
        const results = await Promise.allSettled(
          copies.map(([agentKey, preference]) =>
            invoke("launcher_set_profile_connection", { profileId: created.id, agentId: agentKey, preference: structuredClone(preference) }),
          ),
        );
        const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
        if (failed) throw failed.reason;
      } catch (error) {
        let message = errorText(error);
        try {
          await invoke("profiles_delete", { id: created.id });
        } catch (rollback) {
          message = `${message}. ${t("Rollback failed")}: ${errorText(rollback)}`;
        }
        await Promise.allSettled([reloadProfiles(), reloadPreferences()]);
        throw message;
      }
      await Promise.all([reloadProfiles(), reloadPreferences()]);
      toast(t("Profile duplicated"));
    });

  const reorderProfiles = (from: string, to: string) =>
    reorder(
      profiles.map((p) => p.id),
      from,
      to,
      async (next) => {
        await invoke("profiles_reorder", { profileIds: next });
        await reloadProfiles();
      },
      "Profile order updated",
    );

  const editProfile = (id: string) =>
    unguarded(async () => {
      const profile = await invoke<StoredProfileDef>("profiles_get", { id });
      setEditor({ profile });
    });

  const saveEditor = async (result: EditorResult) => {
    if (result.kind === "create") await invoke("profiles_create", { draft: result.draft });
    else await invoke("profiles_upsert", { id: result.id, draft: result.draft });
    await loadScreen(() => alive.current);
  };

  const saveConnection = async (profileId: string, agentKey: string, preference: ProfileConnectionPreference) => {
    await invoke("launcher_set_profile_connection", { profileId, agentId: agentKey, preference });
    await reloadPreferences();
  };

  // Errors of the agent dialogs go to the banner and back to the dialog.
  const reported = async (work: () => Promise<void>, guard: boolean) => {
    if (guard) setBusy(true);
    setBanner(null);
    try {
      await work();
    } catch (error) {
      fail(error);
      throw error;
    } finally {
      if (guard && alive.current) setBusy(false);
    }
  };

  const saveLaunchArgs = (launchArgs: AgentLaunchArgs) =>
    reported(async () => {
      if (!agent) return;
      await invoke("launcher_set_agent_launch_args", { agentId: agent.id, launchArgs });
      await reloadPreferences();
      toast(t("Agent launch settings updated"));
    }, true);

  const savePath = (target: Agent, path: string | null, label: string | null) =>
    reported(async () => {
      await invoke("launcher_set_agent_executable_path", { agentId: target.id, executablePath: path, executableSourceLabel: label });
      await reloadPreferences();
      toast(t("Agent launch path updated"));
    }, false);

  const updateAgent = (target: Agent, executablePath: string) =>
    reported(async () => {
      await invoke("launcher_update_agent", { agentId: target.id, executablePath });
      await resolve(target.id, false);
      toast(t("Agent updated"));
    }, true);

  const openPathDialog = (target: Agent) => {
    setPathAgent(target);
    if (!target.direct_only && target.id === agentRef.current) void resolve(target.id, false);
  };

  if (!loaded) {
    return (
      <div data-slot="launch-screen" class="p-3 text-xs text-muted-foreground">
        {t("Loading…")}
      </div>
    );
  }

  const connectionsProfile = connectionsFor ? profiles.find((p) => p.id === connectionsFor) : undefined;
  const windowLabel = agent
    ? windowLabelFor(agent.display_name, selectedProfile?.label, Boolean(session && !agent.direct_only))
    : undefined;

  return (
    <div data-slot="launch-screen" class="flex h-full min-h-0">
      <AgentRail agents={visible} addable={addable} selectedId={agent?.id ?? null} onChoose={(id) => void chooseAgentTile(id)} onAdd={() => setAddOpen(true)} />
      <main class="flex min-w-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        {banner && <StatusMessage data-slot="launch-banner">{banner}</StatusMessage>}
        {!preferences ? (
          <div class="text-xs text-muted-foreground">{t("Loading…")}</div>
        ) : !agent ? (
          <div data-slot="no-agents" class="p-4 text-xs text-muted-foreground">
            {addable.length > 0 ? t("Add desktop agent") : t("No launch agents enabled")}
          </div>
        ) : (
          <>
            <AgentHeader
              agent={agent}
              profiles={profiles}
              preferences={preferences}
              selection={selection}
              entries={entries}
              resolution={resolution}
              resolving={resolving}
              terminals={effective?.options ?? []}
              terminal={terminal}
              workspaces={workspaceOptions}
              workspace={workspace}
              workspacesLoading={workspacesLoading}
              sessionCounts={sessionCounts}
              sessions={shownSessions}
              sessionsLoading={sessionsLoading}
              session={session}
              showArchived={showArchived}
              busy={busy}
              launchReason={launchReason}
              onLaunch={() => void launch()}
              onOpenSettings={() => setSettingsOpen(true)}
              onOpenPath={() => openPathDialog(agent)}
              onChooseTerminal={chooseTerminal}
              onChooseWorkspace={chooseWorkspace}
              onNewWorkspace={() => void newWorkspace()}
              onRemoveWorkspace={removeWorkspace}
              onReorderWorkspaces={reorderWorkspaces}
              onChooseSession={setSessionChoice}
              onToggleArchived={setShowArchived}
            />
            <ProfileGrid
              agent={agent}
              profiles={profiles}
              preferences={preferences}
              selection={selection}
              busy={busy}
              onDirect={() => void chooseProfile(null)}
              onChoose={(id) => void chooseProfile(id)}
              onClientApi={(id, api) => void chooseClientApi(id, api)}
              onNew={() => setEditor({ profile: null })}
              onEdit={(id) => void editProfile(id)}
              onDuplicate={(id) => void duplicateProfile(id)}
              onDelete={deleteProfile}
              onConnections={setConnectionsFor}
              onReorder={reorderProfiles}
            />
          </>
        )}
      </main>
      {editor && (
        <ProfileEditor open catalog={catalog} profile={editor.profile} onClose={() => setEditor(null)} onSave={saveEditor} />
      )}
      {agent && connectionsProfile && (
        <ProfileConnectionsDialog
          open
          profile={connectionsProfile}
          agentId={agent.id}
          connections={preferences?.profileConnections}
          onClose={() => setConnectionsFor(null)}
          onSave={(agentKey, preference) => saveConnection(connectionsProfile.id, agentKey, preference)}
          onRecord={() => setRecorderOpen(true)}
        />
      )}
      <BridgeRecorder open={recorderOpen} onClose={() => setRecorderOpen(false)} />
      {agent && settingsOpen && !agent.direct_only && (
        <AgentLaunchSettingsDialog
          open
          agent={agent}
          preference={preferences?.agentPreferences?.[agent.id]}
          workspacePath={workspace.path}
          windowLabel={windowLabel}
          busy={busy}
          onClose={() => setSettingsOpen(false)}
          onSave={saveLaunchArgs}
        />
      )}
      {pathAgent && (
        <AgentPathDialog
          open
          agent={pathAgent}
          preference={preferences?.agentPreferences?.[pathAgent.id]}
          resolution={pathAgent.id === agent?.id ? resolution : null}
          resolving={pathAgent.id === agent?.id ? resolving : false}
          fallbackPath={pathAgent.direct_only ? agentPath(pathAgent, null, entries, null) || null : null}
          busy={busy}
          onClose={() => setPathAgent(null)}
          onSave={(path, label) => savePath(pathAgent, path, label)}
          onRefresh={() => void resolve(pathAgent.id, true)}
          onUpdate={pathAgent.direct_only ? undefined : (path) => updateAgent(pathAgent, path)}
        />
      )}
      <AddDesktopAgentDialog
        open={addOpen}
        agents={addable}
        onClose={() => setAddOpen(false)}
        onPick={(picked) => {
          setAddOpen(false);
          setPathAgent(picked);
        }}
      />
    </div>
  );
}

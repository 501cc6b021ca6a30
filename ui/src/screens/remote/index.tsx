import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge";
import { apiFetch, apiPort, openExternalUrl, openWithAuthToken } from "../../lib/api";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { diffSettings, saveSettings, type JsonObject } from "../../lib/settings-patch";
import type { AgentsRuntimeState, ChannelsState, TunnelsState } from "../../lib/live";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { Switch } from "../../components/switch";
import { toast } from "../../components/toast";
import { ExternalLinkIcon, GlobeIcon, LoaderIcon, RefreshIcon } from "../../components/icons";
import {
  DIRECT,
  FOLLOW_DEFAULT,
  SaveChain,
  appDefaultAgent,
  agentProfile,
  applyChannelChoice,
  capitalise,
  channelChoice,
  channelDisplayName,
  channelIds,
  channelRunning,
  channelStatus,
  effectiveAgent,
  effectiveProfile,
  iconLetter,
  lastPathSegment,
  moveItem,
  orderAgentsForDisplay,
  profilesForAgent,
  runtimesForChannel,
  tunnelStatus,
  withChannelChoice,
  withChannelOrder,
  type AgentInfo,
  type LauncherPreferences,
  type ProfileInfo,
  type Tone,
} from "./model";

export interface RemoteDashboardProps {
  channels: ChannelsState;
  tunnels: TunnelsState;
  agents: AgentsRuntimeState;
  onConfigureChannel: (pluginId: string) => void;
  onDefaultsChanged: () => void;
}

const TONES: Record<Tone, string> = {
  good: "bg-emerald-500/10 text-emerald-700",
  warning: "bg-amber-500/10 text-amber-700",
  danger: "bg-destructive/10 text-destructive",
  muted: "bg-muted text-muted-foreground",
};

function ToneBadge({ label, tone }: { label: string; tone: Tone }) {
  return (
    <span data-slot="status-badge" data-tone={tone} class={cn("rounded-full px-2 py-0.5 text-[11px] font-medium", TONES[tone])}>
      {label}
    </span>
  );
}

function ChoiceSelect({
  label,
  value,
  onChange,
  children,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  children: ComponentChildren;
}) {
  return (
    <label class="flex flex-col gap-1 text-xs">
      <span class="font-medium">{label}</span>
      <select
        class="h-8 rounded-md border bg-background px-2"
        value={value}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {children}
      </select>
    </label>
  );
}

function Letter({ name }: { name: string }) {
  return (
    <span class="flex size-7 shrink-0 items-center justify-center rounded-md bg-muted text-xs font-semibold">
      {iconLetter(name)}
    </span>
  );
}

type Selection = { kind: "channel" | "tunnel"; id: string } | null;

export function RemoteDashboard({ channels, tunnels, agents: runtimes, onConfigureChannel, onDefaultsChanged }: RemoteDashboardProps) {
  const t = useT();
  const [loading, setLoading] = useState(true);
  const [settings, setSettingsState] = useState<JsonObject>({});
  const [agents, setAgents] = useState<AgentInfo[]>([]);
  const [profiles, setProfiles] = useState<ProfileInfo[]>([]);
  const [prefs, setPrefs] = useState<LauncherPreferences | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [selection, setSelection] = useState<Selection>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [defaultsForm, setDefaultsForm] = useState({ agent: "codex", profile: DIRECT });
  const [defaultsOpen, setDefaultsOpen] = useState(false);
  const [savingDefaults, setSavingDefaults] = useState(false);
  const shownRef = useRef<JsonObject>({});
  const savedRef = useRef<JsonObject>({});
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const setShown = (next: JsonObject) => {
    shownRef.current = next;
    if (mounted.current) setSettingsState(next);
  };
  const [chain] = useState(
    () =>
      new SaveChain(
        (patch) => saveSettings(patch),
        () => shownRef.current,
        setShown,
        (s) => (savedRef.current = s),
      ),
  );

  const formFromPrefs = (p: LauncherPreferences | null, list: AgentInfo[]) => ({
    agent: appDefaultAgent(p, list),
    profile: p?.defaultProfileId || DIRECT,
  });

  useEffect(() => {
    Promise.allSettled([
      invoke<JsonObject>("get_settings"),
      invoke<AgentInfo[]>("list_agents"),
      invoke<ProfileInfo[]>("profiles_list"),
      invoke<LauncherPreferences>("launcher_get_preferences"),
    ]).then((answers) => {
      if (!mounted.current) return;
      // What loaded is shown; the first failure goes to the notice line.
      const value = <T,>(i: number, fallback: T): T => {
        const answer = answers[i];
        return answer.status === "fulfilled" && answer.value != null ? (answer.value as T) : fallback;
      };
      const ordered = orderAgentsForDisplay(value<AgentInfo[]>(1, []));
      const p = value<LauncherPreferences | null>(3, null);
      savedRef.current = value<JsonObject>(0, {});
      setShown(savedRef.current);
      setAgents(ordered);
      setProfiles(value<ProfileInfo[]>(2, []));
      setPrefs(p);
      setDefaultsForm(formFromPrefs(p, ordered));
      const failed = answers.find((answer) => answer.status === "rejected");
      if (failed) setNotice(errorText(failed.reason));
      setLoading(false);
    });
  }, []);

  const ids = channelIds(channels.channels, settings);
  const entryOf = (id: string) => channels.channels.find((c) => c.instance_id === id);

  useEffect(() => {
    if (selection || loading) return;
    if (ids.length > 0) setSelection({ kind: "channel", id: ids[0] });
    else if (tunnels.tunnels.length > 0) setSelection({ kind: "tunnel", id: tunnels.tunnels[0].provider });
  }, [selection, loading, ids.join("\n"), tunnels.tunnels.length]);

  const selectChannel = (id: string) => {
    setSelection({ kind: "channel", id });
    void runtimes.refresh();
  };

  const agentName = (id: string) => agents.find((a) => a.id === id)?.display_name ?? id;
  const profileName = (id: string) =>
    id === DIRECT ? t("Direct") : (profiles.find((p) => p.id === id)?.label ?? id);
  const menuAgents =
    prefs?.enabledAgents && prefs.enabledAgents.length > 0
      ? agents.filter((a) => prefs.enabledAgents!.includes(a.id))
      : agents;

  const reorder = (from: number, to: number) => {
    if (loading || from === to) return;
    const prev = shownRef.current;
    const next = withChannelOrder(prev, moveItem(ids, from, to));
    setShown(next);
    chain
      .enqueue(() => ({ patch: diffSettings(prev, next), startedFrom: next }))
      .catch((error: unknown) => mounted.current && setNotice(errorText(error)));
  };

  const editChannel = (id: string, field: "agent_id" | "profile_id", value: string) => {
    setShown(withChannelChoice(shownRef.current, id, field, value));
    setNotice(null);
  };

  const saveChannel = async (id: string) => {
    setSaving(id);
    try {
      const choice = channelChoice(shownRef.current, id);
      await chain.enqueue(() => {
        const base = savedRef.current;
        return { patch: diffSettings(base, applyChannelChoice(base, id, choice)), startedFrom: shownRef.current };
      });
      const response = await apiFetch("/api/settings/reload", { method: "POST" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      if (mounted.current) toast(t("Remote defaults saved."));
    } catch (error) {
      if (mounted.current) setNotice(errorText(error));
    } finally {
      if (mounted.current) setSaving(null);
    }
  };

  const saveDefaults = async () => {
    setSavingDefaults(true);
    try {
      await invoke("launcher_set_default", {
        agentId: defaultsForm.agent,
        profileId: defaultsForm.profile === DIRECT ? null : defaultsForm.profile,
      });
      const p = await invoke<LauncherPreferences>("launcher_get_preferences");
      if (!mounted.current) return;
      setPrefs(p ?? null);
      setDefaultsForm(formFromPrefs(p ?? null, agents));
      setDefaultsOpen(false);
      onDefaultsChanged();
      toast(t("Default agent saved."));
    } catch (error) {
      if (mounted.current) setNotice(errorText(error));
    } finally {
      if (mounted.current) setSavingDefaults(false);
    }
  };

  const dragFrom = useRef<number | null>(null);

  const channelPane = (id: string) => {
    const entry = entryOf(id);
    const status = channelStatus(entry);
    const choice = channelChoice(settings, id);
    const agent = effectiveAgent(choice, prefs, agents);
    const profile = effectiveProfile(choice, prefs, agents);
    const sessions = runtimesForChannel(runtimes.agents, id);
    return (
      <div data-slot="channel-pane" data-channel={id} class="flex flex-col gap-4">
        <div class="flex items-center gap-3">
          <Letter name={channelDisplayName(id)} />
          <div class="min-w-0 flex-1">
            <div class="flex items-center gap-2">
              <h3 class="text-sm font-semibold">{channelDisplayName(id)}</h3>
              <ToneBadge label={t(status.label)} tone={status.tone} />
            </div>
            <div class="text-xs text-muted-foreground">{entry?.version ? `v${entry.version}` : t("Plugin status")}</div>
          </div>
          <Button size="sm" variant="outline" onClick={() => onConfigureChannel(entry?.kind || id)}>
            {t("Configure")}
          </Button>
          <span class="text-xs text-muted-foreground">{t(channelRunning(entry) ? "Enabled" : "Disabled")}</span>
          <Switch
            checked={channelRunning(entry)}
            aria-label={t("Toggle channel")}
            onCheckedChange={(on) => void (on ? channels.start(id) : channels.stop(id))}
          />
        </div>
        <section class="flex flex-col gap-2 rounded-md border p-3">
          <div class="flex items-center justify-between">
            <h4 class="text-xs font-semibold">{t("Agent configuration")}</h4>
            <div class="flex gap-2">
              <Button size="xs" variant="outline" onClick={() => void channels.restart(id)}>
                {t("Restart")}
              </Button>
              <Button size="xs" disabled={saving === id} onClick={() => void saveChannel(id)}>
                {t(saving === id ? "Saving…" : "Save")}
              </Button>
            </div>
          </div>
          <div class="grid gap-2 sm:grid-cols-2">
            <ChoiceSelect label={t("Agent")} value={choice.agent} onChange={(value) => editChannel(id, "agent_id", value)}>
                <option value={FOLLOW_DEFAULT}>{t("Follow app default")}</option>
                {menuAgents.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.display_name}
                  </option>
                ))}
              </ChoiceSelect>
            <ChoiceSelect label={t("Profile")} value={choice.profile} onChange={(value) => editChannel(id, "profile_id", value)}>
                <option value={FOLLOW_DEFAULT}>{t("Follow agent default")}</option>
                <option value={DIRECT}>{t("Direct")}</option>
                {profilesForAgent(profiles, agent, prefs).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.label || p.id}
                  </option>
                ))}
              </ChoiceSelect>
          </div>
          <div class="text-xs">
            <span class="text-muted-foreground">{t("Plugin directory")}: </span>
            <span class="font-mono">{entry?.plugin_dir || t("Unavailable")}</span>
          </div>
        </section>
        <section data-slot="current-setting" class="flex flex-col gap-1 rounded-md border p-3 text-xs">
          <h4 class="font-semibold">{t("Current setting")}</h4>
          <div>
            <span class="text-muted-foreground">{t("Agent")}: </span>
            <span data-testid="current-agent">{agent}</span>
          </div>
          <div>
            <span class="text-muted-foreground">{t("Profile")}: </span>
            <span data-testid="current-profile">{profile}</span>
          </div>
          {entry?.reason && (
            <div class="text-destructive">
              <span>{t("Reason")}: </span>
              {entry.reason}
            </div>
          )}
        </section>
        <section class="flex flex-col gap-2 rounded-md border p-3 text-xs">
          <div class="flex items-center justify-between">
            <h4 class="font-semibold">{t("Active sessions")}</h4>
            <Button size="icon-xs" variant="ghost" aria-label={t("Refresh")} onClick={() => void runtimes.refresh()}>
              <RefreshIcon />
            </Button>
          </div>
          {!runtimes.everLoaded && runtimes.loading ? (
            <div class="text-muted-foreground">{t("Loading…")}</div>
          ) : runtimes.error && sessions.length === 0 ? (
            <div class="text-destructive">{runtimes.error}</div>
          ) : sessions.length === 0 ? (
            <div class="text-muted-foreground">{t("No active agent session for this channel.")}</div>
          ) : (
            sessions.map((s) => (
              <div key={s.thread_id} class="flex items-center gap-2">
                <BrandIcon kind="cli" id={s.cli_kind || agent} />
                <span class="font-medium">{s.agent_title || s.agent_name || s.cli_kind}</span>
                <span class="font-mono text-muted-foreground">{s.session_id ? s.session_id.slice(0, 10) : t("No session yet")}</span>
                <span class="text-muted-foreground">{lastPathSegment(s.workspace) ?? t("Workspace")}</span>
                <span class="ml-auto">{t(s.busy ? "Busy" : "Idle")}</span>
              </div>
            ))
          )}
        </section>
      </div>
    );
  };

  const tunnelPane = (provider: string) => {
    const entry = tunnels.tunnels.find((x) => x.provider === provider);
    if (!entry) return null;
    const st = tunnelStatus(entry);
    const state = entry.status.state;
    const name = t("{{provider}} tunnel", { provider: capitalise(provider) });
    const approvalUrl = state === "awaiting_approval" ? (entry.status as { url?: string }).url : undefined;
    return (
      <div data-slot="tunnel-pane" data-provider={provider} class="flex flex-col gap-4">
        <div class="flex items-center gap-3">
          <Letter name={provider} />
          <div class="min-w-0 flex-1">
            <div class="flex items-center gap-2">
              <h3 class="text-sm font-semibold">{name}</h3>
              <ToneBadge label={t(st.label)} tone={st.tone} />
            </div>
            <div class="truncate text-xs text-muted-foreground">{entry.url || (st.detail ? t(st.detail) : t("No public URL"))}</div>
          </div>
          {approvalUrl && (
            <Button size="sm" variant="outline" onClick={() => void openExternalUrl(approvalUrl)}>
              {t("Enable Funnel")}
            </Button>
          )}
          {entry.url && (
            <Button size="sm" variant="outline" onClick={() => void openWithAuthToken(entry.url!)}>
              <ExternalLinkIcon class="size-3.5" />
              {t("Open")}
            </Button>
          )}
          {(state === "running" || state === "awaiting_approval") && (
            <Button size="sm" variant="destructive" onClick={() => void tunnels.kill(provider)}>
              {t("Stop")}
            </Button>
          )}
        </div>
        <section class="flex flex-col gap-1 rounded-md border p-3 text-xs">
          <h4 class="font-semibold">{t("Tunnel information")}</h4>
          <div>
            <span class="text-muted-foreground">{t("Provider")}: </span>
            {provider}
          </div>
          <div>
            <span class="text-muted-foreground">{t("Status")}: </span>
            {t(st.label)}
          </div>
          <div>
            <span class="text-muted-foreground">{t("Public URL")}: </span>
            {entry.url || t("Unavailable")}
          </div>
          <div>
            <span class="text-muted-foreground">{t("Uptime")}: </span>
            {`${entry.uptime_secs}s`}
          </div>
          {st.detail && (
            <div class="text-destructive">
              <span>{t("Reason")}: </span>
              {t(st.detail)}
            </div>
          )}
        </section>
      </div>
    );
  };

  const defaultProfileOptions = profilesForAgent(profiles, defaultsForm.agent, prefs);

  return (
    <div data-slot="remote-dashboard" data-screen="remote" class="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
      <div class="flex items-start justify-between gap-3">
        <div>
          <h2 class="text-[13px] font-semibold">{t("Remote Access")}</h2>
          <p class="text-[11px] text-muted-foreground">{t("Configure messaging apps and remote access.")}</p>
        </div>
        <div class="relative flex items-center gap-2">
          <Button size="sm" variant="outline" onClick={() => void openWithAuthToken(`http://127.0.0.1:${apiPort()}/qb/`)}>
            <GlobeIcon class="size-3.5" />
            {t("Web App")}
          </Button>
          <Button
            size="sm"
            variant="outline"
            data-testid="default-agent-trigger"
            aria-expanded={defaultsOpen}
            disabled={loading}
            onClick={() => setDefaultsOpen(!defaultsOpen)}
          >
            <BrandIcon kind="cli" id={appDefaultAgent(prefs, agents)} />
            <span class="flex flex-col items-start leading-tight">
              <span class="text-[10px] text-muted-foreground">{t("Default agent")}</span>
              <span class="text-xs">
                {agentName(appDefaultAgent(prefs, agents))} · {profileName(prefs?.defaultProfileId || DIRECT)}
              </span>
            </span>
          </Button>
          {defaultsOpen && (
            <div data-slot="default-agent-menu" class="absolute top-11 right-0 z-50 flex w-64 flex-col gap-2 rounded-md border bg-popover p-3 text-xs shadow-md">
              <ChoiceSelect
                label={t("Default agent")}
                value={defaultsForm.agent}
                onChange={(value) => setDefaultsForm({ agent: value, profile: agentProfile(prefs, value) || DIRECT })}
              >
                  {menuAgents.map((a) => (
                    <option key={a.id} value={a.id}>
                      {a.display_name}
                    </option>
                  ))}
                </ChoiceSelect>
              <ChoiceSelect
                label={t("Profile")}
                value={defaultsForm.profile}
                onChange={(value) => setDefaultsForm({ ...defaultsForm, profile: value })}
              >
                  <option value={DIRECT}>{t("Direct")}</option>
                  {defaultProfileOptions.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.label || p.id}
                    </option>
                  ))}
                </ChoiceSelect>
              <Button size="sm" disabled={savingDefaults} onClick={() => void saveDefaults()}>
                {t(savingDefaults ? "Saving…" : "Save")}
              </Button>
            </div>
          )}
        </div>
      </div>
      {notice && (
        <div role="alert" data-slot="notice" class="rounded-md bg-destructive/10 px-2.5 py-1.5 text-xs text-destructive">
          {t(notice)}
        </div>
      )}
      <div class="flex min-h-0 flex-1 gap-3">
        <nav class="flex w-64 shrink-0 flex-col gap-3">
          <section>
            <h3 class="mb-1 flex items-center justify-between text-xs font-semibold">
              <span>{t("Messaging apps")}</span>
              <span class="text-muted-foreground">{ids.length}</span>
            </h3>
            {ids.length === 0 ? (
              <p class="text-xs text-muted-foreground">{t("No messaging apps enabled")}</p>
            ) : (
              <ul class="flex flex-col gap-1" data-slot="channel-list">
                {ids.map((id, index) => {
                  const entry = entryOf(id);
                  const status = channelStatus(entry);
                  const choice = channelChoice(settings, id);
                  const agent = effectiveAgent(choice, prefs, agents);
                  const profile = effectiveProfile(choice, prefs, agents);
                  const label = channelDisplayName(id);
                  const selected = selection?.kind === "channel" && selection.id === id;
                  return (
                    <li
                      key={id}
                      data-channel={id}
                      draggable={!loading}
                      onDragStart={() => (dragFrom.current = index)}
                      onDragOver={(e) => e.preventDefault()}
                      onDrop={(e) => {
                        e.preventDefault();
                        if (dragFrom.current !== null) reorder(dragFrom.current, index);
                        dragFrom.current = null;
                      }}
                      onDragEnd={() => (dragFrom.current = null)}
                      class={cn(
                        "flex items-center gap-2 rounded-md border p-2",
                        selected ? "border-primary bg-primary/5" : "hover:bg-accent",
                      )}
                    >
                      <button
                        type="button"
                        class="cursor-grab px-0.5 text-muted-foreground disabled:cursor-not-allowed"
                        aria-label={t("Reorder {{label}}", { label })}
                        disabled={loading}
                        onKeyDown={(e) => {
                          if (e.key === "ArrowUp" && index > 0) {
                            e.preventDefault();
                            reorder(index, index - 1);
                          } else if (e.key === "ArrowDown" && index < ids.length - 1) {
                            e.preventDefault();
                            reorder(index, index + 1);
                          }
                        }}
                      >
                        ⋮⋮
                      </button>
                      <button type="button" class="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={() => selectChannel(id)}>
                        <Letter name={label} />
                        <span class="min-w-0 flex-1">
                          <span class="block truncate text-xs font-medium">{label}</span>
                          <span class="block truncate text-[11px] text-muted-foreground">
                            {agentName(agent)} · {profileName(profile)}
                          </span>
                        </span>
                        <ToneBadge label={t(status.label)} tone={status.tone} />
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
          <section>
            <h3 class="mb-1 flex items-center justify-between text-xs font-semibold">
              <span>{t("Remote access")}</span>
              <span class="text-muted-foreground">{tunnels.tunnels.length}</span>
            </h3>
            {tunnels.tunnels.length === 0 ? (
              <p class="text-xs text-muted-foreground">{t("No tunnel running")}</p>
            ) : (
              <ul class="flex flex-col gap-1">
                {tunnels.tunnels.map((tunnel) => {
                  const st = tunnelStatus(tunnel);
                  const selected = selection?.kind === "tunnel" && selection.id === tunnel.provider;
                  return (
                    <li key={tunnel.provider}>
                      <button
                        type="button"
                        data-provider={tunnel.provider}
                        class={cn(
                          "flex w-full items-center gap-2 rounded-md border p-2 text-left",
                          selected ? "border-primary bg-primary/5" : "hover:bg-accent",
                        )}
                        onClick={() => setSelection({ kind: "tunnel", id: tunnel.provider })}
                      >
                        <Letter name={tunnel.provider} />
                        <span class="min-w-0 flex-1">
                          <span class="block truncate text-xs font-medium">
                            {t("{{provider}} tunnel", { provider: capitalise(tunnel.provider) })}
                          </span>
                          <span class="block truncate text-[11px] text-muted-foreground">
                            {tunnel.url || (st.detail ? t(st.detail) : "")}
                          </span>
                        </span>
                        <ToneBadge label={t(st.label)} tone={st.tone} />
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
        </nav>
        <div class="min-w-0 flex-1">
          {loading ? (
            <div class="flex items-center gap-2 text-xs text-muted-foreground">
              <LoaderIcon class="size-3.5 animate-spin" />
              {t("Loading…")}
            </div>
          ) : selection?.kind === "channel" && ids.includes(selection.id) ? (
            channelPane(selection.id)
          ) : selection?.kind === "tunnel" && tunnels.tunnels.some((x) => x.provider === selection.id) ? (
            tunnelPane(selection.id)
          ) : (
            <p class="text-xs text-muted-foreground">{t("Select a remote entry.")}</p>
          )}
        </div>
      </div>
    </div>
  );
}

export default RemoteDashboard;

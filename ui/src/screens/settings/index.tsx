// The settings dialog: loads everything it edits when it opens, shows one tab at a time, and applies
// each tab through a settings patch and the tab's follow-up.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { apiFetch, getAuthToken } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import { profilesList } from "../../lib/commands";
import { errorText } from "../../lib/errorText";
import { useI18n } from "../../lib/i18n";
import { workspaceListSchema } from "../../lib/schema";
import { saveSettingsChanges } from "../../lib/settings-patch";
import { Dialog, DialogContent, DialogTitle } from "../../components/dialog";
import { cn } from "../../lib/cn";
import { useSignIn } from "../onboarding/ChannelsPanel";
import { applySettings, type ApplyDeps } from "./apply";
import { ImChannelTab, TunnelTab } from "./channels";
import type { SettingsTarget } from "../../lib/navigation";
import type { ApplyRequest, Busy, Notice, TabContext, TabId, TunnelProvider } from "./context";
import { AgentsTab, GeneralTab, ProxyTab } from "./general";
import {
  channelIds,
  isObject,
  pluginKey,
  readForm,
  sortAgents,
  sortInventory,
  upsertPlugin,
  type AgentInfo,
  type CategoryFilter,
  type DiscoveredPlugin,
  type JsonObject,
  type ManagedPlugin,
  type ProfileSummary,
  type RegistryPlugin,
  type SettingsForm,
  type StatusFilter,
} from "./model";
import { NoticeLine } from "./parts";
import { PluginsTab } from "./plugins";
import { ApiBridgeTab, MultimodalTab, WebSearchTab } from "./services";


export interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onServicesRestarted?: () => void;
  initialTarget?: SettingsTarget | null;
}

const TABS: { id: TabId; label: string }[] = [
  { id: "general", label: "General" },
  { id: "agents", label: "Agents" },
  { id: "api-bridge", label: "API Bridge" },
  { id: "web-search", label: "Web Search" },
  { id: "service-side", label: "Multimodal" },
  { id: "plugins", label: "Plugins" },
  { id: "im", label: "IM Channel" },
  { id: "tunnel", label: "Tunnel" },
  { id: "proxy", label: "Proxy" },
];

const applyDeps: ApplyDeps = {
  saveChanges: (loaded, next) => saveSettingsChanges(loaded, next),
  apiFetch,
  restartServices: () => invoke("restart_services"),
  fetchToken: getAuthToken,
};

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

const EMPTY_FORM = readForm({}, { agents: [], channelIds: [], workspacesDefault: "" });

export function SettingsDialog({ open, onOpenChange, onServicesRestarted, initialTarget }: SettingsDialogProps) {
  const { t, locale } = useI18n();
  const [tab, setTabState] = useState<TabId>("general");
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [settings, setSettings] = useState<JsonObject>({});
  const [agents, setAgents] = useState<AgentInfo[]>([]);
  const [registry, setRegistry] = useState<RegistryPlugin[]>([]);
  const [discovered, setDiscovered] = useState<DiscoveredPlugin[]>([]);
  const [tunnels, setTunnels] = useState<TunnelProvider[]>([]);
  const [inventory, setInventory] = useState<ManagedPlugin[]>([]);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [token, setToken] = useState("");
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState<Busy>("idle");
  const [form, setFormState] = useState<SettingsForm>(EMPTY_FORM);
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [pluginStatus, setPluginStatus] = useState<StatusFilter>("all");
  const [pluginCategory, setPluginCategory] = useState<CategoryFilter>("all");
  const [refreshRequested, setRefreshRequested] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [focusPluginId, setFocusPluginId] = useState<string | null>(null);
  // Each opening starts a new load; answers of an older one are dropped.
  const loadId = useRef(0);
  const autoRefreshArmed = useRef(false);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const setForm = useCallback((update: Partial<SettingsForm>) => setFormState((current) => ({ ...current, ...update })), []);
  const setTab = useCallback((next: TabId) => {
    setTabState(next);
    setNotice(null);
  }, []);

  useEffect(() => {
    if (!open) {
      loadId.current += 1;
      return;
    }
    const id = ++loadId.current;
    const current = () => loadId.current === id;
    setLoading(true);
    setLoaded(false);
    setInventory([]);
    setRefreshRequested(false);
    autoRefreshArmed.current = true;
    setToken("");
    setNotice(null);
    void (async () => {
      try {
        const [rawSettings, rawAgents, rawRegistry, rawDiscovered, rawTunnels, rawInventory, rawProfiles, workspaces] =
          await Promise.all([
            invoke("get_settings"),
            invoke("list_agents"),
            invoke("list_plugin_registry"),
            invoke("list_channel_plugins"),
            invoke("list_tunnels"),
            invoke("list_managed_plugins"),
            profilesList(),
            apiFetch("/api/workspaces").then(async (response) => {
              if (!response.ok) throw new Error(`HTTP ${response.status}`);
              return workspaceListSchema(await response.json());
            }),
          ]);
        if (!current()) return;
        const loadedSettings = isObject(rawSettings) ? rawSettings : {};
        const loadedAgents = sortAgents(list<AgentInfo>(rawAgents));
        const loadedRegistry = list<RegistryPlugin>(rawRegistry);
        const loadedDiscovered = list<DiscoveredPlugin>(rawDiscovered);
        setSettings(loadedSettings);
        setAgents(loadedAgents);
        setRegistry(loadedRegistry);
        setDiscovered(loadedDiscovered);
        setTunnels(list<TunnelProvider>(rawTunnels));
        setInventory(sortInventory(list<ManagedPlugin>(rawInventory)));
        setProfiles(list<ProfileSummary>(rawProfiles));
        setFormState(
          readForm(loadedSettings, {
            agents: loadedAgents,
            channelIds: channelIds({ registry: loadedRegistry, discovered: loadedDiscovered }),
            workspacesDefault: workspaces.default_workspace,
          }),
        );
        const serviceToken = await getAuthToken();
        if (!current()) return;
        setToken(serviceToken ?? "");
        setLoaded(true);
      } catch (error) {
        if (current()) setNotice({ variant: "error", message: errorText(error) });
      } finally {
        if (current()) setLoading(false);
      }
    })();
  }, [open]);

  // Opening on a target: its tab, and for the channels its plugin, for the plugins its filter.
  const targetKey = initialTarget
    ? JSON.stringify([initialTarget.tab, initialTarget.tab === "im" ? initialTarget.pluginId : "", initialTarget.nonce])
    : "";
  useEffect(() => {
    if (!open || !initialTarget) return;
    setTab(initialTarget.tab);
    if (initialTarget.tab === "im") setFocusPluginId(initialTarget.pluginId);
    if (initialTarget.tab === "plugins") {
      setPluginStatus(initialTarget.pluginStatusFilter);
      setPluginCategory("all");
    }
  }, [open, targetKey]);

  const ready = loaded && !loading && busy === "idle";

  const signInConfigChange = useCallback(
    (id: string, key: string, value: string) =>
      setFormState((current) => ({
        ...current,
        channelConfigs: { ...current.channelConfigs, [id]: { ...current.channelConfigs[id], [key]: value } },
      })),
    [],
  );
  const signIn = useSignIn(open, discovered, form.channelConfigs, signInConfigChange);

  const apply = useCallback(
    async (request: ApplyRequest) => {
      setBusy(request.busy);
      setNotice(null);
      try {
        const loadedSettings = settingsRef.current;
        const outcome = await applySettings(applyDeps, loadedSettings, request.build(loadedSettings), request.followUp);
        setSettings(outcome.settings);
        if (outcome.token !== undefined) setToken(outcome.token ?? "");
        if (request.notify !== false) onServicesRestarted?.();
        setNotice({ variant: "success", message: request.success });
      } catch (error) {
        setNotice({ variant: "error", message: errorText(error) });
      } finally {
        setBusy("idle");
      }
    },
    [onServicesRestarted],
  );

  const installManaged = useCallback(async (category: string, id: string) => {
    const key = pluginKey({ category, id });
    setInstalling((keys) => new Set([...keys, key]));
    setNotice(null);
    try {
      const item = (await invoke("install_managed_plugin", { request: { category, id } })) as ManagedPlugin;
      setInventory((items) => upsertPlugin(items, item));
      if (category === "im") setDiscovered(list<DiscoveredPlugin>(await invoke("list_channel_plugins")));
      setNotice({ variant: "success", message: "Plugin refreshed." });
    } catch (error) {
      setNotice({ variant: "error", message: errorText(error) });
    } finally {
      setInstalling((keys) => new Set([...keys].filter((existing) => existing !== key)));
    }
  }, []);

  const refreshPlugins = useCallback(async () => {
    setRefreshRequested(true);
    setRefreshing(true);
    try {
      setInventory(sortInventory(list<ManagedPlugin>(await invoke("refresh_managed_plugins"))));
    } catch (error) {
      setNotice({ variant: "error", message: errorText(error) });
    } finally {
      setRefreshing(false);
    }
  }, []);

  // The first showing of the Plugins tab after each load refreshes the statuses once.
  useEffect(() => {
    if (open && tab === "plugins" && !loading && autoRefreshArmed.current) {
      autoRefreshArmed.current = false;
      void refreshPlugins();
    }
  }, [open, tab, loading, refreshPlugins]);

  const ctx: TabContext = useMemo(
    () => ({
      t,
      locale,
      settings,
      agents,
      registry,
      discovered,
      tunnels,
      inventory,
      profiles,
      token,
      loading,
      loaded,
      ready,
      busy,
      form,
      setForm,
      setNotice,
      setBusy,
      apply,
      installing,
      installManaged,
      setTab,
      onServicesRestarted,
      setToken,
      pluginStatus,
      setPluginStatus,
      pluginCategory,
      setPluginCategory,
      refreshRequested,
      refreshing,
      refreshPlugins,
      focusPluginId,
      signIn,
    }),
    [t, locale, settings, agents, registry, discovered, tunnels, inventory, profiles, token, loading, loaded, ready, busy,
      form, setForm, apply, installing, installManaged, setTab, onServicesRestarted, pluginStatus, pluginCategory,
      refreshRequested, refreshing, refreshPlugins, focusPluginId, signIn],
  );

  const openChange = (next: boolean) => {
    if (!next) setFocusPluginId(null);
    onOpenChange(next);
  };

  return (
    <Dialog open={open} onOpenChange={openChange}>
      <DialogContent
        data-slot="settings-dialog"
        data-screen="settings"
        class="flex h-[85vh] gap-0 overflow-hidden p-0 sm:max-w-5xl"
      >
        <nav class="flex w-48 shrink-0 flex-col gap-1 border-r bg-muted/40 p-3" aria-label={t("Settings")}>
          <DialogTitle class="px-2 pb-2 text-lg font-semibold">{t("Settings")}</DialogTitle>
          {TABS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              data-tab={entry.id}
              aria-current={tab === entry.id ? "page" : undefined}
              class={cn(
                "rounded-md px-2 py-1.5 text-left text-sm",
                tab === entry.id ? "bg-background font-medium shadow-xs" : "hover:bg-accent",
              )}
              onClick={() => setTab(entry.id)}
            >
              {t(entry.label)}
            </button>
          ))}
        </nav>
        {/* The right padding keeps the tabs' own buttons clear of the dialog's close button. */}
        <section class="min-w-0 flex-1 space-y-4 overflow-y-auto py-6 pr-12 pl-6">
          <NoticeLine notice={notice} t={t} />
          {loading && tab !== "general" ? (
            <p class="text-sm text-muted-foreground">{t("Loading…")}</p>
          ) : (
            <ActiveTab tab={tab} ctx={ctx} />
          )}
        </section>
      </DialogContent>
    </Dialog>
  );
}

function ActiveTab({ tab, ctx }: { tab: TabId; ctx: TabContext }) {
  switch (tab) {
    case "general":
      return <GeneralTab ctx={ctx} />;
    case "agents":
      return <AgentsTab ctx={ctx} />;
    case "api-bridge":
      return <ApiBridgeTab ctx={ctx} />;
    case "web-search":
      return <WebSearchTab ctx={ctx} />;
    case "service-side":
      return <MultimodalTab ctx={ctx} />;
    case "plugins":
      return <PluginsTab ctx={ctx} />;
    case "im":
      return <ImChannelTab ctx={ctx} />;
    case "tunnel":
      return <TunnelTab ctx={ctx} />;
    default:
      return <ProxyTab ctx={ctx} />;
  }
}

export default SettingsDialog;

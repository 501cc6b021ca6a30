import { lazy, Suspense } from "preact/compat";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../components/button";
import { CodeIcon, EyeIcon, LoaderIcon, RadioTowerIcon, RefreshIcon, RocketIcon, SettingsIcon } from "../components/icons";
import { LanguageMenu } from "../components/language-menu";
import { Tabs, TabsList, TabsTrigger } from "../components/tabs";
import { Toaster } from "../components/toast";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "../components/tooltip";
import { launcherGetPreferences } from "../lib/commands";
import { cn } from "../lib/cn";
import { useI18n } from "../lib/i18n";
import { useAgentsRuntimeState, useChannelsState, useTunnelsState } from "../lib/live";
import type { SettingsTarget } from "../lib/navigation";
import { APP_VERSION } from "../lib/release";
import { PluginUpdatesNotice, UpdateNotice } from "./notices";
import { SplashOverlay } from "./splash";

const Launch = lazy(() => import("../screens/launch").then((m) => ({ default: m.Launch })));
const RemoteDashboard = lazy(() => import("../screens/remote").then((m) => ({ default: m.RemoteDashboard })));
const Previews = lazy(() => import("../screens/previews").then((m) => ({ default: m.Previews })));
const LocalApiWorkbench = lazy(() => import("../screens/local-api").then((m) => ({ default: m.LocalApiWorkbench })));
const SettingsDialog = lazy(() => import("../screens/settings").then((m) => ({ default: m.SettingsDialog })));

export type TabId = "launch" | "remote" | "previews" | "localApi";


export const SERVER_START_LIMIT_MS = 30000;
export const ERROR_RETRY_MS = 2000;

function ContentLoader() {
  return (
    <div class="flex flex-1 items-center justify-center" data-slot="content-loader">
      <LoaderIcon class="size-5 animate-spin text-muted-foreground" />
    </div>
  );
}

/** The main shell: header with the four tabs, the error strip and the active screen. */
export function MainShell() {
  const { t } = useI18n();
  const [tab, setTab] = useState<TabId>("launch");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget>(null);
  const [launchReady, setLaunchReady] = useState(false);
  const [refreshToken, setRefreshToken] = useState(0);
  const mountedAt = useRef(Date.now());
  const [timedOut, setTimedOut] = useState(false);
  const [firstLoadSeen, setFirstLoadSeen] = useState(false);

  const channels = useChannelsState();
  const tunnels = useTunnelsState();
  const agents = useAgentsRuntimeState();

  const loadPreferences = useCallback(() => {
    void launcherGetPreferences()
      .catch(() => undefined)
      .finally(() => setLaunchReady(true));
  }, []);
  useEffect(loadPreferences, [loadPreferences]);

  const refreshAll = useCallback(() => {
    void channels.refresh();
    void tunnels.refresh();
    void agents.refresh();
    loadPreferences();
  }, [channels.refresh, tunnels.refresh, agents.refresh, loadPreferences]);

  const servicesChanged = useCallback(() => {
    refreshAll();
    setRefreshToken((value) => value + 1);
  }, [refreshAll]);

  const anyLoaded = channels.everLoaded || tunnels.everLoaded || agents.everLoaded;
  useEffect(() => {
    if (anyLoaded) setFirstLoadSeen(true);
  }, [anyLoaded]);

  const liveError = channels.error ?? tunnels.error ?? agents.error;

  // The server-start wait: retry 2 s after an error, give up 30 s after mounting.
  useEffect(() => {
    if (firstLoadSeen || timedOut) return;
    const left = SERVER_START_LIMIT_MS - (Date.now() - mountedAt.current);
    if (left <= 0) {
      setTimedOut(true);
      return;
    }
    const limit = setTimeout(() => setTimedOut(true), left);
    const retry = liveError !== null ? setTimeout(refreshAll, ERROR_RETRY_MS) : null;
    return () => {
      clearTimeout(limit);
      if (retry !== null) clearTimeout(retry);
    };
  });

  const openSettings = (target: SettingsTarget) => {
    setSettingsTarget(target);
    setSettingsOpen(true);
  };

  if (!firstLoadSeen) {
    if (!timedOut) return <SplashOverlay />;
    return (
      <div class="flex h-full flex-col items-center justify-center gap-3" data-slot="server-failed">
        <p class="text-sm">{t("Server failed to start")}</p>
        <Button
          variant="ghost"
          onClick={() => {
            setTimedOut(false);
            refreshAll();
          }}
        >
          <RefreshIcon />
          {t("Retry")}
        </Button>
      </div>
    );
  }

  const isMac = navigator.platform.includes("Mac");
  const selectTab = (value: string) => {
    if (value === "launch" && !launchReady) return;
    setTab(value as TabId);
  };

  return (
    <TooltipProvider>
      <div class="flex h-full flex-col" data-slot="main-shell">
        <header class={cn("relative flex h-12 shrink-0 items-center gap-3 border-b pr-3", isMac ? "pl-[82px]" : "pl-3")}>
          <div class="absolute inset-0" data-drag-region aria-hidden="true" />
          <div class="relative flex items-center gap-2">
            <img src={`${import.meta.env.BASE_URL}brand/quillbay-mark.svg`} alt="" width={20} height={20} draggable={false} />
            <span class="font-semibold">Quillbay</span>
            <span class="font-mono text-[11px] text-muted-foreground">@{APP_VERSION}</span>
            <UpdateNotice />
            <PluginUpdatesNotice onOpenPlugins={() => openSettings({ tab: "plugins", pluginStatusFilter: "updates", nonce: Date.now() })} />
          </div>
          <div class="relative flex flex-1 justify-center">
            <Tabs value={tab} onValueChange={selectTab}>
              <TabsList>
                {launchReady ? (
                  <TabsTrigger value="launch">
                    <RocketIcon />
                    {t("Launch")}
                  </TabsTrigger>
                ) : (
                  <Tooltip>
                    <TooltipTrigger tabIndex={0} title={t("Loading launch settings")} aria-label={t("Loading launch settings")}>
                      <TabsTrigger value="launch" disabled>
                        <RocketIcon />
                        {t("Launch")}
                      </TabsTrigger>
                    </TooltipTrigger>
                    <TooltipContent>{t("Loading launch settings")}</TooltipContent>
                  </Tooltip>
                )}
                <TabsTrigger value="remote">
                  <RadioTowerIcon />
                  {t("Remote")}
                </TabsTrigger>
                <TabsTrigger value="previews">
                  <EyeIcon />
                  {t("Previews")}
                </TabsTrigger>
                <TabsTrigger value="localApi">
                  <CodeIcon />
                  {t("Local API")}
                </TabsTrigger>
              </TabsList>
            </Tabs>
          </div>
          <div class="relative flex items-center gap-1">
            <LanguageMenu />
            <Button
              variant={settingsOpen ? "secondary" : "ghost"}
              size="icon-sm"
              title={t("Settings")}
              aria-label={t("Settings")}
              onClick={() => openSettings(null)}
            >
              <SettingsIcon />
            </Button>
          </div>
        </header>
        {liveError !== null && (
          <div role="alert" data-slot="error-strip" class="border-b bg-destructive/10 px-3 py-1 text-xs text-destructive">
            {liveError}
          </div>
        )}
        <main class="flex min-h-0 flex-1 flex-col" data-slot="content" data-tab={tab}>
          <Suspense fallback={<ContentLoader />}>
            {tab === "launch" && <Launch refreshToken={refreshToken} />}
            {tab === "remote" && (
              <RemoteDashboard
                channels={channels}
                tunnels={tunnels}
                agents={agents}
                onConfigureChannel={(pluginId: string) => openSettings({ tab: "im", pluginId, nonce: Date.now() })}
                onDefaultsChanged={servicesChanged}
              />
            )}
            {tab === "previews" && (
              <div class="min-h-0 flex-1 overflow-y-auto">
                <Previews />
              </div>
            )}
            {tab === "localApi" && <LocalApiWorkbench refreshToken={refreshToken} />}
          </Suspense>
        </main>
        {settingsOpen && (
          <Suspense fallback={null}>
            <SettingsDialog
              open={settingsOpen}
              onOpenChange={(open: boolean) => {
                setSettingsOpen(open);
                if (!open) setSettingsTarget(null);
              }}
              onServicesRestarted={servicesChanged}
              initialTarget={settingsTarget}
            />
          </Suspense>
        )}
        <Toaster />
      </div>
    </TooltipProvider>
  );
}

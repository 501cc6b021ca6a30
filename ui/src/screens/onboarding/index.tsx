import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { APP_VERSION } from "../../lib/release";
import { diffSettings, saveSettingsChanges, type JsonObject } from "../../lib/settings-patch";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { Checkbox } from "../../components/checkbox";
import { CheckIcon, LoaderIcon, SettingsIcon } from "../../components/icons";
import { LanguageMenu } from "../../components/language-menu";
import { ChannelsPanel, useSignIn } from "./ChannelsPanel";
import { InstallStep } from "./InstallStep";
import { TunnelPanel } from "./TunnelPanel";
import {
  applySkips,
  canSkipRemaining,
  effectiveSkipSet,
  primaryAction,
  shownReports,
  skipRemainingIds,
} from "./install-list";
import { InstallRunController, initialRunState, type InstallRunState, type StartkitChoices } from "./install-run";
import { mergeReports, statusText, statusTone, type StartkitItemReport, type Tone } from "./reports";
import {
  STEPS,
  agentCardReport,
  agentIdOf,
  agentPlaceholder,
  agentReportId,
  baseChoices,
  buildSettings,
  installCandidates,
  installedPluginReports,
  keys,
  markAgentReports,
  mergeInstalledPluginReports,
  mergeTunnelAnswer,
  pluginPlaceholder,
  pluginReportId,
  remoteCardOrder,
  remoteCardText,
  shownAgents,
  sourceOptions,
  storedChoices,
  tunnelPlaceholder,
  tunnelReportIds,
  updateLine,
  type AgentDefinition,
  type DiscoveredPlugin,
  type RegistryPlugin,
  type Step,
  type TunnelProvider,
  type VerboseFlags,
  type WizardInputs,
} from "./wizard-model";

const STEP_LABELS: Record<Step, string> = {
  agents: "Agents",
  im: "IM",
  remote: "Remote",
  install: "Install",
  configure: "Config",
};

const SIDE: Record<Step, [string, string]> = {
  agents: [
    "Start with your coding agents.",
    "Claude Code and Codex CLI are recommended for daily vibe coding and vibe coding jobs.",
  ],
  im: ["Choose your messaging apps.", "Skip if you only use the coding agents on desktop."],
  remote: ["Configure remote access.", "Skip for local-only use."],
  install: ["Install Components.", "System tools are checked; selected plugins and tunnel helpers are prepared."],
  configure: [
    "Complete the configuration.",
    "Fill in API keys and other required details for your selected options.",
  ],
};

const TONE_TEXT: Record<Tone, string> = {
  good: "text-emerald-600",
  primary: "text-primary",
  warning: "text-amber-600",
  danger: "text-destructive",
  muted: "text-muted-foreground",
};

function useRunState(controller: InstallRunController): InstallRunState {
  const [state, setState] = useState<InstallRunState>(initialRunState);
  useEffect(() => {
    setState(controller.state);
    return controller.watch(() => setState(controller.state));
  }, [controller]);
  return state;
}

function toggled(list: string[], id: string, on: boolean): string[] {
  if (on) return list.includes(id) ? list : [...list, id];
  return list.filter((x) => x !== id);
}

function withoutIds(set: ReadonlySet<string>, drop: (id: string) => boolean): Set<string> {
  return new Set([...set].filter((id) => !drop(id)));
}

/** A choice card: the whole card toggles, by pointer or by Space and Enter. */
function SelectCard({
  on,
  label,
  onToggle,
  children,
  ...data
}: {
  on: boolean;
  label: string;
  onToggle: () => void;
  children: ComponentChildren;
  [attribute: `data-${string}`]: string;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-pressed={on}
      {...data}
      class={cn("flex cursor-pointer items-center gap-3 rounded-md border p-3", on ? "border-primary bg-primary/5" : "hover:bg-accent")}
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onToggle();
        }
      }}
    >
      {children}
      <Checkbox checked={on} tabIndex={-1} aria-label={label} />
    </div>
  );
}

export function OnboardingWizard() {
  const t = useT();
  const [settings, setSettings] = useState<JsonObject>({});
  const [loaded, setLoaded] = useState(false);
  const [step, setStep] = useState<Step>("agents");
  const [manifest, setManifest] = useState<unknown>(null);
  const [agents, setAgents] = useState<AgentDefinition[]>([]);
  const [tunnels, setTunnels] = useState<TunnelProvider[]>([]);
  const [registry, setRegistry] = useState<RegistryPlugin[]>([]);
  const [discovered, setDiscovered] = useState<DiscoveredPlugin[]>([]);
  const [downloadSource, setDownloadSource] = useState("global");
  const [installPathMode, setInstallPathMode] = useState<"system" | "managed">("system");
  const [portableToolchain, setPortableToolchain] = useState(false);
  const [enabledAgents, setEnabledAgents] = useState<string[]>([]);
  const [enabledChannels, setEnabledChannels] = useState<string[]>([]);
  const [channelConfigs, setChannelConfigs] = useState<Record<string, Record<string, string>>>({});
  const [channelVerbose, setChannelVerbose] = useState<Record<string, VerboseFlags>>({});
  const [installingPlugins, setInstallingPlugins] = useState<Set<string>>(new Set());
  const [skipped, setSkipped] = useState<Set<string>>(new Set());
  const [tunnelProvider, setTunnelProvider] = useState("none");
  const [ngrokToken, setNgrokToken] = useState("");
  const [ngrokDomain, setNgrokDomain] = useState("");
  const [cfToken, setCfToken] = useState("");
  const [cfHostname, setCfHostname] = useState("");
  const [finishError, setFinishError] = useState<string | null>(null);
  const [finishing, setFinishing] = useState(false);
  const [agentReports, setAgentReports] = useState<StartkitItemReport[]>([]);
  const [pluginReports, setPluginReports] = useState<StartkitItemReport[]>([]);
  const [tunnelReports, setTunnelReports] = useState<StartkitItemReport[]>([]);
  const [moreAgents, setMoreAgents] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);

  const memory = useRef({
    agentScan: new Set<string>(),
    agentUpdate: new Set<string>(),
    pluginCheck: new Set<string>(),
    tunnelScan: new Set<string>(),
    install: new Set<string>(),
    options: null as string | null,
  });

  const [controller] = useState(
    () =>
      new InstallRunController({
        invoke: (command, args) => invoke(command, args),
        listen: (event, handler) => listen(event, (e) => handler(e.payload)),
        errorText: (e) => errorText(e),
      }),
  );
  const run = useRunState(controller);
  useEffect(() => () => controller.removeListeners(), [controller]);

  const toolchain = { downloadSource, installPathMode, portableToolchain };
  const optionsKey = keys.options(toolchain);

  // Initial load.
  useEffect(() => {
    let live = true;
    const load = async () => {
      const answers = await Promise.allSettled([
        invoke<JsonObject>("get_settings"),
        invoke<DiscoveredPlugin[]>("list_channel_plugins"),
        invoke<AgentDefinition[]>("list_agents"),
        invoke<TunnelProvider[]>("list_tunnels"),
        invoke<RegistryPlugin[]>("list_plugin_registry"),
        invoke<unknown>("startkit_manifest"),
      ]);
      if (!live) return;
      // Whatever loaded is used; a failed call leaves its part empty.
      const value = <T,>(i: number, fallback: T): T => {
        const answer = answers[i];
        return answer.status === "fulfilled" && answer.value != null ? (answer.value as T) : fallback;
      };
      const s = value<JsonObject>(0, {});
      const shown = shownAgents(value<AgentDefinition[]>(2, []));
      const reg = value<RegistryPlugin[]>(4, []);
      const stored = storedChoices(s, shown, reg);
      setSettings(s);
      setDiscovered(value<DiscoveredPlugin[]>(1, []));
      setAgents(shown);
      setTunnels(value<TunnelProvider[]>(3, []));
      setRegistry(reg);
      setManifest(value<unknown>(5, null));
      setDownloadSource(stored.downloadSource);
      setInstallPathMode(stored.installPathMode);
      setPortableToolchain(stored.portableToolchain);
      setEnabledAgents(stored.enabledAgents);
      setEnabledChannels(stored.enabledChannels);
      setChannelConfigs(stored.channelConfigs);
      setChannelVerbose(stored.channelVerbose);
      setTunnelProvider(stored.tunnelProvider);
      setNgrokToken(stored.ngrokToken);
      setNgrokDomain(stored.ngrokDomain);
      setCfToken(stored.cfToken);
      setCfHostname(stored.cfHostname);
      const failed = answers.find((answer) => answer.status === "rejected");
      if (failed) console.error("failed to load onboarding data", failed.reason);
    };
    load()
      .catch((error: unknown) => console.error("failed to load onboarding data", error))
      .finally(() => {
        if (live) setLoaded(true);
      });
    return () => {
      live = false;
    };
  }, []);

  // Changed startkit options make every earlier check stale.
  useEffect(() => {
    if (!loaded) return;
    const m = memory.current;
    if (m.options === null) {
      m.options = optionsKey;
      return;
    }
    if (m.options === optionsKey) return;
    m.options = optionsKey;
    m.agentScan.clear();
    m.agentUpdate.clear();
    m.pluginCheck.clear();
    m.tunnelScan.clear();
    m.install.clear();
    setAgentReports([]);
    setPluginReports([]);
    setTunnelReports([]);
    setSkipped(new Set());
    controller.reset();
  }, [loaded, optionsKey, controller]);

  const wizardInputs: WizardInputs = {
    settings,
    registry,
    discovered,
    enabledAgents,
    enabledChannels,
    channelConfigs,
    channelVerbose,
    tunnelProvider,
    ngrokToken,
    ngrokDomain,
    cfToken,
    cfHostname,
    downloadSource,
    installPathMode,
    portableToolchain,
  };
  const built = useMemo(() => buildSettings(wizardInputs), Object.values(wizardInputs));

  const choices: StartkitChoices = baseChoices(toolchain, {
    agents: enabledAgents,
    tunnel: tunnelProvider,
    channels: enabledChannels,
  });

  // Agent status scan.
  useEffect(() => {
    if (!loaded || step !== "agents" || agents.length === 0 || run.running) return;
    const ids = agents
      .map((a) => a.id)
      .sort()
      .filter((id) => !memory.current.agentScan.has(keys.agentScan(id, toolchain)));
    if (ids.length === 0) return;
    for (const id of ids) memory.current.agentScan.add(keys.agentScan(id, toolchain));
    setAgentReports((list) =>
      mergeReports(
        list,
        ids.map((id) => agentPlaceholder(agents.find((a) => a.id === id)!)),
      ),
    );
    invoke<StartkitItemReport[]>("scan_agent_install_status", {
      settings,
      choices: baseChoices(toolchain, { agents: ids }),
    })
      .then((reports) => setAgentReports((list) => mergeReports(list, reports ?? [])))
      .catch((error: unknown) => console.error("failed to scan agent install status", error));
  }, [loaded, step, agents, run.running, optionsKey]);

  const checkAgentUpdates = (candidates: string[]) => {
    const ids = candidates.filter((id) => !memory.current.agentUpdate.has(keys.agentUpdate(id, toolchain)));
    if (ids.length === 0) return;
    for (const id of ids) memory.current.agentUpdate.add(keys.agentUpdate(id, toolchain));
    setAgentReports((list) => markAgentReports(list, ids, "Checking updates"));
    invoke<StartkitItemReport[]>("check_agent_updates", {
      request: { agentIds: ids, choices: baseChoices(toolchain, { agents: ids }) },
    })
      .then((reports) => setAgentReports((list) => mergeReports(list, reports ?? [])))
      .catch((error: unknown) => {
        console.error("failed to check agent updates", error);
        setAgentReports((list) => markAgentReports(list, ids, "Unable to check updates"));
      });
  };

  // Installation facts of the registry plugins.
  useEffect(() => {
    if ((step !== "im" && step !== "install") || registry.length === 0) return;
    setPluginReports((list) => mergeInstalledPluginReports(list, installedPluginReports(registry, discovered)));
  }, [step, registry, discovered]);

  // Plugin update checks of the selected channels.
  useEffect(() => {
    if ((step !== "im" && step !== "install") || run.running) return;
    for (const id of [...enabledChannels].sort()) {
      const found = discovered.find((p) => p.id === id);
      const key = keys.pluginCheck(id, found?.version);
      if (memory.current.pluginCheck.has(key)) continue;
      memory.current.pluginCheck.add(key);
      setPluginReports((list) => mergeReports(list, [pluginPlaceholder(id, registry, discovered)]));
      invoke<StartkitItemReport[]>("check_plugin_updates", { request: { pluginIds: [id] } })
        .then((reports) => setPluginReports((list) => mergeReports(list, reports ?? [])))
        .catch((error: unknown) => console.error(`failed to check ${id} plugin updates`, error));
    }
  }, [step, enabledChannels, discovered, registry, run.running, optionsKey]);

  // Tunnel status scans.
  useEffect(() => {
    if (step !== "remote" || tunnels.length === 0) return;
    const providers = tunnels.filter((p) => p.id !== "none").sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    for (const provider of providers) {
      const key = keys.tunnelScan(provider.id, toolchain);
      if (memory.current.tunnelScan.has(key)) continue;
      memory.current.tunnelScan.add(key);
      setTunnelReports((list) => mergeReports(list, [tunnelPlaceholder(provider)]));
      invoke<StartkitItemReport[]>("scan_tunnel_status", {
        settings,
        choices: baseChoices(toolchain, { tunnel: provider.id }),
      })
        .then((reports) => setTunnelReports((list) => mergeTunnelAnswer(list, provider, reports ?? [])))
        .catch((error: unknown) => console.error(`failed to scan ${provider.id} tunnel status`, error));
    }
  }, [step, tunnels, optionsKey]);

  // Install list.
  const candidates = installCandidates(
    agentReports,
    pluginReports,
    tunnelReports,
    enabledAgents,
    enabledChannels,
    tunnelProvider,
  );
  const shown = shownReports(candidates, run);
  const skipSet = effectiveSkipSet(skipped, enabledChannels, shown);
  const installList = applySkips(shown, skipSet);

  // Agent update checks: on the agents step over checked agents, on the install step over the list.
  useEffect(() => {
    if (run.running) return;
    if (step === "agents") {
      checkAgentUpdates(
        agentReports.filter((r) => r.status === "ok").flatMap((r) => agentIdOf(r.id) ?? []),
      );
    } else if (step === "install") {
      checkAgentUpdates(installList.filter((r) => r.status === "ok").flatMap((r) => agentIdOf(r.id) ?? []));
    }
  });

  // The install step's environment check.
  const rescan = () => void controller.scan(built, choices);
  useEffect(() => {
    if (step !== "install" || run.running || run.scanning) return;
    const key = keys.install(toolchain, enabledAgents, enabledChannels, tunnelProvider);
    if (memory.current.install.has(key)) return;
    memory.current.install.add(key);
    rescan();
  }, [step, run.running, run.scanning, enabledAgents, enabledChannels, tunnelProvider, optionsKey]);

  // After a run, the installed plugins are listed again.
  const completed = run.complete && !run.running;
  useEffect(() => {
    if (!completed) return;
    invoke<DiscoveredPlugin[]>("list_channel_plugins")
      .then((plugins) => setDiscovered(plugins ?? []))
      .catch((error: unknown) => console.error("failed to refresh channel plugins", error));
  }, [completed]);

  const configChange = (id: string, key: string, value: string) =>
    setChannelConfigs((all) => ({ ...all, [id]: { ...(all[id] ?? {}), [key]: value } }));
  const signIn = useSignIn(step === "configure", discovered, channelConfigs, configChange);

  const installPlugin = async (id: string) => {
    setInstallingPlugins((s) => new Set(s).add(id));
    try {
      await invoke("install_plugin", { request: { pluginId: id } });
      setDiscovered((await invoke<DiscoveredPlugin[]>("list_channel_plugins")) ?? []);
    } catch (error) {
      console.error("Failed to install plugin", `${id}:`, error);
    } finally {
      setInstallingPlugins((s) => withoutIds(s, (x) => x === id));
    }
  };

  const finish = async () => {
    setFinishing(true);
    setFinishError(null);
    try {
      await saveSettingsChanges(settings, built);
      await controller.finish();
    } catch (error) {
      setFinishError(errorText(error));
      setFinishing(false);
    }
  };

  const startInstall = async () => {
    const result = await controller.start(diffSettings(settings, built), choices, installList, [...skipSet]);
    if (result !== null && typeof result === "object" && !Array.isArray(result)) setSettings(result as JsonObject);
  };

  if (!loaded) {
    return (
      <div data-slot="onboarding-wizard" data-screen="onboarding" class="flex h-full items-center justify-center text-sm text-muted-foreground">
        {t("Loading...")}
      </div>
    );
  }

  const active = run.running;
  const stepIndex = STEPS.indexOf(step);
  const primary = step === "install" ? primaryAction(installList, run) : null;

  const onPrimary = () => {
    if (step === "install" && primary) {
      if (primary.kind === "continue") setStep("configure");
      else if (primary.kind === "retry" || primary.kind === "install") void startInstall();
      else if (primary.kind === "check-again") {
        memory.current.agentScan.clear();
        memory.current.tunnelScan.clear();
        setAgentReports([]);
        setTunnelReports([]);
        rescan();
      }
      return;
    }
    if (step === "configure") {
      void finish();
      return;
    }
    setStep(STEPS[stepIndex + 1]);
  };

  const undoSkip = (id: string) => {
    setSkipped((s) => withoutIds(s, (x) => x === id));
    if (shown.find((r) => r.id === id)?.status === "skipped") rescan();
  };

  const sources = sourceOptions(manifest);
  const selectedRegistry = registry.filter((p) => enabledChannels.includes(p.id));
  const firstAgents = agents.filter((a) => a.id === "claude" || a.id === "codex");
  const otherAgents = agents.filter((a) => a.id !== "claude" && a.id !== "codex");

  const agentCard = (agent: AgentDefinition) => {
    const on = enabledAgents.includes(agent.id);
    const rid = agentReportId(agent.id);
    const raw = (run.reports.find((r) => r.id === rid) ?? agentReports.find((r) => r.id === rid)) as
      | StartkitItemReport
      | undefined;
    const report = agentCardReport(raw, on);
    const update = updateLine(report, t);
    const toggle = () => {
      setEnabledAgents((list) => toggled(list, agent.id, !on));
      setSkipped((s) => withoutIds(s, (x) => x === rid));
    };
    return (
      <SelectCard key={agent.id} on={on} label={agent.display_name} onToggle={toggle} data-agent={agent.id}>
        <BrandIcon kind="cli" id={agent.id} label={agent.display_name} />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-medium">{agent.display_name}</div>
          <div class={cn("truncate text-xs", TONE_TEXT[report ? statusTone(report.status) : "muted"])}>
            {report ? statusText(report, t) : t("Checking")}
          </div>
          {update && <div class="truncate text-[11px] text-muted-foreground">{update}</div>}
        </div>
      </SelectCard>
    );
  };

  const tunnelReportFor = (id: string) => {
    const ids = tunnelReportIds(id);
    return tunnelReports.find((r) => ids.includes(r.id));
  };

  const skipRemaining = () => setSkipped((s) => new Set([...s, ...skipRemainingIds(installList)]));

  return (
    <div data-slot="onboarding-wizard" data-screen="onboarding" class="flex h-full min-h-screen flex-col bg-background text-foreground">
      <header data-slot="wizard-header" class="flex items-center justify-between gap-3 border-b px-4 py-2">
        <div class="text-sm font-semibold">
          Quillbay<span class="text-muted-foreground">@{APP_VERSION}</span>
        </div>
        <ol class="flex items-center gap-2" aria-label={t("Setup steps")}>
          {STEPS.map((s, i) => (
            <li
              key={s}
              data-step={s}
              aria-current={s === step ? "step" : undefined}
              class={cn("flex items-center gap-1 text-xs", s === step ? "font-semibold text-primary" : "text-muted-foreground")}
            >
              <span
                class={cn(
                  "flex size-5 items-center justify-center rounded-full border text-[10px]",
                  s === step && "border-primary bg-primary text-primary-foreground",
                )}
              >
                {i < stepIndex ? <CheckIcon class="size-3" /> : i + 1}
              </span>
              <span class={cn(s !== step && "hidden lg:inline")}>{t(STEP_LABELS[s])}</span>
            </li>
          ))}
        </ol>
        <div class="relative flex items-center gap-1">
          <Button
            variant="ghost"
            size="icon-sm"
            title={t("Settings")}
            aria-label={t("Settings")}
            aria-expanded={optionsOpen}
            onClick={() => setOptionsOpen(!optionsOpen)}
          >
            <SettingsIcon class="size-4" />
          </Button>
          {optionsOpen && (
            <div data-slot="startkit-options" class="absolute top-9 right-0 z-50 flex w-64 flex-col gap-3 rounded-md border bg-popover p-3 shadow-md">
              {(
                [
                  ["npm registry", sources.map((s) => [s.id, s.label]), downloadSource, setDownloadSource],
                  [
                    "Install Path",
                    [
                      ["system", "System"],
                      ["managed", "Managed"],
                    ],
                    installPathMode,
                    (v: string) => setInstallPathMode(v === "managed" ? "managed" : "system"),
                  ],
                  [
                    "Toolchain",
                    [
                      ["system", "System"],
                      ["portable", "Portable"],
                    ],
                    portableToolchain ? "portable" : "system",
                    (v: string) => setPortableToolchain(v === "portable"),
                  ],
                ] as Array<[string, string[][], string, (v: string) => void]>
              ).map(([label, options, value, set]) => (
                <div key={label} role="radiogroup" aria-label={t(label)} class="flex flex-col gap-1">
                  <div class="text-xs font-medium">{t(label)}</div>
                  <div class="flex gap-1">
                    {options.map(([id, text]) => (
                      <Button
                        key={id}
                        size="xs"
                        role="radio"
                        aria-checked={value === id}
                        variant={value === id ? "default" : "outline"}
                        disabled={active}
                        onClick={() => set(id)}
                      >
                        {t(text)}
                      </Button>
                    ))}
                  </div>
                </div>
              ))}
            </div>
          )}
          <LanguageMenu />
        </div>
      </header>
      <div class="flex min-h-0 flex-1">
        <aside class="hidden w-64 shrink-0 border-r p-4 md:block">
          <h2 class="text-sm font-semibold">{t(SIDE[step][0])}</h2>
          <p class="mt-1 text-xs text-muted-foreground">{t(SIDE[step][1])}</p>
        </aside>
        <main class="min-w-0 flex-1 overflow-auto p-4">
          {step === "agents" && (
            <section class="flex flex-col gap-3">
              <div>
                <h2 class="text-base font-semibold">{t("Coding Agent")}</h2>
                <p class="text-xs text-muted-foreground">{t("Choose the Coding Agents you want to use.")}</p>
              </div>
              <div class="grid gap-2 sm:grid-cols-2">{firstAgents.map(agentCard)}</div>
              {otherAgents.length > 0 && (
                <>
                  <button
                    type="button"
                    class="self-center text-xs text-muted-foreground hover:text-foreground"
                    aria-expanded={moreAgents}
                    onClick={() => setMoreAgents(!moreAgents)}
                  >
                    {t(moreAgents ? "Hide more Coding Agents" : "More Coding Agents")}
                  </button>
                  {moreAgents && <div class="grid gap-2 sm:grid-cols-2">{otherAgents.map(agentCard)}</div>}
                </>
              )}
            </section>
          )}
          {step === "im" && (
            <section class="flex flex-col gap-3">
              <div>
                <h2 class="text-base font-semibold">{t("Messaging apps")}</h2>
                <p class="text-xs text-muted-foreground">{t("Select the apps you want to connect.")}</p>
              </div>
              {registry.length === 0 ? (
                <p class="text-xs text-muted-foreground">{t("No channel plugins are available.")}</p>
              ) : (
                <div class="grid gap-2 sm:grid-cols-2">
                  {registry.map((plugin) => {
                    const on = enabledChannels.includes(plugin.id);
                    const found = discovered.find((p) => p.id === plugin.id);
                    const report = on ? pluginReports.find((r) => r.id === pluginReportId(plugin.id)) : undefined;
                    const line = report
                      ? statusText(report, t)
                      : found
                        ? found.version
                          ? t("Installed {{version}}", { version: found.version })
                          : t("Installed")
                        : t("Not installed");
                    const tone = report ? statusTone(report.status) : found ? "good" : "warning";
                    const toggle = () => {
                      setEnabledChannels((list) => toggled(list, plugin.id, !on));
                      if (!on) {
                        setChannelVerbose((all) =>
                          all[plugin.id] ? all : { ...all, [plugin.id]: { show_thinking: false, show_tool_use: false } },
                        );
                      }
                      setSkipped((s) =>
                        withoutIds(s, (x) => x === pluginReportId(plugin.id) || x === "channels.plugins"),
                      );
                    };
                    return (
                      <SelectCard key={plugin.id} on={on} label={plugin.name} onToggle={toggle} data-channel={plugin.id}>
                        <div class="min-w-0 flex-1">
                          <div class="text-sm font-medium">{plugin.name}</div>
                          {plugin.description && <div class="text-xs text-muted-foreground">{t(plugin.description)}</div>}
                          <div class={cn("text-xs", TONE_TEXT[tone])}>{line}</div>
                        </div>
                      </SelectCard>
                    );
                  })}
                </div>
              )}
            </section>
          )}
          {step === "remote" && (
            <section class="flex flex-col gap-3">
              <div>
                <h2 class="text-base font-semibold">{t("Remote access")}</h2>
                <p class="text-xs text-muted-foreground">{t("Allow external access to this computer.")}</p>
              </div>
              <div class="grid gap-2 sm:grid-cols-2" role="radiogroup" aria-label={t("Remote access")}>
                {remoteCardOrder(tunnels).map((provider) => {
                  const on = provider.id === tunnelProvider;
                  const report = on ? tunnelReportFor(provider.id) : undefined;
                  return (
                    <button
                      key={provider.id}
                      type="button"
                      role="radio"
                      aria-checked={on}
                      data-provider={provider.id}
                      class={cn(
                        "flex flex-col items-start gap-1 rounded-md border p-3 text-left",
                        on ? "border-primary bg-primary/5" : "hover:bg-accent",
                      )}
                      onClick={() => {
                        setTunnelProvider(provider.id);
                        setSkipped((s) => withoutIds(s, (x) => x.startsWith("tunnels.")));
                      }}
                    >
                      <div class="flex items-center gap-2 text-sm font-medium">
                        <span>{provider.display_name}</span>
                        {provider.id === "cloudflare" && (
                          <span class="rounded-full bg-primary px-2 py-0.5 text-[10px] text-primary-foreground">
                            {t("Recommended")}
                          </span>
                        )}
                      </div>
                      <span class="text-xs text-muted-foreground">{t(remoteCardText(provider.id))}</span>
                      {report && <span class={cn("text-xs", TONE_TEXT[statusTone(report.status)])}>{statusText(report, t)}</span>}
                    </button>
                  );
                })}
              </div>
            </section>
          )}
          {step === "install" && (
            <InstallStep
              shown={installList}
              run={run}
              marks={skipped}
              channels={enabledChannels}
              agents={enabledAgents}
              tunnel={tunnelProvider}
              source={downloadSource}
              registry={registry}
              discovered={discovered}
              onSkip={(id) => setSkipped((s) => new Set(s).add(id))}
              onUndo={undoSkip}
            />
          )}
          {step === "configure" && (
            <section class="flex flex-col gap-4">
              {selectedRegistry.length > 0 && (
                <ChannelsPanel
                  registry={selectedRegistry}
                  discovered={discovered}
                  enabled={enabledChannels}
                  configs={channelConfigs}
                  verbose={channelVerbose}
                  installing={installingPlugins}
                  signIn={signIn}
                  switchSize="sm"
                  description="Finish credentials and sign-in for selected messaging apps."
                  onToggle={(id, on) => setEnabledChannels((list) => toggled(list, id, on))}
                  onConfigChange={configChange}
                  onVerboseChange={(id, flag, value) =>
                    setChannelVerbose((all) => ({
                      ...all,
                      [id]: { ...(all[id] ?? { show_thinking: false, show_tool_use: false }), [flag]: value },
                    }))
                  }
                  onInstall={(id) => void installPlugin(id)}
                />
              )}
              {tunnelProvider !== "none" && (
                <section class="flex flex-col gap-2">
                  <div>
                    <h3 class="text-sm font-semibold">{t("Remote access configuration")}</h3>
                    <p class="text-xs text-muted-foreground">{t("Paste tunnel details when remote access was selected.")}</p>
                  </div>
                  <TunnelPanel
                    providers={tunnels}
                    provider={tunnelProvider}
                    onProviderChange={setTunnelProvider}
                    ngrokToken={ngrokToken}
                    ngrokDomain={ngrokDomain}
                    cfToken={cfToken}
                    cfHostname={cfHostname}
                    onNgrokToken={setNgrokToken}
                    onNgrokDomain={setNgrokDomain}
                    onCfToken={setCfToken}
                    onCfHostname={setCfHostname}
                  />
                </section>
              )}
              {selectedRegistry.length === 0 && tunnelProvider === "none" && (
                <div class="py-6 text-center">
                  <div class="text-sm font-medium">{t("No extra configuration")}</div>
                  <div class="text-xs text-muted-foreground">{t("The selected setup can launch now.")}</div>
                </div>
              )}
              {finishError && (
                <div role="alert" data-testid="finish-error" class="rounded-md bg-destructive/10 px-3 py-2 text-xs text-destructive">
                  {t(finishError)}
                </div>
              )}
            </section>
          )}
        </main>
      </div>
      <footer class="flex items-center gap-2 border-t px-4 py-2">
        <Button
          variant="outline"
          size="sm"
          disabled={stepIndex === 0 || active || finishing}
          onClick={() => setStep(STEPS[stepIndex - 1])}
        >
          {t("Back")}
        </Button>
        <p class="hidden flex-1 text-center text-xs text-muted-foreground sm:block">
          {t("Keep the defaults if you are not sure; everything can be changed later.")}
        </p>
        <div class="ml-auto flex items-center gap-2">
          {step === "install" && active && (
            <Button variant="outline" size="sm" onClick={() => void controller.cancel().catch((e: unknown) => console.error(e))}>
              {t("Cancel")}
            </Button>
          )}
          {(step === "im" || step === "remote") && (
            <Button
              variant="ghost"
              size="sm"
              disabled={active || finishing}
              onClick={() => {
                if (step === "im") {
                  setEnabledChannels([]);
                  setStep("remote");
                } else {
                  setTunnelProvider("none");
                  setStep("install");
                }
              }}
            >
              {t("Skip")}
            </Button>
          )}
          {step === "install" && canSkipRemaining(installList, run) && (
            <Button variant="outline" size="sm" onClick={skipRemaining}>
              {t("Skip remaining")}
            </Button>
          )}
          <Button
            size="sm"
            data-testid="wizard-primary"
            disabled={
              (step === "agents" && enabledAgents.length === 0) ||
              (step === "configure" && finishing) ||
              (primary?.disabled ?? false)
            }
            onClick={onPrimary}
          >
            {(primary?.spinner || (step === "configure" && finishing)) && <LoaderIcon class="size-3.5 animate-spin" />}
            {step === "configure"
              ? t(finishing ? "Launching..." : "Launch Quillbay")
              : primary
                ? t(primary.label)
                : t("Continue")}
          </Button>
        </div>
      </footer>
    </div>
  );
}

export default OnboardingWizard;

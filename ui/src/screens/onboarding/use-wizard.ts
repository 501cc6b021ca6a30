// The wizard's one place of state and calls: what the program answered, the user's choices (the
// reducer of wizard-state.ts), the reports of the checks and the install run, and the actions of
// the footer. The checks run here, not in the steps, so that they are made once across step
// changes and in the same order whichever step is shown.

import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { diffSettings, saveSettingsChanges, type JsonObject } from "../../lib/settings-patch";
import { useSignIn, type SignIn } from "./ChannelsPanel";
import {
  applySkips,
  effectiveSkipSet,
  primaryAction,
  shownReports,
  skipRemainingIds,
  type PrimaryAction,
} from "./install-list";
import { InstallRunController, initialRunState, type InstallRunState, type StartkitChoices } from "./install-run";
import { mergeReports, type StartkitItemReport } from "./reports";
import {
  agentIdOf,
  agentPlaceholder,
  baseChoices,
  buildSettings,
  installCandidates,
  installedPluginReports,
  keys,
  markAgentReports,
  mergeInstalledPluginReports,
  mergeTunnelAnswer,
  pluginPlaceholder,
  shownAgents,
  sourceOptions,
  storedChoices,
  tunnelPlaceholder,
  type AgentDefinition,
  type DiscoveredPlugin,
  type RegistryPlugin,
  type SourceOption,
  type TunnelProvider,
  type WizardInputs,
} from "./wizard-model";
import { initialWizardState, withoutIds, wizardReducer, type WizardAction, type WizardState } from "./wizard-state";

export interface Wizard {
  loaded: boolean;
  state: WizardState;
  dispatch: (action: WizardAction) => void;
  /** The agents offered, in the house order. */
  agents: AgentDefinition[];
  tunnels: TunnelProvider[];
  registry: RegistryPlugin[];
  discovered: DiscoveredPlugin[];
  sources: SourceOption[];
  agentReports: StartkitItemReport[];
  pluginReports: StartkitItemReport[];
  tunnelReports: StartkitItemReport[];
  run: InstallRunState;
  /** The install step's list, skips applied. */
  installList: StartkitItemReport[];
  /** The install step's main action; null on the other steps. */
  primary: PrimaryAction | null;
  finishing: boolean;
  finishError: string | null;
  installing: ReadonlySet<string>;
  signIn: SignIn;
  /** Kept here so that the agents step shows the same list when the user comes back to it. */
  moreAgents: boolean;
  setMoreAgents: (open: boolean) => void;
  onPrimary: () => void;
  cancelRun: () => void;
  skipRemaining: () => void;
  undoSkip: (id: string) => void;
  installPlugin: (id: string) => void;
}

function useRunState(controller: InstallRunController): InstallRunState {
  const [state, setState] = useState<InstallRunState>(initialRunState);
  useEffect(() => {
    setState(controller.state);
    return controller.watch(() => setState(controller.state));
  }, [controller]);
  return state;
}

export function useWizard(): Wizard {
  const [state, dispatch] = useReducer(wizardReducer, initialWizardState);
  const [settings, setSettings] = useState<JsonObject>({});
  const [loaded, setLoaded] = useState(false);
  const [manifest, setManifest] = useState<unknown>(null);
  const [agents, setAgents] = useState<AgentDefinition[]>([]);
  const [tunnels, setTunnels] = useState<TunnelProvider[]>([]);
  const [registry, setRegistry] = useState<RegistryPlugin[]>([]);
  const [discovered, setDiscovered] = useState<DiscoveredPlugin[]>([]);
  const [installingPlugins, setInstallingPlugins] = useState<Set<string>>(new Set());
  const [finishError, setFinishError] = useState<string | null>(null);
  const [finishing, setFinishing] = useState(false);
  const [agentReports, setAgentReports] = useState<StartkitItemReport[]>([]);
  const [pluginReports, setPluginReports] = useState<StartkitItemReport[]>([]);
  const [tunnelReports, setTunnelReports] = useState<StartkitItemReport[]>([]);
  const [moreAgents, setMoreAgents] = useState(false);
  const { step, skipped, ...chosen } = state;
  const { enabledAgents, enabledChannels, channelConfigs, tunnelProvider } = chosen;

  // The checks already made, by key: a check is not repeated until its key changes.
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

  const toolchain = {
    downloadSource: chosen.downloadSource,
    installPathMode: chosen.installPathMode,
    portableToolchain: chosen.portableToolchain,
  };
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
      const value = <T>(i: number, fallback: T): T => {
        const answer = answers[i];
        return answer.status === "fulfilled" && answer.value != null ? (answer.value as T) : fallback;
      };
      const s = value<JsonObject>(0, {});
      const shown = shownAgents(value<AgentDefinition[]>(2, []));
      const reg = value<RegistryPlugin[]>(4, []);
      setSettings(s);
      setDiscovered(value<DiscoveredPlugin[]>(1, []));
      setAgents(shown);
      setTunnels(value<TunnelProvider[]>(3, []));
      setRegistry(reg);
      setManifest(value<unknown>(5, null));
      dispatch({ type: "loaded", choices: storedChoices(s, shown, reg) });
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
    dispatch({ type: "clear-skips" });
    controller.reset();
  }, [loaded, optionsKey, controller]);

  const wizardInputs: WizardInputs = { settings, registry, discovered, ...chosen };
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

  const configChange = (id: string, key: string, value: string) => dispatch({ type: "channel-config", id, key, value });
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

  const primary = step === "install" ? primaryAction(installList, run) : null;

  const onPrimary = () => {
    if (step === "install" && primary) {
      if (primary.kind === "continue") dispatch({ type: "next" });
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
    dispatch({ type: "next" });
  };

  return {
    loaded,
    state,
    dispatch,
    agents,
    tunnels,
    registry,
    discovered,
    sources: sourceOptions(manifest),
    agentReports,
    pluginReports,
    tunnelReports,
    run,
    installList,
    primary,
    finishing,
    finishError,
    installing: installingPlugins,
    signIn,
    moreAgents,
    setMoreAgents,
    onPrimary,
    cancelRun: () => void controller.cancel().catch((e: unknown) => console.error(e)),
    skipRemaining: () => dispatch({ type: "skip", ids: skipRemainingIds(installList) }),
    undoSkip: (id) => {
      dispatch({ type: "unskip", id });
      if (shown.find((r) => r.id === id)?.status === "skipped") rescan();
    },
    installPlugin: (id) => void installPlugin(id),
  };
}

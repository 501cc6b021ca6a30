// The wizard's shared state: the step the user is on, the choices made so far and the install
// items marked skipped, with every move the steps make on it. Pure; the wizard's hook holds it
// and hands it, with `dispatch`, to the step shown.

import type { PrimaryAction } from "./install-list";
import {
  agentReportId,
  pluginReportId,
  STEPS,
  type Step,
  type StoredChoices,
  type TunnelFields,
  type VerboseFlags,
} from "./wizard-model";

export interface WizardState extends StoredChoices {
  step: Step;
  /** Install items the user chose to skip, by report id. */
  skipped: ReadonlySet<string>;
}

export const initialWizardState: WizardState = {
  step: "agents",
  downloadSource: "global",
  installPathMode: "system",
  portableToolchain: false,
  enabledAgents: [],
  enabledChannels: [],
  channelConfigs: {},
  channelVerbose: {},
  tunnelProvider: "none",
  ngrokToken: "",
  ngrokDomain: "",
  cloudflareToken: "",
  cloudflareHostname: "",
  skipped: new Set(),
};

/** The startkit options of the header's settings popover. */
export type ToolchainChange = Partial<Pick<StoredChoices, "downloadSource" | "installPathMode" | "portableToolchain">>;

export type WizardAction =
  /** The choices read from settings.json once the wizard has loaded. */
  | { type: "loaded"; choices: StoredChoices }
  | { type: "next" }
  | { type: "back" }
  /** "Skip" on the messaging or remote step: nothing chosen there, and on to the next step. */
  | { type: "skip-step" }
  /** An agent card: its skip mark goes with the change. */
  | { type: "agent"; id: string; on: boolean }
  /** A messaging app card: new ones start with quiet messages; its skip marks go. */
  | { type: "channel-card"; id: string; on: boolean }
  /** The messaging panel's switch on the configure step. */
  | { type: "channel"; id: string; on: boolean }
  | { type: "channel-config"; id: string; key: string; value: string }
  | { type: "channel-verbose"; id: string; flag: keyof VerboseFlags; value: boolean }
  /** A remote access card: the tunnel helpers' skip marks go. */
  | { type: "remote-card"; provider: string }
  /** The tunnel panel on the configure step. */
  | { type: "tunnel"; change: Partial<TunnelFields> }
  | { type: "toolchain"; change: ToolchainChange }
  | { type: "skip"; ids: string[] }
  | { type: "unskip"; id: string }
  | { type: "clear-skips" };

const QUIET: VerboseFlags = { show_thinking: false, show_tool_use: false };

function toggled(list: string[], id: string, on: boolean): string[] {
  if (on) return list.includes(id) ? list : [...list, id];
  return list.filter((x) => x !== id);
}

export function withoutIds(set: ReadonlySet<string>, drop: (id: string) => boolean): Set<string> {
  return new Set([...set].filter((id) => !drop(id)));
}

function stepAfter(step: Step): Step {
  return STEPS[Math.min(STEPS.indexOf(step) + 1, STEPS.length - 1)];
}

function stepBefore(step: Step): Step {
  return STEPS[Math.max(STEPS.indexOf(step) - 1, 0)];
}

/** The steps whose choices may be left out with "Skip". */
export function skippable(step: Step): boolean {
  return step === "im" || step === "remote";
}

export function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case "loaded":
      return { ...state, ...action.choices };
    case "next":
      return { ...state, step: stepAfter(state.step) };
    case "back":
      return { ...state, step: stepBefore(state.step) };
    case "skip-step":
      if (state.step === "im") return { ...state, enabledChannels: [], step: "remote" };
      if (state.step === "remote") return { ...state, tunnelProvider: "none", step: "install" };
      return state;
    case "agent": {
      const rid = agentReportId(action.id);
      return {
        ...state,
        enabledAgents: toggled(state.enabledAgents, action.id, action.on),
        skipped: withoutIds(state.skipped, (x) => x === rid),
      };
    }
    case "channel-card": {
      const rid = pluginReportId(action.id);
      const verbose = state.channelVerbose;
      return {
        ...state,
        enabledChannels: toggled(state.enabledChannels, action.id, action.on),
        channelVerbose: action.on && !verbose[action.id] ? { ...verbose, [action.id]: { ...QUIET } } : verbose,
        skipped: withoutIds(state.skipped, (x) => x === rid || x === "channels.plugins"),
      };
    }
    case "channel":
      return { ...state, enabledChannels: toggled(state.enabledChannels, action.id, action.on) };
    case "channel-config": {
      const configs = state.channelConfigs;
      return {
        ...state,
        channelConfigs: { ...configs, [action.id]: { ...(configs[action.id] ?? {}), [action.key]: action.value } },
      };
    }
    case "channel-verbose": {
      const verbose = state.channelVerbose;
      return {
        ...state,
        channelVerbose: { ...verbose, [action.id]: { ...(verbose[action.id] ?? QUIET), [action.flag]: action.value } },
      };
    }
    case "remote-card":
      return {
        ...state,
        tunnelProvider: action.provider,
        skipped: withoutIds(state.skipped, (x) => x.startsWith("tunnels.")),
      };
    case "tunnel":
      return { ...state, ...action.change };
    case "toolchain":
      return { ...state, ...action.change };
    case "skip":
      return { ...state, skipped: new Set([...state.skipped, ...action.ids]) };
    case "unskip":
      return { ...state, skipped: withoutIds(state.skipped, (x) => x === action.id) };
    case "clear-skips":
      return { ...state, skipped: new Set() };
  }
}

export interface PrimaryButton {
  label: string;
  disabled: boolean;
  spinner: boolean;
}

/**
 * The footer's main button: "Continue" from step to step (once an agent is chosen), the install
 * step's own action, and the launch on the last step.
 */
export function primaryButton(state: WizardState, install: PrimaryAction | null, finishing: boolean): PrimaryButton {
  if (state.step === "configure") {
    return { label: finishing ? "Launching..." : "Launch Quillbay", disabled: finishing, spinner: finishing };
  }
  if (install) return { label: install.label, disabled: install.disabled, spinner: install.spinner };
  return { label: "Continue", disabled: state.step === "agents" && state.enabledAgents.length === 0, spinner: false };
}

import { describe, expect, it } from "vitest";
import type { PrimaryAction } from "./install-list";
import { STEPS, type Step } from "./wizard-model";
import { initialWizardState, primaryButton, wizardReducer, type WizardAction, type WizardState } from "./wizard-state";

function state(over: Partial<WizardState> = {}): WizardState {
  return { ...initialWizardState, ...over };
}

const run = (from: WizardState, ...actions: WizardAction[]) => actions.reduce(wizardReducer, from);

describe("moving through the steps", () => {
  it("goes forward and back in order and stops at either end", () => {
    const forward: Step[] = [];
    let s = state();
    for (let i = 0; i < STEPS.length; i += 1) {
      forward.push(s.step);
      s = run(s, { type: "next" });
    }
    expect(forward).toEqual(STEPS);
    expect(s.step).toBe("configure");
    expect(run(state(), { type: "back" }).step).toBe("agents");
    expect(run(state({ step: "install" }), { type: "back" }, { type: "back" }).step).toBe("im");
  });

  it.each<[Step, Partial<WizardState>]>([
    ["im", { step: "remote", enabledChannels: [], tunnelProvider: "ngrok" }],
    ["remote", { step: "install", enabledChannels: ["wechat"], tunnelProvider: "none" }],
    ["agents", { step: "agents", enabledChannels: ["wechat"], tunnelProvider: "ngrok" }],
  ])("Skip on the %s step", (step, expected) => {
    const s = run(state({ step, enabledChannels: ["wechat"], tunnelProvider: "ngrok" }), { type: "skip-step" });
    expect(s).toMatchObject(expected);
  });
});

describe("choices and the install items marked skipped", () => {
  const marks = ["agents.codex.cli", "agents.claude.cli", "channels.plugins", "channels.plugins.wechat", "tunnels.ngrok.sdk"];
  const cases: Array<[string, WizardAction, Partial<WizardState>, string[]]> = [
    [
      "an agent card clears that agent's mark only",
      { type: "agent", id: "codex", on: true },
      { enabledAgents: ["claude", "codex"] },
      ["agents.claude.cli", "channels.plugins", "channels.plugins.wechat", "tunnels.ngrok.sdk"],
    ],
    [
      "a messaging card chosen starts quiet and clears the plugin marks",
      { type: "channel-card", id: "wechat", on: true },
      { enabledChannels: ["wechat"], channelVerbose: { wechat: { show_thinking: false, show_tool_use: false } } },
      ["agents.codex.cli", "agents.claude.cli", "tunnels.ngrok.sdk"],
    ],
    [
      "the configure step's switch leaves marks and message flags alone",
      { type: "channel", id: "wechat", on: true },
      { enabledChannels: ["wechat"], channelVerbose: {} },
      marks,
    ],
    [
      "a remote card clears every tunnel mark",
      { type: "remote-card", provider: "cloudflare" },
      { tunnelProvider: "cloudflare" },
      ["agents.codex.cli", "agents.claude.cli", "channels.plugins", "channels.plugins.wechat"],
    ],
    [
      "the tunnel panel sets fields and leaves the marks",
      { type: "tunnel", change: { tunnelProvider: "cloudflare", cloudflareToken: "eyJ" } },
      { tunnelProvider: "cloudflare", cloudflareToken: "eyJ" },
      marks,
    ],
    ["undo clears one mark", { type: "unskip", id: "channels.plugins" }, {}, marks.filter((m) => m !== "channels.plugins")],
    ["skip adds marks", { type: "skip", ids: ["essentials.node"] }, {}, [...marks, "essentials.node"]],
    ["changed options clear them all", { type: "clear-skips" }, {}, []],
  ];
  it.each(cases)("%s", (_name, action, expected, left) => {
    const s = run(state({ enabledAgents: ["claude"], skipped: new Set(marks) }), action);
    expect(s).toMatchObject(expected);
    expect([...s.skipped]).toEqual(left);
  });

  it("a messaging card keeps the message flags a channel already has, chosen or not", () => {
    const loud = { show_thinking: true, show_tool_use: false };
    const chosen = run(state({ channelVerbose: { wechat: loud } }), { type: "channel-card", id: "wechat", on: true });
    expect(chosen.channelVerbose).toEqual({ wechat: loud });
    const dropped = run(chosen, { type: "channel-card", id: "wechat", on: false });
    expect(dropped.enabledChannels).toEqual([]);
    expect(dropped.channelVerbose).toEqual({ wechat: loud });
  });

  it("a config or message flag change of one app leaves the others", () => {
    const s = run(
      state({ channelConfigs: { slack: { bot_token: "x" } } }),
      { type: "channel-config", id: "wechat", key: "bot_token", value: "y" },
      { type: "channel-verbose", id: "wechat", flag: "show_tool_use", value: true },
    );
    expect(s.channelConfigs).toEqual({ slack: { bot_token: "x" }, wechat: { bot_token: "y" } });
    expect(s.channelVerbose).toEqual({ wechat: { show_thinking: false, show_tool_use: true } });
  });
});

describe("the main button", () => {
  const install: PrimaryAction = { kind: "checking", label: "Checking...", disabled: true, spinner: true };
  const cases: Array<[string, Partial<WizardState>, PrimaryAction | null, boolean, object]> = [
    ["agents with none chosen", { step: "agents", enabledAgents: [] }, null, false, { label: "Continue", disabled: true }],
    ["agents with one chosen", { step: "agents", enabledAgents: ["codex"] }, null, false, { label: "Continue", disabled: false }],
    ["messaging apps with none chosen", { step: "im" }, null, false, { label: "Continue", disabled: false }],
    ["install shows its own action", { step: "install" }, install, false, { label: "Checking...", disabled: true, spinner: true }],
    ["configure", { step: "configure" }, null, false, { label: "Launch Quillbay", disabled: false, spinner: false }],
    ["configure while launching", { step: "configure" }, null, true, { label: "Launching...", disabled: true, spinner: true }],
  ];
  it.each(cases)("%s", (_name, over, action, finishing, expected) => {
    expect(primaryButton(state(over), action, finishing)).toMatchObject(expected);
  });
});

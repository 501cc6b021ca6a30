// The wizard's header: the name and version, the steps with the current one marked, and the
// startkit options (npm registry, install path, toolchain) behind the settings button.

import { useState } from "preact/hooks";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { APP_VERSION } from "../../lib/release";
import { Button } from "../../components/button";
import { CheckIcon, SettingsIcon } from "../../components/icons";
import { LanguageMenu } from "../../components/language-menu";
import type { Wizard } from "./use-wizard";
import { STEPS, type Step } from "./wizard-model";

const STEP_LABELS: Record<Step, string> = {
  agents: "Agents",
  im: "IM",
  remote: "Remote",
  install: "Install",
  configure: "Config",
};

function StartkitOptions({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const { state, dispatch } = wizard;
  const groups: Array<[string, string[][], string, (v: string) => void]> = [
    [
      "npm registry",
      wizard.sources.map((s) => [s.id, s.label]),
      state.downloadSource,
      (v) => dispatch({ type: "toolchain", change: { downloadSource: v } }),
    ],
    [
      "Install Path",
      [
        ["system", "System"],
        ["managed", "Managed"],
      ],
      state.installPathMode,
      (v) => dispatch({ type: "toolchain", change: { installPathMode: v === "managed" ? "managed" : "system" } }),
    ],
    [
      "Toolchain",
      [
        ["system", "System"],
        ["portable", "Portable"],
      ],
      state.portableToolchain ? "portable" : "system",
      (v) => dispatch({ type: "toolchain", change: { portableToolchain: v === "portable" } }),
    ],
  ];
  return (
    <div data-slot="startkit-options" class="absolute top-9 right-0 z-50 flex w-64 flex-col gap-3 rounded-md border bg-popover p-3 shadow-md">
      {groups.map(([label, options, value, set]) => (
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
                disabled={wizard.run.running}
                onClick={() => set(id)}
              >
                {t(text)}
              </Button>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

export function WizardHeader({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const [optionsOpen, setOptionsOpen] = useState(false);
  const step = wizard.state.step;
  const stepIndex = STEPS.indexOf(step);
  return (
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
        {optionsOpen && <StartkitOptions wizard={wizard} />}
        <LanguageMenu />
      </div>
    </header>
  );
}

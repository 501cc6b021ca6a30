// The first-run wizard: header, the current step's side note and body, and the footer. The state
// and the checks are in use-wizard.ts; each step is its own component beside this file.

import type { ComponentType } from "preact";
import { useT } from "../../lib/i18n";
import { AgentsStep } from "./AgentsStep";
import { ConfigureStep } from "./ConfigureStep";
import { InstallStep } from "./InstallStep";
import { MessagingStep } from "./MessagingStep";
import { RemoteStep } from "./RemoteStep";
import { useWizard, type Wizard } from "./use-wizard";
import { WizardFooter } from "./WizardFooter";
import { WizardHeader } from "./WizardHeader";
import type { Step } from "./wizard-model";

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

function WizardInstallStep({ wizard }: { wizard: Wizard }) {
  const { state } = wizard;
  return (
    <InstallStep
      shown={wizard.installList}
      run={wizard.run}
      marks={state.skipped}
      channels={state.enabledChannels}
      agents={state.enabledAgents}
      tunnel={state.tunnelProvider}
      source={state.downloadSource}
      registry={wizard.registry}
      discovered={wizard.discovered}
      onSkip={(id) => wizard.dispatch({ type: "skip", ids: [id] })}
      onUndo={wizard.undoSkip}
    />
  );
}

const STEP_VIEWS: Record<Step, ComponentType<{ wizard: Wizard }>> = {
  agents: AgentsStep,
  im: MessagingStep,
  remote: RemoteStep,
  install: WizardInstallStep,
  configure: ConfigureStep,
};

export function OnboardingWizard() {
  const t = useT();
  const wizard = useWizard();

  if (!wizard.loaded) {
    return (
      <div data-slot="onboarding-wizard" data-screen="onboarding" class="flex h-full items-center justify-center text-sm text-muted-foreground">
        {t("Loading...")}
      </div>
    );
  }

  const step = wizard.state.step;
  const StepView = STEP_VIEWS[step];
  return (
    <div data-slot="onboarding-wizard" data-screen="onboarding" class="flex h-full min-h-screen flex-col bg-background text-foreground">
      <WizardHeader wizard={wizard} />
      <div class="flex min-h-0 flex-1">
        <aside class="hidden w-64 shrink-0 border-r p-4 md:block">
          <h2 class="text-sm font-semibold">{t(SIDE[step][0])}</h2>
          <p class="mt-1 text-xs text-muted-foreground">{t(SIDE[step][1])}</p>
        </aside>
        <main class="min-w-0 flex-1 overflow-auto p-4">
          <StepView wizard={wizard} />
        </main>
      </div>
      <WizardFooter wizard={wizard} />
    </div>
  );
}

export default OnboardingWizard;

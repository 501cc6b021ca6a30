// The wizard's footer: back, the step's own buttons (cancel a run, skip a step, skip what is left
// to install) and the main button.

import { useT } from "../../lib/i18n";
import { Button } from "../../components/button";
import { LoaderIcon } from "../../components/icons";
import { canSkipRemaining } from "./install-list";
import type { Wizard } from "./use-wizard";
import { primaryButton, skippable } from "./wizard-state";

export function WizardFooter({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const { state, dispatch, run, finishing } = wizard;
  const step = state.step;
  const active = run.running;
  const primary = primaryButton(state, wizard.primary, finishing);
  return (
    <footer class="flex items-center gap-2 border-t px-4 py-2">
      <Button
        variant="outline"
        size="sm"
        disabled={step === "agents" || active || finishing}
        onClick={() => dispatch({ type: "back" })}
      >
        {t("Back")}
      </Button>
      <p class="hidden flex-1 text-center text-xs text-muted-foreground sm:block">
        {t("Keep the defaults if you are not sure; everything can be changed later.")}
      </p>
      <div class="ml-auto flex items-center gap-2">
        {step === "install" && active && (
          <Button variant="outline" size="sm" onClick={wizard.cancelRun}>
            {t("Cancel")}
          </Button>
        )}
        {skippable(step) && (
          <Button variant="ghost" size="sm" disabled={active || finishing} onClick={() => dispatch({ type: "skip-step" })}>
            {t("Skip")}
          </Button>
        )}
        {step === "install" && canSkipRemaining(wizard.installList, run) && (
          <Button variant="outline" size="sm" onClick={wizard.skipRemaining}>
            {t("Skip remaining")}
          </Button>
        )}
        <Button size="sm" data-testid="wizard-primary" disabled={primary.disabled} onClick={wizard.onPrimary}>
          {primary.spinner && <LoaderIcon class="size-3.5 animate-spin" />}
          {t(primary.label)}
        </Button>
      </div>
    </footer>
  );
}

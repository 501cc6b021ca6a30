// The third step: how this computer is reached from outside, one card per tunnel provider.

import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { statusText, statusTone } from "./reports";
import { StepSection, TONE_TEXT } from "./StepParts";
import type { Wizard } from "./use-wizard";
import { remoteCardOrder, remoteCardText, tunnelReportIds } from "./wizard-model";

export function RemoteStep({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const tunnelReportFor = (id: string) => {
    const ids = tunnelReportIds(id);
    return wizard.tunnelReports.find((r) => ids.includes(r.id));
  };
  return (
    <StepSection title="Remote access" text="Allow external access to this computer.">
      <div class="grid gap-2 sm:grid-cols-2" role="radiogroup" aria-label={t("Remote access")}>
        {remoteCardOrder(wizard.tunnels).map((provider) => {
          const on = provider.id === wizard.state.tunnelProvider;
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
              onClick={() => wizard.dispatch({ type: "remote-card", provider: provider.id })}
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
    </StepSection>
  );
}

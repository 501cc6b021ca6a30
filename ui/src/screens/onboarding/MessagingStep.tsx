// The second step: the messaging apps to connect, each card with its plugin's state.

import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { statusText, statusTone } from "./reports";
import { SelectCard, StepSection, TONE_TEXT } from "./StepParts";
import type { Wizard } from "./use-wizard";
import { pluginReportId } from "./wizard-model";

export function MessagingStep({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const { registry, discovered, state } = wizard;
  return (
    <StepSection title="Messaging apps" text="Select the apps you want to connect.">
      {registry.length === 0 ? (
        <p class="text-xs text-muted-foreground">{t("No channel plugins are available.")}</p>
      ) : (
        <div class="grid gap-2 sm:grid-cols-2">
          {registry.map((plugin) => {
            const on = state.enabledChannels.includes(plugin.id);
            const found = discovered.find((p) => p.id === plugin.id);
            const report = on ? wizard.pluginReports.find((r) => r.id === pluginReportId(plugin.id)) : undefined;
            const line = report
              ? statusText(report, t)
              : found
                ? found.version
                  ? t("Installed {{version}}", { version: found.version })
                  : t("Installed")
                : t("Not installed");
            const tone = report ? statusTone(report.status) : found ? "good" : "warning";
            return (
              <SelectCard
                key={plugin.id}
                on={on}
                label={plugin.name}
                onToggle={() => wizard.dispatch({ type: "channel-card", id: plugin.id, on: !on })}
                data-channel={plugin.id}
              >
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
    </StepSection>
  );
}

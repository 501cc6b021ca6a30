// The last step: credentials and sign-in of the chosen messaging apps, the tunnel's details, and
// the error of a launch that failed.

import { useT } from "../../lib/i18n";
import { ChannelsPanel } from "./ChannelsPanel";
import { TunnelPanel } from "./TunnelPanel";
import type { Wizard } from "./use-wizard";

export function ConfigureStep({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const { state, dispatch } = wizard;
  const selectedRegistry = wizard.registry.filter((p) => state.enabledChannels.includes(p.id));
  return (
    <section class="flex flex-col gap-4">
      {selectedRegistry.length > 0 && (
        <ChannelsPanel
          registry={selectedRegistry}
          discovered={wizard.discovered}
          enabled={state.enabledChannels}
          configs={state.channelConfigs}
          verbose={state.channelVerbose}
          installing={wizard.installing}
          signIn={wizard.signIn}
          switchSize="sm"
          description="Finish credentials and sign-in for selected messaging apps."
          onToggle={(id, on) => dispatch({ type: "channel", id, on })}
          onConfigChange={(id, key, value) => dispatch({ type: "channel-config", id, key, value })}
          onVerboseChange={(id, flag, value) => dispatch({ type: "channel-verbose", id, flag, value })}
          onInstall={wizard.installPlugin}
        />
      )}
      {state.tunnelProvider !== "none" && (
        <section class="flex flex-col gap-2">
          <div>
            <h3 class="text-sm font-semibold">{t("Remote access configuration")}</h3>
            <p class="text-xs text-muted-foreground">{t("Paste tunnel details when remote access was selected.")}</p>
          </div>
          <TunnelPanel providers={wizard.tunnels} fields={state} onChange={(change) => dispatch({ type: "tunnel", change })} />
        </section>
      )}
      {selectedRegistry.length === 0 && state.tunnelProvider === "none" && (
        <div class="py-6 text-center">
          <div class="text-sm font-medium">{t("No extra configuration")}</div>
          <div class="text-xs text-muted-foreground">{t("The selected setup can launch now.")}</div>
        </div>
      )}
      {wizard.finishError && (
        <div role="alert" data-testid="finish-error" class="rounded-md bg-destructive/10 px-3 py-2 text-xs text-destructive">
          {t(wizard.finishError)}
        </div>
      )}
    </section>
  );
}

// Placeholder until the screen's own module lands.
import { useI18n } from "../../lib/i18n";
import type { AgentsRuntimeState, ChannelsState, TunnelsState } from "../../lib/live";

export interface RemoteDashboardProps {
  channels: ChannelsState;
  tunnels: TunnelsState;
  agents: AgentsRuntimeState;
  onConfigureChannel: (pluginId: string) => void;
  onDefaultsChanged: () => void;
}

export function RemoteDashboard(_props: RemoteDashboardProps) {
  const { t } = useI18n();
  return <div data-slot="screen-placeholder" data-screen="remote" class="p-3 text-xs text-muted-foreground">{t("Loading…")}</div>;
}

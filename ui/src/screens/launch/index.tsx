// Placeholder until the screen's own module lands.
import { useI18n } from "../../lib/i18n";
export interface LaunchProps {
  refreshToken: number;
}

export function Launch(_props: LaunchProps) {
  const { t } = useI18n();
  return <div data-slot="screen-placeholder" data-screen="launch" class="p-3 text-xs text-muted-foreground">{t("Loading…")}</div>;
}

// Placeholder until the screen's own module lands.
import { useI18n } from "../../lib/i18n";

export function OnboardingWizard() {
  const { t } = useI18n();
  return <div data-slot="screen-placeholder" data-screen="onboarding" class="p-3 text-xs text-muted-foreground">{t("Loading…")}</div>;
}

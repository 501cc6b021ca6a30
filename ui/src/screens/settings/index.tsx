// Placeholder until the screen's own module lands.
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../../components/dialog";
import { useI18n } from "../../lib/i18n";
import type { SettingsTarget } from "../../lib/navigation";

export interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onServicesRestarted: () => void;
  initialTarget: SettingsTarget;
}

export function SettingsDialog({ open, onOpenChange }: SettingsDialogProps) {
  const { t } = useI18n();
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent data-screen="settings">
        <DialogHeader>
          <DialogTitle>{t("Settings")}</DialogTitle>
        </DialogHeader>
      </DialogContent>
    </Dialog>
  );
}

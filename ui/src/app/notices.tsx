import { useEffect, useState } from "preact/hooks";
import { openExternalUrl } from "../lib/api";
import { invoke } from "../lib/bridge";
import { useI18n } from "../lib/i18n";
import { checkForAppUpdate, type ReleaseInfo } from "../lib/release";
import { Button } from "../components/button";

/** Tells that a newer release is published; hidden otherwise. */
export function UpdateNotice() {
  const { t } = useI18n();
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  useEffect(() => {
    let mounted = true;
    void checkForAppUpdate().then((result) => {
      if (mounted && result.state === "updateAvailable") setRelease(result.release);
    });
    return () => {
      mounted = false;
    };
  }, []);
  if (!release) return null;
  const label = t("Update to Quillbay {{version}}", { version: release.latestVersion });
  return (
    <Button
      variant="link"
      size="xs"
      title={label}
      aria-label={label}
      data-testid="update-notice"
      onClick={() => void openExternalUrl(release.downloadUrl ?? release.htmlUrl)}
    >
      {t("Update")}
    </Button>
  );
}

interface ManagedPluginEntry {
  name: string;
  status: string;
  latestVersion?: string | null;
}

/** The title of the plugin-updates notice: each plugin's name and latest version. */
export function pluginUpdateList(entries: readonly ManagedPluginEntry[]): string {
  return entries.map((entry) => (entry.latestVersion ? `${entry.name} ${entry.latestVersion}` : entry.name)).join(", ");
}

/** Tells that installed channel plugins have updates; a click opens the plugins page. */
export function PluginUpdatesNotice({ onOpenPlugins }: { onOpenPlugins: () => void }) {
  const { t } = useI18n();
  const [outdated, setOutdated] = useState<ManagedPluginEntry[]>([]);
  useEffect(() => {
    let mounted = true;
    invoke<unknown>("refresh_managed_plugins")
      .then((entries) => {
        if (!mounted || !Array.isArray(entries)) return;
        setOutdated((entries as ManagedPluginEntry[]).filter((entry) => entry?.status === "outdated"));
      })
      .catch((error: unknown) => console.error("[desktop-ui] plugin update check failed:", error));
    return () => {
      mounted = false;
    };
  }, []);
  if (outdated.length === 0) return null;
  const label = outdated.length === 1 ? t("Plugin update") : t("Plugin updates {{count}}", { count: outdated.length });
  const title = t("Plugin updates available: {{plugins}}", { plugins: pluginUpdateList(outdated) });
  return (
    <Button variant="link" size="xs" title={title} aria-label={title} data-testid="plugin-updates-notice" onClick={onOpenPlugins}>
      {label}
    </Button>
  );
}

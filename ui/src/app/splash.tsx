import { useI18n } from "../lib/i18n";

/** The product name in block letters, shared with the page's static splash. */
export const SPLASH_ART = `  ██████╗    ██╗   ██╗ ██╗ ██╗      ██╗      ██████╗   █████╗  ██╗   ██╗
 ██╔═══██╗   ██║   ██║ ██║ ██║      ██║      ██╔══██╗ ██╔══██╗ ╚██╗ ██╔╝
 ██║   ██║   ██║   ██║ ██║ ██║      ██║      ██████╔╝ ███████║  ╚████╔╝
 ██║   ██║   ██║   ██║ ██║ ██║      ██║      ██╔══██╗ ██╔══██║   ╚██╔╝
 ╚██████╔██╗ ╚██████╔╝ ██║ ███████╗ ███████╗ ██████╔╝ ██║  ██║    ██║
  ╚═════╝╚═╝  ╚═════╝  ╚═╝ ╚══════╝ ╚══════╝ ╚═════╝  ╚═╝  ╚═╝    ╚═╝`;

/** Full-window splash shown while the UI waits; it matches the page's static splash. */
export function SplashOverlay() {
  const { t } = useI18n();
  return (
    <div class="qb-splash" data-slot="splash-overlay" role="status" aria-label={t("Loading…")}>
      <pre class="qb-splash-art" aria-hidden="true">
        {SPLASH_ART}
      </pre>
      <div class="qb-splash-tagline">{t("unified runtime for ai coding agents")}</div>
      <div class="qb-splash-spinner" aria-hidden="true" />
    </div>
  );
}

/**
 * Fades out and removes the page's static splash, no earlier than one second after navigation
 * start. `now` is the time since navigation start.
 */
export function handOverStaticSplash(now: number = performance.now()): void {
  const splash = document.getElementById("splash");
  if (!splash) return;
  setTimeout(
    () => {
      splash.classList.add("hidden");
      setTimeout(() => splash.remove(), 400);
    },
    Math.max(0, 1000 - now),
  );
}

// The Previews tab: the live previews, polled while the tab shows, their links and share message,
// and closing them.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { apiFetch, openExternalUrl } from "../../lib/api";
import { errorText } from "../../lib/errorText";
import { useI18n } from "../../lib/i18n";
import { Badge } from "../../components/badge";
import { Button } from "../../components/button";
import { RefreshIcon } from "../../components/icons";
import { cn } from "../../lib/cn";
import {
  COPY_FEEDBACK_MS,
  POLL_INTERVAL_MS,
  SHARE_MESSAGE_KEY,
  closePreview,
  displayAccessCode,
  loadPreviews,
  previewLinks,
  shareMessageValues,
  ticketedOwnerLink,
  type PreviewLink,
  type PreviewRecord,
  type PreviewsAnswer,
} from "./model";

// The program's tunnel forwards the main listener's port, and the preview pages live on a listener
// of their own, so no tunnel address reaches them.
const TUNNEL_CARRIES_PREVIEWS = false;

export function Previews() {
  const { t, locale } = useI18n();
  const [answer, setAnswer] = useState<PreviewsAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [firstLoadDone, setFirstLoadDone] = useState(false);
  const [previewOrigin, setPreviewOrigin] = useState<string | null>(null);
  const alive = useRef(true);

  // Polls may overlap on a slow answer: only the latest load's outcome is shown.
  const loadSeq = useRef(0);
  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    const latest = () => alive.current && seq === loadSeq.current;
    setError(null);
    try {
      const next = await loadPreviews(apiFetch);
      if (latest()) setAnswer(next);
    } catch (failure) {
      if (latest()) setError(errorText(failure));
    } finally {
      if (alive.current) setFirstLoadDone(true);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    const timer = window.setInterval(() => void load(), POLL_INTERVAL_MS);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
    };
  }, [load]);

  const close = async (preview: PreviewRecord) => {
    try {
      await closePreview(apiFetch, preview.slug);
      await load();
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const openOwner = async (preview: PreviewRecord) => {
    try {
      const link = await ticketedOwnerLink(apiFetch, preview.slug);
      if (alive.current) setPreviewOrigin(link.origin);
      await openExternalUrl(link.url);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const previews = answer?.previews ?? [];
  return (
    <div data-slot="previews" data-screen="previews" class="mx-auto max-w-4xl space-y-4 p-6">
      <div class="flex items-center justify-between">
        <h2 class="text-lg font-semibold">{t("Previews")}</h2>
        <Button size="sm" variant="outline" onClick={() => void load()}>
          <RefreshIcon class={cn(!firstLoadDone && "animate-spin")} />
          {t("Refresh")}
        </Button>
      </div>
      {error && (
        <div role="alert" class="rounded-md border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-700">
          {error}
        </div>
      )}
      {firstLoadDone && previews.length === 0 && (
        <p class="text-sm text-muted-foreground">{t("No active previews. Ask your coding agent to run preview.")}</p>
      )}
      <ul class="space-y-3">
        {previews.map((preview) => (
          <PreviewRow
            key={preview.slug}
            preview={preview}
            links={previewLinks(preview, {
              previewOrigin,
              tunnelUrl: answer?.tunnel_url ?? null,
              tunnelCarriesPreviews: TUNNEL_CARRIES_PREVIEWS,
              nowMs: Date.now(),
            })}
            locale={locale}
            t={t}
            onClose={() => close(preview)}
            onOpenOwner={() => openOwner(preview)}
          />
        ))}
      </ul>
    </div>
  );
}

interface RowProps {
  preview: PreviewRecord;
  links: ReturnType<typeof previewLinks>;
  locale: string;
  t: (key: string, vars?: Record<string, unknown>) => string;
  onClose: () => void;
  onOpenOwner: () => void;
}

function PreviewRow({ preview, links, locale, t, onClose, onOpenOwner }: RowProps) {
  const [copy, setCopy] = useState<"idle" | "Copied" | "Copy failed">("idle");
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copyMessage = async (url: string) => {
    const message = t(SHARE_MESSAGE_KEY, shareMessageValues(preview, url, locale));
    let outcome: "Copied" | "Copy failed" = "Copied";
    try {
      await navigator.clipboard.writeText(message);
    } catch {
      outcome = "Copy failed";
    }
    setCopy(outcome);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopy("idle"), COPY_FEEDBACK_MS);
  };

  return (
    <li data-slot="preview-row" data-slug={preview.slug} class="space-y-3 rounded-lg border p-4">
      <div class="flex flex-wrap items-center gap-2">
        <span aria-hidden="true" class="flex size-6 items-center justify-center rounded bg-muted text-xs font-semibold">
          {preview.kind === "server" ? "S" : "F"}
        </span>
        <span class="font-medium">{preview.title}</span>
        <Badge variant="secondary">{preview.kind}</Badge>
        {preview.port !== null && <Badge variant="outline">:{preview.port}</Badge>}
        <code class="min-w-0 flex-1 truncate text-xs text-muted-foreground" title={preview.id}>
          {preview.id}
        </code>
        <Button size="sm" variant="outline" onClick={onClose}>
          {preview.kind === "server" ? t("Close (kills dev server)") : t("Close")}
        </Button>
      </div>
      <div class="flex flex-wrap gap-2">
        <LinkButton label={t("Local")} link={links.local} t={t} onOpen={onOpenOwner} />
        <LinkButton label={t("Tunnel · owner")} link={links.tunnelOwner} t={t} />
        <LinkButton label={t("Tunnel · share")} link={links.tunnelShare} t={t} />
      </div>
      {links.tunnelShare.url && preview.share_code && (
        <div class="flex flex-wrap items-center gap-3 text-sm">
          <span>
            {t("Access code: ")}
            <code data-slot="access-code" class="font-semibold">
              {displayAccessCode(preview.share_code)}
            </code>
          </span>
          <Button size="sm" variant="outline" onClick={() => copyMessage(links.tunnelShare.url ?? "")}>
            {copy === "idle" ? t("Copy share message") : t(copy)}
          </Button>
        </div>
      )}
    </li>
  );
}

function LinkButton({ label, link, t, onOpen }: { label: string; link: PreviewLink; t: RowProps["t"]; onOpen?: () => void }) {
  const usable = link.reason === null && link.url !== null;
  // A disabled button takes no pointer events, so the reason sits on its wrapper.
  return (
    <span data-slot="preview-link" title={usable ? (link.url ?? "") : t(link.reason ?? "Unavailable")}>
      <Button
        size="sm"
        variant="secondary"
        disabled={!usable}
        onClick={() => (onOpen ? onOpen() : link.url && void openExternalUrl(link.url))}
      >
        {label}
      </Button>
    </span>
  );
}

export default Previews;

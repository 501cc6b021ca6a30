// The owner's Preview app, served on the preview pages' origin at /qb/preview/u/<slug>: the
// previews the bootstrap answer lists, the selected one framed below them. Choosing another
// preview opens its own page, which the server answers with the frame sources it needs.

import { useEffect, useState } from "preact/hooks";
import { useI18n } from "../../lib/i18n";
import { byWorkspace, pagePath, readBootstrap, selectedItem, type Bootstrap } from "./model";

const BASE = import.meta.env.BASE_URL.replace(/\/$/, "");

type Load = { state: "loading" } | { state: "ready"; bootstrap: Bootstrap } | { state: "failed"; reason: string };

async function loadBootstrap(slug: string): Promise<Load> {
  const response = await fetch(`${pagePath(BASE, slug)}/bootstrap`, {
    credentials: "same-origin",
    headers: { Accept: "application/json" },
  });
  if (response.status === 401) return { state: "failed", reason: "signed-out" };
  if (response.status === 404) return { state: "failed", reason: "gone" };
  if (!response.ok) return { state: "failed", reason: `HTTP ${response.status}` };
  const bootstrap = readBootstrap(await response.json().catch(() => null));
  return bootstrap ? { state: "ready", bootstrap } : { state: "failed", reason: "malformed" };
}

export function PreviewApp({ slug }: { slug: string }) {
  const { t } = useI18n();
  const [load, setLoad] = useState<Load>({ state: "loading" });

  useEffect(() => {
    let alive = true;
    loadBootstrap(slug)
      .catch((failure: unknown) => ({ state: "failed", reason: String(failure) }) as Load)
      .then((outcome) => {
        if (alive) setLoad(outcome);
      });
    return () => {
      alive = false;
    };
  }, [slug]);

  if (load.state === "loading") return <div data-slot="preview-app" class="h-screen" />;
  if (load.state === "failed") {
    const text =
      load.reason === "signed-out"
        ? t("This page's sign-in has ended. Open the preview again from the Previews tab of Quillbay.")
        : load.reason === "gone"
          ? t("Preview not found or expired.")
          : t("The preview list could not be loaded: {{reason}}", { reason: load.reason });
    return (
      <div data-slot="preview-app" class="flex h-screen items-center justify-center p-6">
        <p role="alert" class="text-sm text-muted-foreground">
          {text}
        </p>
      </div>
    );
  }
  const { bootstrap } = load;
  const current = selectedItem(bootstrap);
  return (
    <div data-slot="preview-app" class="flex h-screen flex-col">
      <header class="flex items-center gap-3 border-b px-4 py-2">
        <span class="text-sm font-semibold">{t("Quillbay Preview")}</span>
        <select
          aria-label={t("Preview")}
          class="min-w-0 flex-1 rounded-md border bg-background px-2 py-1 text-sm"
          value={bootstrap.selectedSlug}
          onChange={(event) => {
            const next = (event.currentTarget as HTMLSelectElement).value;
            if (next !== bootstrap.selectedSlug) window.location.assign(pagePath(BASE, next));
          }}
        >
          {byWorkspace(bootstrap.previews).map((group) => (
            <optgroup key={group.workspace} label={group.workspace}>
              {group.items.map((item) => (
                <option key={item.slug} value={item.slug}>
                  {item.title}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
      </header>
      {current ? (
        <iframe data-slot="preview-frame" title={current.title} src={current.src} class="min-h-0 w-full flex-1 border-0" />
      ) : (
        <p role="alert" class="p-6 text-sm text-muted-foreground">
          {t("Preview not found or expired.")}
        </p>
      )}
    </div>
  );
}

// The owner's Preview app on the preview pages' origin (/qb/preview/u/<slug>): the previews of
// its bootstrap answer and the one it frames.

/** One preview of the bootstrap answer; `src` is what the page frames for it. */
export interface BootstrapItem {
  slug: string;
  title: string;
  workspace: string;
  kind: string;
  src: string;
}

export interface Bootstrap {
  selectedSlug: string;
  previews: BootstrapItem[];
}

const PAGE_PREFIX = "/preview/u/";

/** The slug of an app path ("/preview/u/<slug>"), decoded; null for any other path. */
export function slugOfPath(path: string): string | null {
  if (!path.startsWith(PAGE_PREFIX)) return null;
  const rest = path.slice(PAGE_PREFIX.length).replace(/\/+$/, "");
  if (rest === "" || rest.includes("/")) return null;
  try {
    return decodeURIComponent(rest);
  } catch {
    return null;
  }
}

/** The location path of a preview's page under the build's base ("/qb"). */
export function pagePath(base: string, slug: string): string {
  return `${base}${PAGE_PREFIX}${encodeURIComponent(slug)}`;
}

function isItem(value: unknown): value is BootstrapItem {
  if (typeof value !== "object" || value === null) return false;
  const item = value as Record<string, unknown>;
  return ["slug", "title", "workspace", "kind", "src"].every((key) => typeof item[key] === "string");
}

/** The bootstrap answer read strictly; null when it does not have the shape the page needs. */
export function readBootstrap(value: unknown): Bootstrap | null {
  if (typeof value !== "object" || value === null) return null;
  const body = value as Record<string, unknown>;
  if (typeof body.selectedSlug !== "string" || !Array.isArray(body.previews)) return null;
  if (!body.previews.every(isItem)) return null;
  return { selectedSlug: body.selectedSlug, previews: body.previews };
}

/** The framed preview: the selected one, else none (it was closed meanwhile). */
export function selectedItem(bootstrap: Bootstrap): BootstrapItem | null {
  return bootstrap.previews.find((item) => item.slug === bootstrap.selectedSlug) ?? null;
}

/** The previews grouped by workspace, in the bootstrap's order (it sorts them already). */
export function byWorkspace(items: BootstrapItem[]): Array<{ workspace: string; items: BootstrapItem[] }> {
  const groups: Array<{ workspace: string; items: BootstrapItem[] }> = [];
  for (const item of items) {
    const last = groups[groups.length - 1];
    if (last && last.workspace === item.workspace) last.items.push(item);
    else groups.push({ workspace: item.workspace, items: [item] });
  }
  return groups;
}

// The Previews page's data: the checked list answer, the links of a preview, the access code and
// the share message, and the one-time ticket that signs an owner link in on the preview pages'
// origin.

export interface PreviewRecord {
  slug: string;
  id: string;
  workspace: string;
  title: string;
  kind: "server" | "file";
  port: number | null;
  share_id: string | null;
  share_code: string | null;
  share_expires_at_ms: number | null;
  created_at_ms: number;
}

export interface PreviewsAnswer {
  previews: PreviewRecord[];
  tunnel_url: string | null;
}

export const POLL_INTERVAL_MS = 5000;
export const COPY_FEEDBACK_MS = 1600;

type Check = (value: unknown) => boolean;
const isText: Check = (value) => typeof value === "string";
const isNumber: Check = (value) => typeof value === "number" && Number.isFinite(value);
const orNull =
  (check: Check): Check =>
  (value) =>
    value === null || check(value);

const RECORD_FIELDS: [keyof PreviewRecord, Check, string][] = [
  ["slug", isText, "a text"],
  ["id", isText, "a text"],
  ["workspace", isText, "a text"],
  ["title", isText, "a text"],
  ["kind", (value) => value === "server" || value === "file", '"server" or "file"'],
  ["port", orNull(isNumber), "a number or null"],
  ["share_id", orNull(isText), "a text or null"],
  ["share_code", orNull(isText), "a text or null"],
  ["share_expires_at_ms", orNull(isNumber), "a number or null"],
  ["created_at_ms", isNumber, "a number"],
];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The list answer checked against its shape; a mismatch names the first field that is wrong.
export function parsePreviewsAnswer(value: unknown): { ok: true; value: PreviewsAnswer } | { ok: false; error: string } {
  if (!isObject(value)) return { ok: false, error: "previews answer: expected an object" };
  if (!Array.isArray(value.previews)) return { ok: false, error: "previews: expected a list" };
  if (!orNull(isText)(value.tunnel_url)) return { ok: false, error: "tunnel_url: expected a text or null" };
  const previews: PreviewRecord[] = [];
  for (const [index, entry] of value.previews.entries()) {
    if (!isObject(entry)) return { ok: false, error: `previews[${index}]: expected an object` };
    for (const [field, check, expected] of RECORD_FIELDS) {
      if (!check(entry[field])) return { ok: false, error: `previews[${index}].${field}: expected ${expected}` };
    }
    const record = {} as Record<string, unknown>;
    for (const [field] of RECORD_FIELDS) record[field] = entry[field];
    previews.push(record as unknown as PreviewRecord);
  }
  return { ok: true, value: { previews, tunnel_url: value.tunnel_url as string | null } };
}

export function shareValid(preview: PreviewRecord, nowMs: number): boolean {
  return (
    preview.share_id !== null &&
    preview.share_code !== null &&
    preview.share_expires_at_ms !== null &&
    preview.share_expires_at_ms > nowMs
  );
}

export function ownerPath(slug: string): string {
  return `/qb/preview/u/${encodeURIComponent(slug)}`;
}

export function sharePath(shareId: string): string {
  return `/qb/preview/s/${encodeURIComponent(shareId)}`;
}

export interface PreviewLink {
  // The address shown (and opened) when the link is usable.
  url: string | null;
  // Why the link cannot be used; null when it can.
  reason: string | null;
}

export interface PreviewLinks {
  local: PreviewLink;
  tunnelOwner: PreviewLink;
  tunnelShare: PreviewLink;
}

export const TUNNEL_NOT_RUNNING = "Tunnel not running";
export const ACCESS_CODE_EXPIRED = "Access code expired";
export const TUNNEL_WITHOUT_PREVIEWS = "The tunnel forwards the main port only; previews are not reachable through it";

export interface LinkContext {
  // The preview pages' origin ("http://127.0.0.1:<port>"), once a ticket answer has named it.
  previewOrigin: string | null;
  tunnelUrl: string | null;
  // Whether the running tunnel reaches the preview pages' listener. The tunnel of this program
  // forwards the main port, which serves no preview pages.
  tunnelCarriesPreviews: boolean;
  nowMs: number;
}

function trimSlash(url: string): string {
  return url.replace(/\/+$/, "");
}

export function previewLinks(preview: PreviewRecord, context: LinkContext): PreviewLinks {
  const local: PreviewLink = {
    url: context.previewOrigin === null ? ownerPath(preview.slug) : trimSlash(context.previewOrigin) + ownerPath(preview.slug),
    reason: null,
  };
  const unavailable = (reason: string): PreviewLink => ({ url: null, reason });
  if (context.tunnelUrl === null) {
    return { local, tunnelOwner: unavailable(TUNNEL_NOT_RUNNING), tunnelShare: unavailable(TUNNEL_NOT_RUNNING) };
  }
  if (!context.tunnelCarriesPreviews) {
    return { local, tunnelOwner: unavailable(TUNNEL_WITHOUT_PREVIEWS), tunnelShare: unavailable(TUNNEL_WITHOUT_PREVIEWS) };
  }
  const base = trimSlash(context.tunnelUrl);
  return {
    local,
    tunnelOwner: { url: base + ownerPath(preview.slug), reason: null },
    tunnelShare:
      shareValid(preview, context.nowMs) && preview.share_id !== null
        ? { url: base + sharePath(preview.share_id), reason: null }
        : unavailable(ACCESS_CODE_EXPIRED),
  };
}

// A six-digit code reads as two groups of three; other codes stay as they are.
export function displayAccessCode(code: string): string {
  return /^[0-9]{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export const SHARE_MESSAGE_KEY =
  "Access code: {{code}} (reusable by multiple viewers until expiry)\nQuillbay Preview: {{title}}\n{{url}}\nExpires: {{expires}}";

export function formatExpiry(expiresAtMs: number, locale: string): string {
  return new Date(expiresAtMs).toLocaleString(locale, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    timeZoneName: "short",
  });
}

export function shareMessageValues(preview: PreviewRecord, shareUrl: string, locale: string): Record<string, string> {
  return {
    code: preview.share_code ?? "",
    title: preview.title,
    url: shareUrl,
    expires: preview.share_expires_at_ms === null ? "" : formatExpiry(preview.share_expires_at_ms, locale),
  };
}

// ---- opening an owner link -------------------------------------------------------------------

export type Fetcher = (path: string, init?: RequestInit) => Promise<Response>;

export interface TicketedLink {
  url: string;
  origin: string;
}

export const NO_PREVIEW_PAGES = "The preview pages are not being served";

async function answerText(response: Response): Promise<string> {
  const body = await response.text().catch(() => "");
  return body.trim() || `HTTP ${response.status}`;
}

// Asks for a one-time ticket just before an owner link opens: the link names the preview pages'
// origin and carries the ticket, which the pages listener trades for its owner session.
export async function ticketedOwnerLink(fetcher: Fetcher, slug: string): Promise<TicketedLink> {
  const response = await fetcher("/api/preview/tickets", { method: "POST" });
  if (!response.ok) throw new Error(await answerText(response));
  const body: unknown = await response.json().catch(() => null);
  const ticket = isObject(body) && typeof body.ticket === "string" ? body.ticket : "";
  const origin = isObject(body) && typeof body.origin === "string" ? trimSlash(body.origin) : "";
  if (!ticket) throw new Error("The preview ticket answer holds no ticket");
  if (!/^https?:\/\/[^/?#]+$/.test(origin)) throw new Error(NO_PREVIEW_PAGES);
  return { url: `${origin}${ownerPath(slug)}?ticket=${encodeURIComponent(ticket)}`, origin };
}

// Closing: a 2xx or 404 answer means the preview is gone; any other answer's body is the error.
export async function closePreview(fetcher: Fetcher, slug: string): Promise<void> {
  const response = await fetcher(`/api/previews/${encodeURIComponent(slug)}`, { method: "DELETE" });
  if (response.ok || response.status === 404) return;
  throw new Error(await answerText(response));
}

export async function loadPreviews(fetcher: Fetcher): Promise<PreviewsAnswer> {
  const response = await fetcher("/api/previews");
  if (!response.ok) throw new Error(await answerText(response));
  const parsed = parsePreviewsAnswer(await response.json());
  if (!parsed.ok) throw new Error(parsed.error);
  return parsed.value;
}

// The Previews page's data: the checked list answer, the links of a preview, the access code and
// the share message, and the one-time ticket that signs an owner link in on the preview pages'
// origin.

import { previewListSchema, type PreviewList } from "../../lib/schema";

export type PreviewsAnswer = PreviewList;
export type PreviewRecord = PreviewList["previews"][number];

export const POLL_INTERVAL_MS = 5000;
export const COPY_FEEDBACK_MS = 1600;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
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
  return previewListSchema(await response.json());
}

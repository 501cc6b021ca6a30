// The Local API workbench's data: routes of an agent, the request body of each API kind, the reply
// text of an answer, the model list, and the attachment limits.

export type ApiKind = "openai-responses" | "openai-chat" | "anthropic";

export interface ApiKindInfo {
  id: ApiKind;
  label: string;
  shortLabel: string;
  endpoint: string;
}

export const API_KINDS: ApiKindInfo[] = [
  { id: "openai-responses", label: "OpenAI Responses", shortLabel: "Responses", endpoint: "responses" },
  { id: "openai-chat", label: "OpenAI Chat Completions", shortLabel: "Chat", endpoint: "chat/completions" },
  { id: "anthropic", label: "Anthropic Messages", shortLabel: "Anthropic", endpoint: "messages" },
];

export function apiKind(id: ApiKind): ApiKindInfo {
  return API_KINDS.find((kind) => kind.id === id) ?? API_KINDS[0]!;
}

export const DEFAULT_MESSAGE = "Reply with exactly: QB_LOCAL_API_OK";
export const CWD_HEADER = "x-quillbay-cwd";
// The workspace header, when the path can travel as one: a header value holds printable ASCII
// only (a browser refuses to send other text, and the server reads such a value as no header,
// falling back to the default workspace).
export function cwdHeader(workspace: string): Record<string, string> {
  return /^[\t\x20-\x7e]+$/.test(workspace) && workspace.trim() !== "" ? { [CWD_HEADER]: workspace } : {};
}

export const MAX_FILE_BYTES = 25 * 1024 * 1024;
export const MAX_TOTAL_BYTES = 40 * 1024 * 1024;
export const COPIED_MS = 1400;

// ---- routes ----------------------------------------------------------------------------------

export interface AgentEntry {
  id: string;
  display_name?: string;
}

export interface RouteProfile {
  id: string;
  label?: string;
  provider?: string;
  providerLabel?: string;
  providerIcon?: string | null;
}

export interface Route {
  id: string;
  agentId: string;
  agentLabel: string;
  profileId: string;
  profileLabel: string;
  providerId: string;
  providerLabel: string;
  providerIcon: string | null;
  workspace: string;
}

export interface RouteInputs<P extends RouteProfile> {
  agent: AgentEntry;
  agentLabel: string;
  profiles: readonly P[];
  workspace: string;
  canLaunch: (profile: P) => boolean;
}

// The direct route first, then one per profile that can launch the agent, in the list's order.
export function routesFor<P extends RouteProfile>(inputs: RouteInputs<P>): Route[] {
  const { agent, agentLabel, workspace } = inputs;
  const routes: Route[] = [
    {
      id: `${agent.id}:direct`,
      agentId: agent.id,
      agentLabel,
      profileId: "direct",
      profileLabel: "Direct",
      providerId: agent.id,
      providerLabel: "Use existing CLI login",
      providerIcon: null,
      workspace,
    },
  ];
  for (const profile of inputs.profiles) {
    if (!inputs.canLaunch(profile)) continue;
    routes.push({
      id: `${agent.id}:${profile.id}`,
      agentId: agent.id,
      agentLabel,
      profileId: profile.id,
      profileLabel: profile.label || profile.id,
      providerId: profile.provider ?? "",
      providerLabel: profile.providerLabel ?? profile.provider ?? "",
      providerIcon: profile.providerIcon ?? null,
      workspace,
    });
  }
  return routes;
}

export interface SelectionPrefs {
  enabledAgents?: string[] | null;
  selectedAgent?: string | null;
}

export function visibleAgents<A extends AgentEntry>(agents: readonly A[], prefs: SelectionPrefs | null): A[] {
  const enabled = prefs?.enabledAgents ?? [];
  return agents.filter((agent) => enabled.includes(agent.id));
}

// The selected agent stays while visible; else the preferred one when visible; else the first.
export function chooseAgent(visible: readonly AgentEntry[], current: string | null, prefs: SelectionPrefs | null): string | null {
  const ids = visible.map((agent) => agent.id);
  if (current && ids.includes(current)) return current;
  const preferred = prefs?.selectedAgent;
  if (preferred && ids.includes(preferred)) return preferred;
  return ids[0] ?? null;
}

export function chooseRoute(routes: readonly Route[], current: string | null): string | null {
  if (current && routes.some((route) => route.id === current)) return current;
  return routes[0]?.id ?? null;
}

export function routePath(route: Pick<Route, "agentId" | "profileId">): string {
  return `/local-agent/${encodeURIComponent(route.agentId)}/${encodeURIComponent(route.profileId)}/v1`;
}

// The address a client configures: the page's server base (".../qb") and the route's path.
export function endpointUrl(base: string, route: Pick<Route, "agentId" | "profileId">, kind: ApiKind): string {
  return `${base}${routePath(route)}/${apiKind(kind).endpoint}`;
}

export function modelsUrl(base: string, route: Pick<Route, "agentId" | "profileId">): string {
  return `${base}${routePath(route)}/models`;
}

// ---- models ----------------------------------------------------------------------------------

export interface ModelsOutcome {
  models: string[];
  model: string;
  failed: boolean;
}

// What a models answer gives: the distinct trimmed ids of `data`, or the agent id as the model.
export function modelsFromAnswer(ok: boolean, body: unknown, agentId: string): ModelsOutcome {
  if (!ok) return { models: [], model: agentId, failed: true };
  const models: string[] = [];
  const data = isObject(body) && Array.isArray(body.data) ? body.data : [];
  for (const entry of data) {
    const id = isObject(entry) && typeof entry.id === "string" ? entry.id.trim() : "";
    if (id && !models.includes(id)) models.push(id);
  }
  return { models, model: models[0] ?? agentId, failed: models.length === 0 };
}

// ---- attachments -----------------------------------------------------------------------------

export interface Attachment {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  dataUrl: string;
}

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

export interface AttachmentPlan<F extends FileLike> {
  accepted: F[];
  tooLarge: number;
  overTotal: number;
}

// Files over the single limit are refused, then files that would bring the total over its limit.
export function planAttachments<F extends FileLike>(existing: readonly Attachment[], files: readonly F[]): AttachmentPlan<F> {
  let total = existing.reduce((sum, attachment) => sum + attachment.size, 0);
  const plan: AttachmentPlan<F> = { accepted: [], tooLarge: 0, overTotal: 0 };
  for (const file of files) {
    if (file.size > MAX_FILE_BYTES) {
      plan.tooLarge += 1;
    } else if (total + file.size > MAX_TOTAL_BYTES) {
      plan.overTotal += 1;
    } else {
      total += file.size;
      plan.accepted.push(file);
    }
  }
  return plan;
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;

export function attachmentNote(plan: { tooLarge: number; overTotal: number }, failedReads: number, t: Translate): string {
  const notes: string[] = [];
  if (plan.tooLarge > 0) notes.push(t("{{count}} files exceed {{limit}} MB.", { count: plan.tooLarge, limit: 25 }));
  if (plan.overTotal > 0) notes.push(t("Total attachments exceed {{limit}} MB.", { limit: 40 }));
  if (failedReads > 0) notes.push(t("{{count}} files failed to read.", { count: failedReads }));
  return notes.join(" ");
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.ceil(bytes / 1024)} KB`;
  const mb = bytes / (1024 * 1024);
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export function attachmentId(name: string, size: number, nowMs: number, uuid?: () => string): string {
  if (uuid) {
    try {
      return uuid();
    } catch {
      // fall through to the time-based id
    }
  }
  return `${nowMs}-${name}-${size}`;
}

// ---- request and answer ----------------------------------------------------------------------

function isImage(attachment: Attachment): boolean {
  return attachment.mimeType.toLowerCase().startsWith("image/");
}

function splitDataUrl(dataUrl: string): { mediaType: string | null; data: string } {
  const header = /^data:([^;,]*)[^,]*,/.exec(dataUrl);
  if (!header) return { mediaType: null, data: dataUrl };
  const mediaType = header[1] || null;
  if (!/;base64,$/i.test(header[0])) return { mediaType, data: dataUrl };
  return { mediaType, data: dataUrl.slice(header[0].length) };
}

function contentParts(kind: ApiKind, text: string, attachments: readonly Attachment[]): unknown[] {
  const parts: unknown[] = [];
  if (text.trim()) {
    parts.push(kind === "openai-responses" ? { type: "input_text", text } : { type: "text", text });
  }
  for (const attachment of attachments) {
    const image = isImage(attachment);
    if (kind === "openai-chat") {
      parts.push(
        image
          ? { type: "image_url", image_url: { url: attachment.dataUrl } }
          : {
              type: "input_file",
              filename: attachment.name,
              file_data: attachment.dataUrl,
              media_type: attachment.mimeType || "application/octet-stream",
            },
      );
    } else if (kind === "anthropic") {
      const split = splitDataUrl(attachment.dataUrl);
      const source = {
        type: "base64",
        media_type: split.mediaType || attachment.mimeType || "application/octet-stream",
        data: split.data,
      };
      parts.push(image ? { type: "image", source } : { type: "document", title: attachment.name, source });
    } else {
      parts.push(
        image
          ? { type: "input_image", image_url: attachment.dataUrl }
          : { type: "input_file", filename: attachment.name, file_data: attachment.dataUrl },
      );
    }
  }
  return parts;
}

export function requestBody(kind: ApiKind, model: string, text: string, attachments: readonly Attachment[]): unknown {
  const content = attachments.length > 0 ? contentParts(kind, text, attachments) : text;
  switch (kind) {
    case "openai-chat":
      return { model, messages: [{ role: "user", content }], stream: false };
    case "anthropic":
      return { model, max_tokens: 1024, messages: [{ role: "user", content }], stream: false };
    default:
      return attachments.length > 0
        ? { model, input: [{ role: "user", content }], stream: false }
        : { model, input: text, stream: false };
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function joinedTexts(entries: unknown): string | null {
  if (!Array.isArray(entries)) return null;
  return entries.map((entry) => (isObject(entry) && typeof entry.text === "string" ? entry.text : "")).join("");
}

function replyText(kind: ApiKind, body: unknown): string | null {
  if (!isObject(body)) return null;
  if (kind === "openai-chat") {
    const choice = Array.isArray(body.choices) ? body.choices[0] : undefined;
    const message = isObject(choice) ? choice.message : undefined;
    return isObject(message) && typeof message.content === "string" ? message.content : null;
  }
  if (kind === "anthropic") return joinedTexts(body.content);
  if (typeof body.output_text === "string") return body.output_text;
  if (!Array.isArray(body.output)) return null;
  return body.output.map((item) => (isObject(item) ? (joinedTexts(item.content) ?? "") : "")).join("");
}

export interface TestResult {
  status: number;
  text: string;
}

// The shown text of an answer: the reply for a 2xx answer, the error message otherwise, else the
// raw body.
export function answerText(kind: ApiKind, status: number, raw: string): TestResult {
  let body: unknown = undefined;
  try {
    body = JSON.parse(raw);
  } catch {
    // not JSON: the raw body is shown
  }
  if (status >= 200 && status < 300) return { status, text: replyText(kind, body) ?? raw };
  const error = isObject(body) && isObject(body.error) ? body.error.message : undefined;
  return { status, text: typeof error === "string" ? error : raw };
}

export interface SendState {
  serviceOn: boolean;
  sending: boolean;
  modelsLoading: boolean;
  reading: boolean;
  model: string;
  message: string;
  attachments: number;
}

export function canSend(state: SendState): boolean {
  return (
    state.serviceOn &&
    !state.sending &&
    !state.modelsLoading &&
    !state.reading &&
    state.model.trim() !== "" &&
    (state.message.trim() !== "" || state.attachments > 0)
  );
}

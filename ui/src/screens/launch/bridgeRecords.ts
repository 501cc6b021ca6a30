// Merges the API bridge's recording events into one record per model request
// and builds the views of the bridge recorder.

export interface RecordedPayload {
  byteLength?: number;
  truncated?: boolean;
  text?: string;
  json?: unknown;
}

export interface RecordMetadata {
  profileId?: string;
  clientProtocol?: string;
  upstreamProtocol?: string;
  targetApiType?: string;
  model?: string;
  routeScope?: string;
  manualScope?: string;
  upstreamUrl?: string;
  stream?: boolean;
  passthrough?: boolean;
}

export type RecordPhase = "start" | "bridgeRequest" | "serverResponse" | "bridgeResponse" | "serviceSide" | "search" | "error";

export interface BridgeRecord {
  recordId: string;
  requestId: string;
  phase: RecordPhase;
  timestampMs: number;
  metadata?: RecordMetadata;
  originalRequest?: RecordedPayload;
  bridgeRequest?: RecordedPayload;
  serverResponse?: RecordedPayload;
  bridgeResponse?: RecordedPayload;
  serviceSide?: RecordedPayload;
  search?: RecordedPayload;
  error?: string;
  status?: number;
}

export interface RecordedRequest {
  recordId: string;
  requestId: string;
  timestampMs: number;
  updatedAtMs: number;
  metadata?: RecordMetadata;
  originalRequest?: RecordedPayload;
  bridgeRequest?: RecordedPayload;
  serverResponse?: RecordedPayload;
  bridgeResponse?: RecordedPayload;
  serviceSidePayloads: RecordedPayload[];
  searchPayloads: RecordedPayload[];
  serverStatus?: number;
  bridgeStatus?: number;
  errors: string[];
  phases: RecordPhase[];
}

export const MAX_RECORDS = 200;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Reads one websocket message; anything that is not a recording event is dropped.
export function parseBridgeRecord(text: string): BridgeRecord | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || typeof value.recordId !== "string" || typeof value.phase !== "string") return null;
  const timestampMs = typeof value.timestampMs === "number" ? value.timestampMs : 0;
  const requestId = typeof value.requestId === "string" ? value.requestId : "";
  return { ...(value as object), recordId: value.recordId, requestId, timestampMs } as BridgeRecord;
}

export function mergeRecord(list: readonly RecordedRequest[], event: BridgeRecord): RecordedRequest[] {
  const existing = list.find((record) => record.recordId === event.recordId);
  const record: RecordedRequest = existing
    ? { ...existing, serviceSidePayloads: [...existing.serviceSidePayloads], searchPayloads: [...existing.searchPayloads], errors: [...existing.errors], phases: [...existing.phases] }
    : {
        recordId: event.recordId,
        requestId: event.requestId,
        timestampMs: event.timestampMs,
        updatedAtMs: event.timestampMs,
        serviceSidePayloads: [],
        searchPayloads: [],
        errors: [],
        phases: [],
      };
  if (!record.phases.includes(event.phase)) record.phases.push(event.phase);
  if (event.requestId) record.requestId = event.requestId;
  record.updatedAtMs = event.timestampMs;
  if (event.metadata) record.metadata = event.metadata;
  if (event.originalRequest) record.originalRequest = event.originalRequest;
  if (event.bridgeRequest) record.bridgeRequest = event.bridgeRequest;
  if (event.serverResponse) record.serverResponse = event.serverResponse;
  if (event.bridgeResponse) record.bridgeResponse = event.bridgeResponse;
  if (event.serviceSide) record.serviceSidePayloads.push(event.serviceSide);
  if (event.search) record.searchPayloads.push(event.search);
  if (event.status) {
    if (event.phase === "serverResponse") record.serverStatus = event.status;
    if (event.phase === "bridgeResponse") record.bridgeStatus = event.status;
  }
  if (event.error) record.errors.push(event.error);
  const next = existing ? list.map((item) => (item === existing ? record : item)) : [...list, record];
  next.sort((a, b) => a.timestampMs - b.timestampMs);
  return next.length > MAX_RECORDS ? next.slice(next.length - MAX_RECORDS) : next;
}

export type RecordTab = "originalRequest" | "serviceSide" | "bridgeRequest" | "search" | "serverResponse" | "bridgeResponse";

export const TAB_LABELS: Record<RecordTab, string> = {
  originalRequest: "Original request",
  serviceSide: "Multimodal",
  bridgeRequest: "Bridge request",
  search: "Search",
  serverResponse: "Server response",
  bridgeResponse: "Bridge response",
};

export function recordTabs(record: RecordedRequest): RecordTab[] {
  const tabs: RecordTab[] = ["originalRequest"];
  if (record.serviceSidePayloads.length > 0) tabs.push("serviceSide");
  tabs.push("bridgeRequest");
  if (record.searchPayloads.length > 0) tabs.push("search");
  tabs.push("serverResponse", "bridgeResponse");
  return tabs;
}

export function tabPayload(record: RecordedRequest, tab: RecordTab): RecordedPayload | undefined {
  switch (tab) {
    case "serviceSide":
      return record.serviceSidePayloads.length > 0 ? multimodalView(record.serviceSidePayloads) : undefined;
    case "search":
      return record.searchPayloads.length > 0 ? searchView(record.searchPayloads) : undefined;
    default:
      return record[tab];
  }
}

// Keeps the current tab while it shows something, else the first tab that does.
export function tabForRecord(record: RecordedRequest, current: RecordTab): RecordTab {
  const tabs = recordTabs(record);
  if (tabs.includes(current) && tabPayload(record, current)) return current;
  return tabs.find((tab) => tabPayload(record, tab)) ?? (tabs.includes(current) ? current : "originalRequest");
}

function payloadValue(payload: RecordedPayload): unknown {
  if (payload.json !== undefined) return payload.json;
  const text = payload.text ?? "";
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function trimmedText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function viewPayload(items: unknown[], payloads: RecordedPayload[]): RecordedPayload {
  const text = JSON.stringify(items, null, 2);
  return {
    json: items,
    text,
    byteLength: new TextEncoder().encode(text).length,
    truncated: payloads.some((payload) => payload.truncated === true),
  };
}

const FIRST_SEEN_KEYS = ["callId", "capability", "operation", "cache", "resolver", "input", "instruction"];

export function multimodalView(payloads: RecordedPayload[]): RecordedPayload {
  const items: Record<string, unknown>[] = [];
  const groups = new Map<string, Record<string, unknown>>();
  payloads.forEach((payload, position) => {
    const value = payloadValue(payload);
    if (!isObject(value)) {
      items.push({ index: items.length + 1, payload: value });
      return;
    }
    const callId = trimmedText(value.callId);
    const key = callId ? `call:${callId}` : `position:${position}`;
    let group = groups.get(key);
    if (!group) {
      group = { index: items.length + 1 };
      groups.set(key, group);
      items.push(group);
    }
    for (const name of FIRST_SEEN_KEYS) {
      if (group[name] === undefined && value[name] !== undefined) group[name] = value[name];
    }
    const stage = trimmedText(value.stage);
    if (stage === "request") {
      group.request = value.request;
    } else if (stage === "response") {
      group.response = { ...(value.status !== undefined ? { status: value.status } : {}), body: value.response };
    } else if (stage === "cacheHit") {
      group.response = { source: "cache", body: value.result };
    } else if (stage === "error") {
      group.error = { ...(value.status !== undefined ? { status: value.status } : {}), message: value.error };
    } else {
      group.payload = value;
    }
  });
  return viewPayload(items, payloads);
}

function providerNames(provider: unknown): string[] {
  const names = Array.isArray(provider)
    ? provider.filter((item): item is string => typeof item === "string")
    : typeof provider === "string"
      ? provider.split(",")
      : [];
  return names.map((name) => name.trim()).filter((name) => name.length > 0);
}

function searchSources(response: Record<string, unknown>): Record<string, unknown>[] {
  const groups = new Map<string, Record<string, unknown>[]>();
  for (const name of providerNames(response.provider)) if (!groups.has(name)) groups.set(name, []);
  const results = Array.isArray(response.results) ? response.results.filter(isObject) : [];
  for (const result of results) {
    const name = trimmedText(result.source) || trimmedText(result.provider) || "unknown";
    const list = groups.get(name) ?? [];
    list.push(result);
    groups.set(name, list);
  }
  if (groups.size === 0) {
    const fallback = typeof response.provider === "string" && response.provider.trim() ? response.provider.trim() : "unknown";
    groups.set(fallback, []);
  }
  const citations = Array.isArray(response.citations)
    ? response.citations.filter((item): item is string => typeof item === "string").map((item) => item.trim())
    : [];
  return [...groups.entries()].map(([source, groupResults]) => {
    const urls = new Set(groupResults.map((result) => result.url).filter((url): url is string => typeof url === "string"));
    const own = citations.filter((citation) => urls.has(citation));
    return { source, resultCount: groupResults.length, ...(own.length > 0 ? { citations: own } : {}), results: groupResults };
  });
}

export function searchView(payloads: RecordedPayload[]): RecordedPayload {
  const items = payloads.map((payload, i) => {
    const index = i + 1;
    const value = payloadValue(payload);
    if (!isObject(value)) return { index, payload: value };
    const item: Record<string, unknown> = { index };
    if (value.round !== undefined) item.round = value.round;
    if (value.toolCallId !== undefined) item.toolCallId = value.toolCallId;
    if (value.request !== undefined) item.request = value.request;
    if (isObject(value.response)) {
      item.response = { provider: value.response.provider, query: value.response.query, sources: searchSources(value.response) };
    } else if (value.error !== undefined) {
      item.error = value.error;
    } else {
      item.payload = value;
    }
    return item;
  });
  return viewPayload(items, payloads);
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function payloadBody(payload: RecordedPayload): string {
  if (payload.json !== undefined) {
    try {
      const text = JSON.stringify(payload.json, null, 2);
      if (typeof text === "string") return text;
    } catch {
      // fall through to the raw text
    }
  }
  return payload.text ?? "";
}

export type StatusTone = "success" | "redirect" | "error" | "neutral";

export function statusTone(status: number | undefined): StatusTone {
  if (status === undefined) return "neutral";
  if (status >= 200 && status <= 299) return "success";
  if (status >= 300 && status <= 399) return "redirect";
  if (status >= 400) return "error";
  return "neutral";
}

export function recordTitle(record: RecordedRequest): string {
  return record.metadata?.profileId || record.requestId.slice(0, 8);
}

export function clockTime(ms: number): string {
  const date = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// The phase dots of a row: start, serviceSide and search only when present.
export function phaseDots(record: RecordedRequest): { phase: RecordPhase; seen: boolean }[] {
  const phases: RecordPhase[] = ["start"];
  if (record.serviceSidePayloads.length > 0) phases.push("serviceSide");
  phases.push("bridgeRequest");
  if (record.searchPayloads.length > 0) phases.push("search");
  phases.push("serverResponse", "bridgeResponse");
  return phases.map((phase) => ({ phase, seen: record.phases.includes(phase) }));
}

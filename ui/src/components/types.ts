// The model API kinds and their labels.

export const API_TYPES = ["anthropic", "openai-chat", "openai-responses", "gemini"] as const;
export type ApiType = (typeof API_TYPES)[number];

const LABELS: Record<ApiType, [label: string, tag: string, shortName: string]> = {
  anthropic: ["Anthropic API", "anthropic", "anthropic"],
  "openai-chat": ["OpenAI-compatible Chat", "openai-chat", "chat"],
  "openai-responses": ["OpenAI Responses", "responses", "responses"],
  gemini: ["Gemini GenerateContent", "gemini", "gemini"],
};

export function isApiType(value: unknown): value is ApiType {
  return typeof value === "string" && (API_TYPES as readonly string[]).includes(value);
}

export function apiTypeLabel(kind: string): string {
  return isApiType(kind) ? LABELS[kind][0] : kind;
}

export function apiTypeTag(kind: string): string {
  return isApiType(kind) ? LABELS[kind][1] : kind;
}

export function apiTypeShortName(kind: string): string {
  return isApiType(kind) ? LABELS[kind][2] : kind;
}

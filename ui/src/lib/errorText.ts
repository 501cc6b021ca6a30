// The one rule by which any failure becomes a text for the user.

function describeText(value: string): string | null {
  const text = value.trim();
  return text === "" || text === "[object Object]" ? null : text;
}

const MAIN_FIELDS = ["message", "error", "detail", "reason", "description"] as const;
const CODE_FIELDS = ["code", "status", "statusCode", "type"] as const;

function describe(value: unknown, seen: Set<object>): string | null {
  if (typeof value === "string") return describeText(value);
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  if (value === null || value === undefined) return null;
  if (value instanceof Error) return describeText(value.message) ?? describeText(value.name);
  if (typeof value !== "object") return describeText(String(value));
  if (seen.has(value)) return null;
  seen.add(value);
  const record = value as Record<string, unknown>;
  let main: string | null = null;
  for (const field of MAIN_FIELDS) {
    main = describe(record[field], seen);
    if (main !== null) break;
  }
  const codes: string[] = [];
  for (const field of CODE_FIELDS) {
    const code = record[field];
    let text: string | null = null;
    if (typeof code === "string") text = describeText(code);
    else if (typeof code === "number" || typeof code === "boolean") text = String(code);
    if (text !== null) codes.push(`${field}: ${text}`);
  }
  if (main !== null) return codes.length > 0 ? `${main} (${codes.join(", ")})` : main;
  try {
    const json = JSON.stringify(value);
    return typeof json === "string" ? describeText(json) : null;
  } catch {
    return null;
  }
}

/** The user-facing text of a thrown or returned failure. */
export function errorText(value: unknown, fallback = "Unknown error"): string {
  return describe(value, new Set()) ?? fallback;
}

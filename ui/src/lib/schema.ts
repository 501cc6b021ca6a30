// A small validator for server answers: each schema checks a value and returns it typed, or
// throws a SchemaError naming the path of the first mismatch.

export class SchemaError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SchemaError";
  }
}

export type Schema<T> = (value: unknown, path?: string) => T;
export type Infer<S> = S extends Schema<infer T> ? T : never;

function fail(path: string, expected: string, value: unknown): never {
  const got = value === null ? "null" : Array.isArray(value) ? "array" : typeof value;
  throw new SchemaError(`${path || "value"}: expected ${expected}, got ${got}`);
}

export const string: Schema<string> = (v, p = "") => (typeof v === "string" ? v : fail(p, "string", v));
export const number: Schema<number> = (v, p = "") =>
  typeof v === "number" && Number.isFinite(v) ? v : fail(p, "number", v);
export const boolean: Schema<boolean> = (v, p = "") => (typeof v === "boolean" ? v : fail(p, "boolean", v));
export const unknown: Schema<unknown> = (v) => v;

export function literal<const T extends readonly (string | number | boolean)[]>(...options: T): Schema<T[number]> {
  return (v, p = "") =>
    options.includes(v as T[number]) ? (v as T[number]) : fail(p, options.map((o) => JSON.stringify(o)).join(" | "), v);
}

export function nullable<T>(inner: Schema<T>): Schema<T | null> {
  return (v, p = "") => (v === null ? null : inner(v, p));
}

/** Absent (undefined) gives `fallback` (or undefined); anything else must match. */
export function optional<T>(inner: Schema<T>): Schema<T | undefined>;
export function optional<T, F>(inner: Schema<T>, fallback: F): Schema<T | F>;
export function optional<T, F>(inner: Schema<T>, fallback?: F): Schema<T | F | undefined> {
  return (v, p = "") => (v === undefined ? fallback : inner(v, p));
}

export function array<T>(inner: Schema<T>): Schema<T[]> {
  return (v, p = "") => {
    if (!Array.isArray(v)) fail(p, "array", v);
    return v.map((item, i) => inner(item, `${p}[${i}]`));
  };
}

export function object<S extends Record<string, Schema<unknown>>>(
  shape: S,
): Schema<{ [K in keyof S]: Infer<S[K]> }> {
  return (v, p = "") => {
    if (v === null || typeof v !== "object" || Array.isArray(v)) fail(p, "object", v);
    const out: Record<string, unknown> = {};
    for (const [key, schema] of Object.entries(shape)) {
      out[key] = schema((v as Record<string, unknown>)[key], p ? `${p}.${key}` : key);
    }
    return out as { [K in keyof S]: Infer<S[K]> };
  };
}

/** A record tagged by `tag`: each variant is the object schema of one tag value. */
export function tagged<K extends string, V extends Record<string, Schema<object>>>(
  tag: K,
  variants: V,
): Schema<{ [T in keyof V]: Infer<V[T]> & Record<K, T> }[keyof V]> {
  return (v, p = "") => {
    if (v === null || typeof v !== "object" || Array.isArray(v)) fail(p, "object", v);
    const value = (v as Record<string, unknown>)[tag];
    const variant = typeof value === "string" && Object.hasOwn(variants, value) ? variants[value] : undefined;
    if (!variant) fail(p ? `${p}.${tag}` : tag, Object.keys(variants).join(" | "), value);
    return { ...variant(v, p), [tag]: value } as never;
  };
}

export function refine<T>(inner: Schema<T>, check: (value: T) => boolean, expected: string): Schema<T> {
  return (v, p = "") => {
    const value = inner(v, p);
    return check(value) ? value : fail(p, expected, v);
  };
}

export const absoluteUrl: Schema<string> = refine(
  string,
  (text) => {
    try {
      new URL(text);
      return true;
    } catch {
      return false;
    }
  },
  "absolute URL",
);

// Answers validated for the screens.

export const workspaceListSchema = object({
  workspaces: array(object({ path: string, is_default: boolean, is_builtin: boolean })),
  default_workspace: string,
});
export type WorkspaceList = Infer<typeof workspaceListSchema>;

export const previewListSchema = object({
  previews: array(
    object({
      slug: string,
      id: string,
      workspace: string,
      title: string,
      kind: literal("server", "file"),
      port: nullable(number),
      share_id: nullable(string),
      share_code: nullable(string),
      share_expires_at_ms: nullable(number),
      created_at_ms: number,
    }),
  ),
  tunnel_url: nullable(string),
});
export type PreviewList = Infer<typeof previewListSchema>;

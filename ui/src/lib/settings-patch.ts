// Settings are never sent whole: a screen edits a copy of what it loaded and
// sends only the JSON Patch between the two ("add" and "remove" operations),
// so keys it does not know, and keys another writer changed meanwhile, stay.

import { invoke } from "./bridge";

export type JsonObject = { [key: string]: unknown };

export type PatchOperation =
  | { op: "add"; path: string; value: unknown }
  | { op: "remove"; path: string };

export type SettingsPatch = PatchOperation[];

export function isPlainObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function escapePointerKey(key: string): string {
  return key.replace(/~/g, "~0").replace(/\//g, "~1");
}

function sameValue(left: unknown, right: unknown): boolean {
  if (Object.is(left, right)) return true;
  if (Array.isArray(left) && Array.isArray(right)) {
    return JSON.stringify(left) === JSON.stringify(right);
  }
  return false;
}

function walk(path: string, left: unknown, right: unknown, out: SettingsPatch): void {
  if (sameValue(left, right)) return;
  if (!isPlainObject(left) || !isPlainObject(right)) {
    out.push({ op: "add", path, value: right });
    return;
  }
  const keys = Object.keys(left);
  for (const key of Object.keys(right)) {
    if (!Object.prototype.hasOwnProperty.call(left, key)) keys.push(key);
  }
  for (const key of keys) {
    const child = `${path}/${escapePointerKey(key)}`;
    const inLeft = Object.prototype.hasOwnProperty.call(left, key);
    const inRight = Object.prototype.hasOwnProperty.call(right, key);
    if (!inRight || right[key] === undefined) {
      if (inLeft) out.push({ op: "remove", path: child });
    } else if (!inLeft) {
      out.push({ op: "add", path: child, value: right[key] });
    } else {
      walk(child, left[key], right[key], out);
    }
  }
}

export function diffSettings(previous: unknown, next: unknown): SettingsPatch {
  if (!isPlainObject(previous) || !isPlainObject(next)) {
    throw new Error("settings must remain a JSON object");
  }
  const out: SettingsPatch = [];
  walk("", previous, next, out);
  return out;
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface SaveSettingsResult {
  settings: JsonObject;
  revision?: string;
}

/** Sends a patch with save_settings; the answer holds the settings after it. */
export async function saveSettings(patch: SettingsPatch, run: Invoke = invoke): Promise<SaveSettingsResult> {
  return (await run("save_settings", { patch })) as SaveSettingsResult;
}

export async function saveSettingsChanges(
  previous: unknown,
  next: unknown,
  run: Invoke = invoke,
): Promise<SaveSettingsResult> {
  return saveSettings(diffSettings(previous, next), run);
}

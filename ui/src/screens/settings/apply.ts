// The settings dialog's apply sequence: send the patch between the loaded and the new settings,
// then make the running services take the change up.

import type { JsonObject } from "./model";

export type FollowUp = "none" | "reload" | "sync" | "restart";

export interface ApplyDeps {
  // Sends the patch between the two settings objects; answers the settings after the save.
  saveChanges: (loaded: JsonObject, next: JsonObject) => Promise<{ settings: unknown }>;
  apiFetch: (path: string, init?: RequestInit) => Promise<Response>;
  restartServices: () => Promise<unknown>;
  fetchToken: () => Promise<string | null>;
}

export interface ApplyOutcome {
  settings: JsonObject;
  // Set after a restart: the service token the restart left in force.
  token?: string | null;
}

async function post(deps: ApplyDeps, path: string): Promise<void> {
  const response = await deps.apiFetch(path, { method: "POST" });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
}

export async function restartAndFetchToken(deps: Pick<ApplyDeps, "restartServices" | "fetchToken">): Promise<string | null> {
  await deps.restartServices();
  return deps.fetchToken();
}

export async function applySettings(
  deps: ApplyDeps,
  loaded: JsonObject,
  next: JsonObject,
  followUp: FollowUp,
): Promise<ApplyOutcome> {
  const saved = await deps.saveChanges(loaded, next);
  const settings =
    typeof saved?.settings === "object" && saved.settings !== null && !Array.isArray(saved.settings)
      ? (saved.settings as JsonObject)
      : next;
  const outcome: ApplyOutcome = { settings };
  if (followUp === "reload") await post(deps, "/api/settings/reload");
  else if (followUp === "sync") await post(deps, "/api/channels/sync");
  else if (followUp === "restart") outcome.token = await restartAndFetchToken(deps);
  return outcome;
}

// Pure decisions of the Launch screen: which agents show, which agent and
// profile are selected, profile copy names and the texts of the path line.
import type { ClientPlatform } from "./launchArgs";
import { agentProfileId, canLaunch } from "./launchModel";
import type {
  Agent,
  DesktopAppEntries,
  ExecutableCandidate,
  ExecutableResolution,
  LaunchSelection,
  LauncherPreferences,
  ProfileSummary,
  TerminalOption,
  Translate,
  WorkspaceOption,
} from "./types";

const RAIL_ORDER = ["codex", "codex-desktop", "claude", "claude-desktop", "pi", "gemini", "cursor", "kiro", "qwen-code", "opencode"];

function railRank(agentId: string): number {
  const index = RAIL_ORDER.indexOf(agentId);
  return index < 0 ? 999 : index;
}

function byRailRank(agents: Agent[]): Agent[] {
  return agents
    .map((agent, index) => ({ agent, index }))
    .sort((a, b) => railRank(a.agent.id) - railRank(b.agent.id) || a.index - b.index)
    .map(({ agent }) => agent);
}

function hasExecutablePath(preferences: LauncherPreferences | null | undefined, agentId: string): boolean {
  return Boolean(preferences?.agentPreferences?.[agentId]?.executable?.path?.trim());
}

export function isAgentVisible(
  agent: Agent,
  preferences: LauncherPreferences | null | undefined,
  entries: DesktopAppEntries | null | undefined,
): boolean {
  if (agent.built_in) return true;
  if (agent.direct_only) return entries?.apps?.[agent.id]?.installed === true || hasExecutablePath(preferences, agent.id);
  if (!preferences) return true;
  return (preferences.enabledAgents ?? []).includes(agent.id);
}

export function visibleAgents(
  agents: Agent[],
  preferences: LauncherPreferences | null | undefined,
  entries: DesktopAppEntries | null | undefined,
): Agent[] {
  return byRailRank(agents.filter((agent) => isAgentVisible(agent, preferences, entries)));
}

export function addableAgents(
  agents: Agent[],
  preferences: LauncherPreferences | null | undefined,
  entries: DesktopAppEntries | null | undefined,
): Agent[] {
  return byRailRank(agents.filter((agent) => agent.direct_only && !isAgentVisible(agent, preferences, entries)));
}

export function chooseAgent(
  current: string | null,
  visible: Agent[],
  preferences: LauncherPreferences | null | undefined,
): string | null {
  const shown = (id: string | null | undefined) => Boolean(id) && visible.some((agent) => agent.id === id);
  if (shown(current)) return current;
  // Until the preferences have arrived the stored choice is unknown: nothing is picked yet, so
  // the choice does not depend on which answer of the screen's load comes first.
  if (!preferences) return null;
  if (shown(preferences?.selectedAgent)) return preferences?.selectedAgent ?? null;
  if (shown(preferences?.defaultAgent)) return preferences?.defaultAgent ?? null;
  return visible[0]?.id ?? null;
}

// Keeps a still valid selection for the same agent, else takes the agent's stored profile.
export function resolveSelection(
  previous: LaunchSelection,
  sameAgent: boolean,
  agentId: string,
  profiles: ProfileSummary[],
  preferences: LauncherPreferences | null | undefined,
): LaunchSelection {
  const find = (id: string) => profiles.find((profile) => profile.id === id);
  if (sameAgent) {
    if (previous.kind === "direct") return previous;
    if (canLaunch(find(previous.profileId), agentId, preferences)) return previous;
  }
  const stored = agentProfileId(preferences, agentId);
  if (stored && canLaunch(find(stored), agentId, preferences)) return { kind: "profile", profileId: stored };
  return { kind: "direct" };
}

export function copySuffix(locale: string): string {
  return locale.toLowerCase().startsWith("zh") ? "副本" : "Copy";
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function splitCopyName(label: string, suffix: string): { base: string; number: number } {
  if (!label.trim()) return { base: suffix, number: 0 };
  const match = new RegExp(`^(.*?)\\s+${escapeRegExp(suffix)}(?:\\s+(\\d+))?\\s*$`, "s").exec(label);
  if (!match) return { base: label, number: 0 };
  const before = (match[1] ?? "").trim();
  return { base: before || label, number: match[2] ? Number(match[2]) : 1 };
}

function copyName(base: string, suffix: string, number: number): string {
  return number <= 1 ? `${base} ${suffix}` : `${base} ${suffix} ${number}`;
}

export function nextCopyLabel(label: string, existing: string[], suffix: string): string {
  const taken = new Set(existing.map((item) => item.trim()));
  const first = splitCopyName(label, suffix);
  let candidate = copyName(first.base, suffix, first.number + 1);
  while (taken.has(candidate.trim())) {
    const parts = splitCopyName(candidate, suffix);
    candidate = copyName(parts.base, suffix, parts.number + 1);
  }
  return candidate;
}

// The stored profile as ProfileDef; only the fields a copy takes are named.
export interface StoredProfile {
  id: string;
  label: string;
  provider: string;
  auth_mode?: string;
  credentials?: Record<string, string>;
  api_configs?: Record<string, unknown>;
  use_settings_proxy?: boolean;
  provider_settings?: Record<string, unknown> | null;
  connections?: unknown;
}

export function duplicateDraft(source: StoredProfile, label: string): Record<string, unknown> {
  return {
    label,
    provider: source.provider,
    auth_mode: source.auth_mode,
    credentials: structuredClone(source.credentials ?? {}),
    api_configs: structuredClone(source.api_configs ?? {}),
    use_settings_proxy: Boolean(source.use_settings_proxy),
    provider_settings: structuredClone(source.provider_settings ?? {}),
  };
}

export function isEmptyConnection(preference: unknown): boolean {
  if (!preference || typeof preference !== "object") return true;
  const value = preference as { selectedApiType?: unknown; bridge?: unknown };
  const bridgeEmpty = !value.bridge || (typeof value.bridge === "object" && Object.keys(value.bridge as object).length === 0);
  return !value.selectedApiType && bridgeEmpty;
}

function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut <= 0 ? path : path.slice(0, cut);
}

export interface PathLine {
  text: string;
  title?: string;
  found: boolean;
}

export function agentPath(
  agent: Agent,
  preferences: LauncherPreferences | null | undefined,
  entries: DesktopAppEntries | null | undefined,
  resolution: ExecutableResolution | null | undefined,
): string {
  const own = preferences?.agentPreferences?.[agent.id]?.executable?.path?.trim();
  if (own) return own;
  if (agent.direct_only) {
    const entry = entries?.apps?.[agent.id];
    return entry?.entry?.path || entry?.launchCommand || "";
  }
  return resolution?.selected?.path ?? "";
}

export function pathLine(
  agent: Agent,
  preferences: LauncherPreferences | null | undefined,
  entries: DesktopAppEntries | null | undefined,
  resolution: ExecutableResolution | null | undefined,
  t: Translate,
): PathLine {
  const path = agentPath(agent, preferences, entries, resolution);
  if (!path) return { text: t("Agent path not found"), found: false };
  if (agent.direct_only) {
    const executable = preferences?.agentPreferences?.[agent.id]?.executable;
    if (executable?.source === "windows_start_apps_manual" && executable.sourceLabel) return { text: executable.sourceLabel, title: path, found: true };
    const entry = entries?.apps?.[agent.id]?.entry;
    if (entry?.source === "windows_start_apps" && entry.path === path && entry.sourceLabel)
      return { text: `${entry.sourceLabel}: ${path}`, title: path, found: true };
    return { text: path, title: path, found: true };
  }
  return { text: folderOf(path), title: path, found: true };
}

// The program's own names of terminals and of the built-in workspace are texts of the UI, shown in
// its language; the names of the user's folders stay as they are.
export function terminalLabel(option: TerminalOption, t: Translate): string {
  return t(option.label);
}

export function workspaceLabel(option: WorkspaceOption, t: Translate): string {
  return option.kind === "built-in" ? t(option.label) : option.label;
}

// Agent path dialog.

// An example of what the path field takes, in the form of the client's platform.
export function agentPathPlaceholder(platform: ClientPlatform, desktop: boolean): string {
  if (platform === "windows") return desktop ? "OpenAI.Codex_...!App or C:\\Path\\To\\Codex.exe" : "C:\\Path\\To\\Agent.exe";
  if (platform === "macos") return desktop ? "/Applications/App.app" : "/opt/homebrew/bin/agent";
  return desktop ? "/usr/bin/app" : "/usr/local/bin/agent";
}

export function initialAgentPath(
  resolution: ExecutableResolution | null | undefined,
  preferencePath: string | null | undefined,
  fallbackPath: string | null | undefined,
): string {
  return resolution?.configuredPath || resolution?.selected?.path || preferencePath || fallbackPath || "";
}

export function candidateChosen(candidate: ExecutableCandidate, pathText: string): boolean {
  const path = pathText.trim();
  return path.length > 0 && (path === candidate.path || path === candidate.realpath);
}

export type VersionBadge = { kind: "new" | "current" | "latest"; text: string } | null;

export function versionBadge(candidate: ExecutableCandidate, t: Translate): VersionBadge {
  if (candidate.updateAvailable === true && candidate.latestVersion)
    return { kind: "new", text: t("New {{version}}", { version: candidate.latestVersion }) };
  if (candidate.updateAvailable === false) return { kind: "current", text: t("Up to date") };
  if (candidate.latestVersion) return { kind: "latest", text: t("Latest {{version}}", { version: candidate.latestVersion }) };
  return null;
}

export function canUpdateCandidate(candidate: ExecutableCandidate): boolean {
  return Boolean(candidate.updateCommand) && candidate.updateAvailable !== false;
}

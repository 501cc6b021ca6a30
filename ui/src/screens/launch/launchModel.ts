// Decides how a coding agent reaches a model profile: which client API it
// speaks, whether the profile serves it natively or through the API bridge,
// whether the pair can launch, and the one-line route text of the Launch screen.
import type {
  LaunchSelection,
  LauncherPreferences,
  ModelCapabilities,
  ProfileBridgeModelPreference,
  ProfileBridgePreference,
  ProfileConnectionPreference,
  ProfileConnections,
  ProfileSummary,
  Session,
  TerminalOption,
  Translate,
  WorkspaceOption,
} from "./types";

export const KNOWN_API_TYPES = ["anthropic", "openai-responses", "openai-chat", "gemini"] as const;
export type ApiType = (typeof KNOWN_API_TYPES)[number];

export interface BridgeAgent {
  id: string;
  label: string;
  clientApiTypes: string[];
  defaultApiType: string;
}

export const BRIDGE_AGENTS: BridgeAgent[] = [
  { id: "claude", label: "Claude Code", clientApiTypes: ["anthropic"], defaultApiType: "anthropic" },
  { id: "claude-desktop", label: "Claude Desktop", clientApiTypes: ["anthropic"], defaultApiType: "anthropic" },
  { id: "codex", label: "Codex CLI", clientApiTypes: ["openai-responses"], defaultApiType: "openai-responses" },
  {
    id: "codex-desktop",
    label: "ChatGPT Desktop (Codex)",
    clientApiTypes: ["openai-responses"],
    defaultApiType: "openai-responses",
  },
  { id: "pi", label: "Pi", clientApiTypes: ["anthropic", "openai-responses", "openai-chat"], defaultApiType: "anthropic" },
  { id: "gemini", label: "Gemini CLI", clientApiTypes: ["gemini"], defaultApiType: "gemini" },
  {
    id: "opencode",
    label: "OpenCode",
    clientApiTypes: ["openai-responses", "openai-chat", "anthropic"],
    defaultApiType: "openai-responses",
  },
];

const DESKTOP_AGENTS = new Set(["claude-desktop", "codex-desktop"]);
const RESUME_AGENTS = new Set(["claude", "codex", "pi", "cursor", "gemini", "opencode", "qwen-code"]);

const LONG_LABELS: Record<string, string> = {
  anthropic: "Anthropic Messages",
  "openai-responses": "OpenAI Responses",
  "openai-chat": "OpenAI Chat Completions",
  gemini: "Gemini GenerateContent",
};

const SHORT_LABELS: Record<string, string> = {
  anthropic: "Anthropic",
  "openai-responses": "Responses",
  "openai-chat": "Chat",
  gemini: "gemini",
};

const AGENT_NAMES: Record<string, string> = {
  claude: "Claude",
  "claude-desktop": "Claude Desktop",
  codex: "Codex",
  "codex-desktop": "ChatGPT Desktop (Codex)",
  pi: "Pi",
  gemini: "Gemini",
  cursor: "Cursor",
  kiro: "Kiro",
  "qwen-code": "Qwen",
  opencode: "OpenCode",
};

export function apiLongLabel(kind: string | null | undefined): string {
  if (!kind) return "";
  return LONG_LABELS[kind] ?? kind;
}

export function apiShortLabel(kind: string | null | undefined): string {
  if (!kind) return "";
  return SHORT_LABELS[kind] ?? kind;
}

export function agentDisplayName(agentId: string): string {
  return AGENT_NAMES[agentId] ?? agentId;
}

export function isKnownApiType(kind: string): kind is ApiType {
  return (KNOWN_API_TYPES as readonly string[]).includes(kind);
}

export function bridgeAgentOf(agentId: string): BridgeAgent {
  return BRIDGE_AGENTS.find((agent) => agent.id === agentId) ?? (BRIDGE_AGENTS[2] as BridgeAgent);
}

export function isBridgeCapable(agentId: string): boolean {
  return BRIDGE_AGENTS.some((agent) => agent.id === agentId);
}

export function isDesktopAgent(agentId: string): boolean {
  return DESKTOP_AGENTS.has(agentId);
}

export function supportsResume(agentId: string): boolean {
  return RESUME_AGENTS.has(agentId);
}

export function providerLabelOf(profile: ProfileSummary): string {
  return profile.providerLabel || profile.provider;
}

export function targetOptions(profile: ProfileSummary): string[] {
  return (profile.apiTypes ?? []).filter(isKnownApiType);
}

export function defaultTarget(profile: ProfileSummary, agentId: string, clientApi: string): string | null {
  let order: string[];
  if (agentId === "gemini" && clientApi === "gemini") {
    order = ["openai-chat", "openai-responses", "anthropic"];
  } else if (clientApi === "anthropic" && ["claude", "claude-desktop", "opencode", "pi"].includes(agentId)) {
    order = ["openai-responses", "gemini", "openai-chat", "anthropic"];
  } else {
    order = ["anthropic", "gemini", "openai-chat", "openai-responses"];
  }
  const offered = profile.apiTypes ?? [];
  return order.find((kind) => offered.includes(kind)) ?? null;
}

export interface ModelRoute {
  upstreamModel: string;
  fakeModelId?: string;
  capabilities?: ModelCapabilities;
}

function trimmed(value: string | null | undefined): string {
  return typeof value === "string" ? value.trim() : "";
}

export function normaliseCapabilities(caps: ModelCapabilities | null | undefined): ModelCapabilities | undefined {
  if (!caps) return undefined;
  const out: ModelCapabilities = {};
  if (caps.image_input === true) out.image_input = true;
  if (caps.file_input === true) out.file_input = true;
  if (caps.web_search === true) out.web_search = true;
  return Object.keys(out).length > 0 ? out : undefined;
}

export function normaliseModels(models: ProfileBridgeModelPreference[] | null | undefined): ModelRoute[] {
  const out: ModelRoute[] = [];
  for (const model of models ?? []) {
    const upstreamModel = trimmed(model?.upstreamModel);
    if (!upstreamModel) continue;
    const route: ModelRoute = { upstreamModel };
    const fakeModelId = trimmed(model.fakeModelId);
    if (fakeModelId) route.fakeModelId = fakeModelId;
    const capabilities = normaliseCapabilities(model.capabilities);
    if (capabilities) route.capabilities = capabilities;
    out.push(route);
  }
  return out;
}

export function defaultModels(
  profile: ProfileSummary,
  target: string | null,
  defaultModel: string | null | undefined,
): ModelRoute[] {
  const ids: string[] = [];
  const first = trimmed(defaultModel);
  if (first) ids.push(first);
  const options = target ? (profile.apiTypeModelOptions?.[target] ?? []) : [];
  for (const option of options) {
    const id = trimmed(option?.id);
    if (id && !ids.includes(id)) ids.push(id);
  }
  if (ids.length === 0) return [{ upstreamModel: "" }];
  return ids.map((upstreamModel) => ({ upstreamModel }));
}

export type RouteStatus = "via_bridge" | "native" | "unsupported";

export interface ClientApiRoute {
  apiType: string;
  native: boolean;
  bridgeEnabled: boolean;
  targetApiType: string | null;
  upstreamModel: string | undefined;
  fakeModelId: string | undefined;
  models: ModelRoute[];
  agentModel: string | undefined;
  targetOptions: string[];
  status: RouteStatus;
}

export function clientApiRoute(
  profile: ProfileSummary,
  agentId: string,
  stored: ProfileConnectionPreference | null | undefined,
  clientApi: string,
): ClientApiRoute {
  const options = targetOptions(profile);
  const entry = stored?.bridge?.[clientApi];
  const storedTarget = entry?.targetApiType;
  const target = storedTarget && options.includes(storedTarget) ? storedTarget : defaultTarget(profile, agentId, clientApi);
  const native = (profile.apiTypes ?? []).includes(clientApi);
  const bridgeEnabled = entry?.enabled === true && target !== null;
  const status: RouteStatus = bridgeEnabled ? "via_bridge" : native ? "native" : "unsupported";
  const storedModels = normaliseModels(entry?.models);
  const models =
    storedModels.length > 0 ? storedModels : defaultModels(profile, target, target ? profile.apiTypeModels?.[target] : null);
  const upstreamModel = trimmed(models[0]?.upstreamModel) || undefined;
  const fakeModelId = trimmed(models[0]?.fakeModelId) || undefined;
  return {
    apiType: clientApi,
    native,
    bridgeEnabled,
    targetApiType: target,
    upstreamModel,
    fakeModelId,
    models,
    agentModel: fakeModelId ?? upstreamModel,
    targetOptions: options,
    status,
  };
}

export interface AgentConnection {
  agent: BridgeAgent;
  selectedApiType: string;
  selected: ClientApiRoute | undefined;
  clientApiTypes: ClientApiRoute[];
  targetOptions: string[];
  status: RouteStatus;
}

export function storedConnection(
  connections: ProfileConnections | null | undefined,
  profileId: string,
  agentId: string,
): ProfileConnectionPreference | undefined {
  return connections?.[profileId]?.[agentId];
}

export function agentConnectionFor(
  profile: ProfileSummary,
  stored: ProfileConnectionPreference | null | undefined,
  agentId: string,
): AgentConnection {
  const agent = bridgeAgentOf(agentId);
  const routes = agent.clientApiTypes.map((api) => clientApiRoute(profile, agentId, stored, api));
  const wanted = stored?.selectedApiType ?? undefined;
  const wantedRoute = wanted ? routes.find((route) => route.apiType === wanted) : undefined;
  let selectedApiType: string;
  if (wantedRoute && (wantedRoute.native || wantedRoute.bridgeEnabled)) {
    selectedApiType = wantedRoute.apiType;
  } else {
    selectedApiType = routes.find((route) => route.native)?.apiType ?? agent.defaultApiType;
  }
  const selected = routes.find((route) => route.apiType === selectedApiType) ?? routes[0];
  return {
    agent,
    selectedApiType,
    selected,
    clientApiTypes: routes,
    targetOptions: targetOptions(profile),
    status: selected?.status ?? "unsupported",
  };
}

export function agentConnection(
  profile: ProfileSummary,
  connections: ProfileConnections | null | undefined,
  agentId: string,
): AgentConnection {
  return agentConnectionFor(profile, storedConnection(connections, profile.id, agentId), agentId);
}

export interface EditableBridgeEntry {
  enabled: boolean;
  targetApiType: string | null;
  models: ModelRoute[];
  headers: Record<string, string>;
}

export interface EditableConnection {
  selectedApiType: string;
  bridge: Record<string, EditableBridgeEntry>;
}

export function editableConnection(
  profile: ProfileSummary,
  stored: ProfileConnectionPreference | null | undefined,
  agentId: string,
): EditableConnection {
  const connection = agentConnectionFor(profile, stored, agentId);
  const bridge: Record<string, EditableBridgeEntry> = {};
  for (const route of connection.clientApiTypes) {
    const entry: ProfileBridgePreference | undefined = stored?.bridge?.[route.apiType];
    const storedTarget = entry?.targetApiType;
    const storedModels = normaliseModels(entry?.models);
    bridge[route.apiType] = {
      enabled: route.bridgeEnabled,
      targetApiType: storedTarget && route.targetOptions.includes(storedTarget) ? storedTarget : route.targetApiType,
      models: storedModels.length > 0 ? storedModels : route.models,
      headers: { ...(entry?.headers ?? {}) },
    };
  }
  return { selectedApiType: connection.selectedApiType, bridge };
}

export function connectionStateForEditing(
  profile: ProfileSummary,
  connections: ProfileConnections | null | undefined,
): Record<string, EditableConnection> {
  const out: Record<string, EditableConnection> = {};
  for (const agent of BRIDGE_AGENTS) {
    out[agent.id] = editableConnection(profile, storedConnection(connections, profile.id, agent.id), agent.id);
  }
  return out;
}

export type Launchability = { launchable: true } | { launchable: false; reason: string };

export function canLaunch(
  profile: ProfileSummary | null | undefined,
  agentId: string | null | undefined,
  preferences: LauncherPreferences | null | undefined,
): boolean {
  if (!profile || !agentId) return false;
  if (isBridgeCapable(agentId)) {
    if (!preferences) return false;
    return agentConnection(profile, preferences.profileConnections, agentId).status !== "unsupported";
  }
  return (profile.launchTargets ?? []).some((target) => target.id === agentId);
}

export function launchability(
  profile: ProfileSummary | null | undefined,
  agentId: string | null | undefined,
  preferences: LauncherPreferences | null | undefined,
  t: Translate,
): Launchability {
  if (canLaunch(profile, agentId, preferences)) return { launchable: true };
  if (!profile || !agentId) return { launchable: false, reason: t("Selected profile is missing") };
  const agent = agentDisplayName(agentId);
  if (isBridgeCapable(agentId) && targetOptions(profile).length > 0) {
    const connection = agentConnection(profile, preferences?.profileConnections, agentId);
    return {
      launchable: false,
      reason: t('Enable API bridge for "{{profile}}" to launch {{agent}} with {{api}}', {
        profile: profile.label,
        agent,
        api: apiLongLabel(connection.selectedApiType),
      }),
    };
  }
  return { launchable: false, reason: t('"{{profile}}" does not support {{agent}} yet', { profile: profile.label, agent }) };
}

export function selectionReason(
  selection: LaunchSelection,
  profile: ProfileSummary | null | undefined,
  agentId: string | null | undefined,
  preferences: LauncherPreferences | null | undefined,
  t: Translate,
): string | undefined {
  if (selection.kind === "direct") return undefined;
  if (!profile) return t("Selected profile is missing");
  const result = launchability(profile, agentId, preferences, t);
  return result.launchable ? undefined : result.reason;
}

export function selectionCanLaunch(
  selection: LaunchSelection,
  profile: ProfileSummary | null | undefined,
  agentId: string | null | undefined,
  preferences: LauncherPreferences | null | undefined,
): boolean {
  return selection.kind === "direct" || canLaunch(profile, agentId, preferences);
}

export interface RouteSummary {
  title: string;
  detail: string;
  bridge: boolean;
  bridgeLabel?: string;
  route: string;
}

export function routeSummary(
  profile: ProfileSummary,
  agentId: string,
  preferences: LauncherPreferences | null | undefined,
  t: Translate,
): RouteSummary {
  const provider = providerLabelOf(profile);
  const base = { title: profile.label, detail: provider };
  const agent = agentDisplayName(agentId);
  if (isBridgeCapable(agentId)) {
    const connection = agentConnection(profile, preferences?.profileConnections, agentId);
    const selected = connection.selected;
    const clientApi = connection.selectedApiType;
    const target = selected?.targetApiType ?? null;
    const viaBridge = connection.status === "via_bridge";
    if (isDesktopAgent(agentId) && connection.status !== "unsupported") {
      return {
        ...base,
        bridge: true,
        bridgeLabel: viaBridge ? t("Desktop bridge") : t("Desktop bridge on launch"),
        route: t("{{agent}} → {{provider}} {{apiType}}", {
          agent,
          provider,
          apiType: apiLongLabel(viaBridge && target ? target : clientApi),
        }),
      };
    }
    if (viaBridge && target) {
      return {
        ...base,
        bridge: true,
        route: [agent, apiLongLabel(clientApi), "->", provider, apiLongLabel(target)].join(" "),
      };
    }
    if (connection.status === "native") {
      return { ...base, bridge: false, route: [provider, "->", agent, apiLongLabel(clientApi)].join(" ") };
    }
    if (target) {
      return {
        ...base,
        bridge: false,
        route: t("{{clientApi}} -> {{targetApi}} (API bridge off)", {
          clientApi: apiLongLabel(clientApi),
          targetApi: apiShortLabel(target),
        }),
      };
    }
  }
  const launchTarget = (profile.launchTargets ?? []).find((entry) => entry.id === agentId);
  const route = launchTarget ? [provider, "->", agent, launchTarget.apiType ?? ""].join(" ") : provider;
  return { ...base, bridge: false, route };
}

export function relativeTime(epochSeconds: number | null | undefined, t: Translate, nowMs: number = Date.now()): string {
  if (!epochSeconds) return "-";
  const age = Math.max(0, Math.floor(nowMs / 1000 - epochSeconds));
  if (age < 60) return t("just now");
  if (age < 3600) return t("{{count}} min ago", { count: Math.floor(age / 60) });
  if (age < 86400) return t("{{count}} h ago", { count: Math.floor(age / 3600) });
  if (age < 604800) return t("{{count}} d ago", { count: Math.floor(age / 86400) });
  return new Date(epochSeconds * 1000).toLocaleDateString();
}

export function agentProfileId(preferences: LauncherPreferences | null | undefined, agentId: string): string | null {
  if (!preferences) return null;
  if (preferences.defaultAgent === agentId && preferences.defaultProfileId) return preferences.defaultProfileId;
  const own = preferences.agentPreferences?.[agentId]?.profileId;
  if (own) return own;
  return preferences.defaultProfiles?.[agentId] ?? null;
}

export function agentWorkspace(preferences: LauncherPreferences | null | undefined, agentId: string): string {
  if (!preferences) return "";
  const own = preferences.agentPreferences?.[agentId]?.workspace;
  if (own) return own;
  return preferences.workspace ?? "";
}

function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  return parts[parts.length - 1] ?? path;
}

export function selectedWorkspaceOption(preferences: LauncherPreferences | null | undefined): WorkspaceOption {
  if (!preferences) return { path: "", label: "Workspace", detail: "", kind: "selected", isDefault: false };
  const path = preferences.workspace ?? "";
  const found = (preferences.workspaceOptions ?? []).find((option) => option.path === path);
  if (found) return found;
  return { path, label: lastPathSegment(path), detail: path, kind: "selected", isDefault: false };
}

export function selectedTerminal(preferences: LauncherPreferences | null | undefined): TerminalOption | undefined {
  const options = preferences?.options ?? [];
  return options.find((option) => option.id === preferences?.terminal) ?? options[0];
}

export function selectedSession(sessionId: string | null | undefined, sessions: Session[]): Session | undefined {
  if (!sessionId) return undefined;
  return sessions.find((session) => session.sessionId === sessionId);
}

export function isUserWorkspace(option: WorkspaceOption): boolean {
  return option.kind === "workspace" && !option.isDefault;
}

export function move<T>(list: readonly T[], from: T, to: T): readonly T[] {
  const fromIndex = list.indexOf(from);
  const toIndex = list.indexOf(to);
  if (fromIndex < 0 || toIndex < 0 || fromIndex === toIndex) return list;
  const out = list.slice();
  const [item] = out.splice(fromIndex, 1);
  out.splice(toIndex, 0, item as T);
  return out;
}

export function mergeOrder<T>(full: readonly T[], subset: readonly T[], reordered: readonly T[]): T[] {
  const members = new Set(subset);
  let next = 0;
  return full.map((item) => (members.has(item) && next < reordered.length ? (reordered[next++] as T) : item));
}

// Records the Launch screen receives from the desktop program's commands.

export type Translate = (key: string, values?: Record<string, string | number>) => string;

export interface ModelOption {
  id: string;
  label?: string | null;
  aliases?: string[] | null;
  context_window?: number | null;
  capabilities?: Record<string, boolean> | null;
}

export interface LaunchTarget {
  id: string;
  label?: string;
  apiType?: string;
}

export interface ProfileSummary {
  id: string;
  label: string;
  provider: string;
  providerLabel?: string;
  providerIcon?: string | null;
  authMode?: string;
  apiTypes: string[];
  launchTargets?: LaunchTarget[];
  apiTypeModels?: Record<string, string | null | undefined>;
  apiTypeModelOptions?: Record<string, ModelOption[] | undefined>;
  apiTypeHeaders?: Record<string, Record<string, string> | undefined>;
}

export interface ModelCapabilities {
  image_input?: boolean;
  file_input?: boolean;
  web_search?: boolean;
}

export interface ProfileBridgeModelPreference {
  upstreamModel?: string | null;
  fakeModelId?: string | null;
  capabilities?: ModelCapabilities | null;
}

export interface ProfileBridgePreference {
  enabled?: boolean;
  targetApiType?: string | null;
  models?: ProfileBridgeModelPreference[] | null;
  headers?: Record<string, string> | null;
}

export interface ProfileConnectionPreference {
  selectedApiType?: string | null;
  bridge?: Record<string, ProfileBridgePreference | undefined> | null;
}

export type ProfileConnections = Record<string, Record<string, ProfileConnectionPreference | undefined> | undefined>;

export interface ExecutablePreference {
  path?: string | null;
  source?: string | null;
  sourceLabel?: string | null;
}

export interface AgentLaunchArgs {
  terminal?: string[] | null;
  acp?: string[] | null;
}

export interface AgentLaunchPreference {
  profileId?: string | null;
  workspace?: string | null;
  executable?: ExecutablePreference | null;
  launchArgs?: AgentLaunchArgs | null;
}

export interface WorkspaceOption {
  path: string;
  label: string;
  detail?: string;
  kind?: string;
  isDefault?: boolean;
}

export interface TerminalOption {
  id: string;
  label: string;
  installed?: boolean;
}

export interface LauncherPreferences {
  selectedAgent?: string | null;
  defaultAgent?: string | null;
  defaultProfileId?: string | null;
  defaultProfiles?: Record<string, string | null | undefined> | null;
  enabledAgents?: string[] | null;
  agentPreferences?: Record<string, AgentLaunchPreference | undefined> | null;
  profileConnections?: ProfileConnections | null;
  workspace?: string | null;
  workspaceOptions?: WorkspaceOption[] | null;
  terminal?: string | null;
  options?: TerminalOption[] | null;
  localAgentApiEnabled?: boolean;
  localAgentApiAgents?: string[] | null;
  compatibilityBridge?: unknown;
}

export interface Agent {
  id: string;
  display_name: string;
  description?: string;
  pty_command?: string | null;
  direct_only?: boolean;
  built_in?: boolean;
  acp_program?: string | null;
  acp_args?: string[] | null;
  acp_npm_package?: string | null;
  acp_bin_name?: string | null;
}

export interface DesktopAppEntry {
  installed?: boolean;
  launchCommand?: string | null;
  entry?: { path?: string | null; source?: string | null; sourceLabel?: string | null } | null;
}

export interface DesktopAppEntries {
  apps: Record<string, DesktopAppEntry | undefined>;
}

export interface Session {
  sessionId: string;
  shortId?: string;
  title?: string;
  updatedAt?: number | null;
  archived?: boolean;
}

export interface ExecutableCandidate {
  path: string;
  realpath?: string | null;
  version?: string | null;
  latestVersion?: string | null;
  updateAvailable?: boolean | null;
  source?: string | null;
  sourceLabel?: string | null;
  rank?: number;
  selected?: boolean;
  updateCommand?: string | null;
}

export interface ExecutableResolution {
  agentId: string;
  configuredPath?: string | null;
  selected?: ExecutableCandidate | null;
  candidates: ExecutableCandidate[];
}

export type LaunchSelection = { kind: "direct" } | { kind: "profile"; profileId: string };

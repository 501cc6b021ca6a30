// Typed wrappers of the profile, launcher, agent and desktop-app commands. Results pass through
// unchanged; the calling screen reads them and handles failures.

import { invoke } from "./bridge";

type Json = unknown;

export const profilesList = <T = Json>() => invoke<T>("profiles_list");
export const profilesGet = <T = Json>(id: string) => invoke<T>("profiles_get", { id });
export const profilesCreate = <T = Json>(draft: unknown) => invoke<T>("profiles_create", { draft });
export const profilesUpsert = <T = Json>(id: string, draft: unknown) => invoke<T>("profiles_upsert", { id, draft });
export const profilesDelete = <T = Json>(id: string) => invoke<T>("profiles_delete", { id });
export const profilesReorder = <T = Json>(profileIds: string[]) => invoke<T>("profiles_reorder", { profileIds });
export const profilesLaunch = <T = Json>(id: string, launchTarget: unknown) =>
  invoke<T>("profiles_launch", { id, launchTarget });
export const profilesLaunchResume = <T = Json>(id: string, launchTarget: unknown, sessionId: string) =>
  invoke<T>("profiles_launch_resume", { id, launchTarget, sessionId });
export const profilesLaunchDirect = <T = Json>(agentId: string) => invoke<T>("profiles_launch_direct", { agentId });
export const profilesLaunchDirectResume = <T = Json>(agentId: string, sessionId: string) =>
  invoke<T>("profiles_launch_direct_resume", { agentId, sessionId });
export const profilesGoogleOauthStatus = <T = Json>() => invoke<T>("profiles_google_oauth_status");
export const profilesGoogleOauthLogin = <T = Json>() => invoke<T>("profiles_google_oauth_login");
export const profilesTestConnection = <T = Json>(draft: unknown) => invoke<T>("profiles_test_connection", { draft });
export const profilesCatalog = <T = Json>() => invoke<T>("profiles_catalog");
export const listAgents = <T = Json>() => invoke<T>("list_agents");
export const launcherAgentExecutableResolution = <T = Json>(agentId: string, scan = false) =>
  invoke<T>("launcher_agent_executable_resolution", { agentId, scan });
export const launcherUpdateAgent = <T = Json>(agentId: string, executablePath: string | null = null) =>
  invoke<T>("launcher_update_agent", { agentId, executablePath });
export const rescanDesktopAppEntries = <T = Json>() => invoke<T>("rescan_desktop_app_entries");
export const getDesktopAppEntries = <T = Json>() => invoke<T>("get_desktop_app_entries");
export const listWindowsStartApps = <T = Json>(agentId: string) => invoke<T>("list_windows_start_apps", { agentId });
export const checkSelectedLaunchEntry = <T = Json>() => invoke<T>("check_selected_launch_entry");
export const launcherGetPreferences = <T = Json>() => invoke<T>("launcher_get_preferences");
export const launcherListWorkspaces = <T = Json>(agentId: string | null = null) =>
  invoke<T>("launcher_list_workspaces", { agentId });
export const launcherListSessions = <T = Json>(agentId: string, workspacePath: string, includeArchived = false) =>
  invoke<T>("launcher_list_sessions", { agentId, workspacePath, includeArchived });
export const launcherSetTerminal = <T = Json>(terminalId: string) => invoke<T>("launcher_set_terminal", { terminalId });
export const launcherSetWorkspace = <T = Json>(workspacePath: string, agentId: string | null = null) =>
  invoke<T>("launcher_set_workspace", { workspacePath, agentId });
export const launcherRemoveWorkspace = <T = Json>(workspacePath: string) =>
  invoke<T>("launcher_remove_workspace", { workspacePath });
export const launcherReorderWorkspaces = <T = Json>(workspacePaths: string[]) =>
  invoke<T>("launcher_reorder_workspaces", { workspacePaths });
export const launcherSetLocalAgentApiEnabled = <T = Json>(enabled: boolean) =>
  invoke<T>("launcher_set_local_agent_api_enabled", { enabled });
export const launcherSetLocalAgentApiAgent = <T = Json>(agentId: string, enabled: boolean) =>
  invoke<T>("launcher_set_local_agent_api_agent", { agentId, enabled });
export const launcherSetProfileConnection = <T = Json>(profileId: string, agentId: string, preference: unknown) =>
  invoke<T>("launcher_set_profile_connection", { profileId, agentId, preference });
export const launcherSetDefault = <T = Json>(agentId: string, profileId: string | null) =>
  invoke<T>("launcher_set_default", { agentId, profileId });
export const launcherSetAgentProfile = <T = Json>(agentId: string, profileId: string | null) =>
  invoke<T>("launcher_set_agent_profile", { agentId, profileId });
export const launcherSetAgentLaunchArgs = <T = Json>(agentId: string, launchArgs: unknown) =>
  invoke<T>("launcher_set_agent_launch_args", { agentId, launchArgs });
export const launcherSetAgentExecutablePath = <T = Json>(
  agentId: string,
  executablePath: string | null,
  executableSourceLabel: string | null = null,
) => invoke<T>("launcher_set_agent_executable_path", { agentId, executablePath, executableSourceLabel });
export const launcherSetSelectedAgent = <T = Json>(agentId: string) =>
  invoke<T>("launcher_set_selected_agent", { agentId });

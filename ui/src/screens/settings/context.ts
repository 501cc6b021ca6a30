// What the dialog hands its tabs: the loaded data, the form, the busy marker and the actions.

import type { SignIn } from "../onboarding/ChannelsPanel";
import type { FollowUp } from "./apply";
import type {
  AgentInfo,
  CategoryFilter,
  DiscoveredPlugin,
  JsonObject,
  ManagedPlugin,
  ProfileSummary,
  RegistryPlugin,
  SettingsForm,
  StatusFilter,
} from "./model";

export type TabId =
  | "general"
  | "agents"
  | "api-bridge"
  | "web-search"
  | "service-side"
  | "plugins"
  | "im"
  | "tunnel"
  | "proxy";

export type Busy =
  | "idle"
  | "restart-services"
  | "general"
  | "agents"
  | "im"
  | "tunnel"
  | "tunnel-restart"
  | "proxy"
  | "uninstall-mcp"
  | "uninstall-skills"
  | "api-bridge"
  | "web-search"
  | "service-side";

export interface Notice {
  variant: "success" | "error" | "warning";
  message: string;
}

export interface TunnelProvider {
  id: string;
  display_name?: string;
}

export interface ApplyRequest {
  busy: Busy;
  build: (settings: JsonObject) => JsonObject;
  followUp: FollowUp;
  success: string;
  // False for a save that leaves the running services alone.
  notify?: boolean;
}

export interface TabContext {
  t: (key: string, vars?: Record<string, unknown>) => string;
  locale: string;
  settings: JsonObject;
  agents: AgentInfo[];
  registry: RegistryPlugin[];
  discovered: DiscoveredPlugin[];
  tunnels: TunnelProvider[];
  inventory: ManagedPlugin[];
  profiles: ProfileSummary[];
  token: string;
  loading: boolean;
  loaded: boolean;
  ready: boolean;
  busy: Busy;
  form: SettingsForm;
  setForm: (update: Partial<SettingsForm>) => void;
  setNotice: (notice: Notice | null) => void;
  setBusy: (busy: Busy) => void;
  apply: (request: ApplyRequest) => Promise<void>;
  installing: ReadonlySet<string>;
  installManaged: (category: string, id: string) => Promise<void>;
  setTab: (tab: TabId) => void;
  onServicesRestarted?: () => void;
  setToken: (token: string) => void;
  // Plugins tab state that lives across tab switches within one load.
  pluginStatus: StatusFilter;
  setPluginStatus: (filter: StatusFilter) => void;
  pluginCategory: CategoryFilter;
  setPluginCategory: (filter: CategoryFilter) => void;
  refreshRequested: boolean;
  refreshing: boolean;
  refreshPlugins: () => Promise<void>;
  focusPluginId: string | null;
  // The channel sign-ins, alive while the dialog is open.
  signIn: SignIn;
}

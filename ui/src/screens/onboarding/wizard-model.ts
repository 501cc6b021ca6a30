// The onboarding wizard's pure logic: what it reads from the stored settings,
// the keys that keep checks from repeating, the report lists of its steps and
// the settings it writes from the user's choices.

import { isPlainObject, type JsonObject } from "../../lib/settings-patch";
import type { StartkitChoices } from "./install-run";
import { given, mergeReports, type StartkitItemReport, type Translate } from "./reports";

export type Step = "agents" | "im" | "remote" | "install" | "configure";
export const STEPS: Step[] = ["agents", "im", "remote", "install", "configure"];

export interface AgentDefinition {
  id: string;
  display_name: string;
  direct_only?: boolean;
  built_in?: boolean;
}

export interface TunnelProvider {
  id: string;
  display_name: string;
}

export interface RegistryPlugin {
  id: string;
  name: string;
  description?: string;
  github?: string;
}

export interface SchemaProperty {
  description?: string;
  default?: unknown;
  hidden?: boolean;
}

export interface DiscoveredPlugin {
  id: string;
  name?: string;
  version?: string;
  entry?: string;
  capabilities?: { auth?: { methods?: string[] } };
  configSchema?: { properties?: Record<string, SchemaProperty>; required?: string[] };
}

export interface VerboseFlags {
  show_thinking: boolean;
  show_tool_use: boolean;
}

export const AGENT_ORDER = ["claude", "codex", "pi", "gemini", "opencode", "cursor", "kiro", "qwen-code"];

/** A stable sort by rank: equal ranks keep their order. */
export function sortByRank<T>(items: T[], rank: (item: T) => number): T[] {
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => rank(a.item) - rank(b.item) || a.index - b.index)
    .map((x) => x.item);
}

/** Known agents first in the house order; the rest keep the order received. */
export function orderAgents<T extends { id: string }>(agents: T[]): T[] {
  return sortByRank(agents, (agent) => {
    const at = AGENT_ORDER.indexOf(agent.id);
    return at < 0 ? AGENT_ORDER.length : at;
  });
}

export function shownAgents(agents: AgentDefinition[]): AgentDefinition[] {
  return orderAgents(agents.filter((a) => a.direct_only !== true && a.built_in !== true));
}

export const TUNNEL_PROVIDERS = ["none", "cloudflare", "ngrok", "localtunnel", "tailscale"];

/** The messaging app fields; the settings dialog's form holds them under the same names. */
export interface ChannelFields {
  enabledChannels: string[];
  channelConfigs: Record<string, Record<string, string>>;
  channelVerbose: Record<string, VerboseFlags>;
}

/** The remote access fields; the settings dialog's form holds them under the same names. */
export interface TunnelFields {
  tunnelProvider: string;
  ngrokToken: string;
  ngrokDomain: string;
  cloudflareToken: string;
  cloudflareHostname: string;
}

/** The user's choices as the wizard holds them. */
export interface ChoiceFields extends ChannelFields, TunnelFields {
  enabledAgents: string[];
}

export interface StoredChoices extends ChoiceFields {
  downloadSource: string;
  installPathMode: "system" | "managed";
  portableToolchain: boolean;
}

function objectAt(value: unknown, ...keys: string[]): JsonObject | undefined {
  let at: unknown = value;
  for (const key of keys) {
    if (!isPlainObject(at)) return undefined;
    at = at[key];
  }
  return isPlainObject(at) ? at : undefined;
}

function textAt(value: unknown, ...keys: string[]): string {
  const parent = objectAt(value, ...keys.slice(0, -1));
  const text = parent?.[keys[keys.length - 1]];
  return typeof text === "string" ? text : "";
}

/** The wizard's starting choices, read from settings.json. */
export function storedChoices(settings: JsonObject, agents: AgentDefinition[], registry: RegistryPlugin[]): StoredChoices {
  const startkit = objectAt(settings, "startkit");
  const source = startkit?.source;
  const mode = startkit?.toolchain_mode;
  const registryIds = new Set(registry.map((p) => p.id));
  const channels = objectAt(settings, "channels") ?? {};
  const enabledChannels: string[] = [];
  const channelConfigs: Record<string, Record<string, string>> = {};
  const channelVerbose: Record<string, VerboseFlags> = {};
  for (const [id, entry] of Object.entries(channels)) {
    if (!registryIds.has(id)) continue;
    enabledChannels.push(id);
    const config: Record<string, string> = {};
    const stored = isPlainObject(entry) ? entry : {};
    for (const [key, value] of Object.entries(stored)) {
      if (key !== "verbose" && typeof value === "string") config[key] = value;
    }
    channelConfigs[id] = config;
    const verbose = isPlainObject(stored.verbose) ? stored.verbose : {};
    channelVerbose[id] = {
      show_thinking: verbose.show_thinking === true,
      show_tool_use: verbose.show_tool_use === true,
    };
  }
  const storedProvider = textAt(settings, "tunnel", "provider");
  const tunnelProvider =
    settings.onboarded === true && TUNNEL_PROVIDERS.includes(storedProvider) ? storedProvider : "none";
  return {
    downloadSource: typeof source === "string" && source !== "" ? source : "global",
    installPathMode: mode === "system" || mode === "managed" ? mode : "system",
    portableToolchain: startkit?.portable_toolchain === true,
    enabledAgents: Array.isArray(settings.enabled_agents)
      ? settings.enabled_agents.filter((id): id is string => typeof id === "string")
      : agents.filter((a) => a.id === "claude" || a.id === "codex").map((a) => a.id),
    enabledChannels,
    channelConfigs,
    channelVerbose,
    tunnelProvider,
    ngrokToken: textAt(settings, "tunnel", "ngrok", "auth_token"),
    ngrokDomain: textAt(settings, "tunnel", "ngrok", "domain"),
    cloudflareToken: textAt(settings, "tunnel", "cloudflare", "tunnel_token"),
    cloudflareHostname: textAt(settings, "tunnel", "cloudflare", "hostname"),
  };
}

export interface Toolchain {
  downloadSource: string;
  installPathMode: string;
  portableToolchain: boolean;
}

const portableWord = (tc: Toolchain) => (tc.portableToolchain ? "portable" : "system-runtime");

export const keys = {
  agentScan: (id: string, tc: Toolchain) => JSON.stringify([id, "local", tc.installPathMode, portableWord(tc)]),
  agentUpdate: (id: string, tc: Toolchain) =>
    JSON.stringify([id, tc.downloadSource, tc.installPathMode, portableWord(tc)]),
  pluginCheck: (id: string, version: string | undefined) =>
    JSON.stringify([id, version ?? "not-installed", "plugin"]),
  tunnelScan: (id: string, tc: Toolchain) => JSON.stringify([id, "tunnel", tc.installPathMode, portableWord(tc)]),
  install: (tc: Toolchain, agents: string[], channels: string[], tunnel: string) =>
    JSON.stringify([
      "install",
      tc.downloadSource,
      [...agents].sort().join(","),
      [...channels].sort().join(","),
      tunnel,
      tc.installPathMode,
      portableWord(tc),
    ]),
  options: (tc: Toolchain) => JSON.stringify(["startkit-options", tc.downloadSource, tc.installPathMode, portableWord(tc)]),
};

export function baseChoices(tc: Toolchain, override: Partial<StartkitChoices> = {}): StartkitChoices {
  return {
    agents: [],
    tunnel: "none",
    channels: [],
    source: tc.downloadSource,
    toolchainMode: tc.installPathMode,
    portableToolchain: tc.portableToolchain,
    shellPath: false,
    ...override,
  };
}

export interface WizardInputs extends Toolchain, ChoiceFields {
  settings: JsonObject;
  registry: RegistryPlugin[];
  discovered: DiscoveredPlugin[];
}

export type TunnelEntry = {
  provider: string;
  ngrok?: Record<string, string>;
  cloudflare?: Record<string, string>;
};

/** The "tunnel" entry of settings.json for these fields; none while remote access is off. */
export function tunnelEntry(fields: TunnelFields): TunnelEntry | undefined {
  if (fields.tunnelProvider === "none") return undefined;
  const trimmed = (members: Record<string, string>) => {
    const out: Record<string, string> = {};
    for (const [key, value] of Object.entries(members)) if (value.trim() !== "") out[key] = value.trim();
    return out;
  };
  const tunnel: TunnelEntry = { provider: fields.tunnelProvider };
  if (fields.tunnelProvider === "ngrok") {
    tunnel.ngrok = trimmed({ auth_token: fields.ngrokToken, domain: fields.ngrokDomain });
  } else if (fields.tunnelProvider === "cloudflare") {
    tunnel.cloudflare = trimmed({ tunnel_token: fields.cloudflareToken, hostname: fields.cloudflareHostname });
  }
  return tunnel;
}

/** The settings the wizard writes from its choices. */
export function buildSettings(w: WizardInputs): JsonObject {
  const out: JsonObject = { ...w.settings };
  out.enabled_agents = [...w.enabledAgents];
  delete out.default_agent;
  delete out.default_profiles;

  const registryIds = new Set(w.registry.map((p) => p.id));
  const stored = objectAt(w.settings, "channels") ?? {};
  const channels: JsonObject = {};
  for (const [id, entry] of Object.entries(stored)) {
    if (!registryIds.has(id) && isPlainObject(entry)) channels[id] = structuredClone(entry);
  }
  for (const id of w.enabledChannels) {
    if (!registryIds.has(id)) continue;
    const entry: JsonObject = {};
    for (const [key, value] of Object.entries(w.channelConfigs[id] ?? {})) {
      if (typeof value === "string" && value !== "") entry[key] = value;
    }
    const schema = w.discovered.find((p) => p.id === id)?.configSchema?.properties ?? {};
    for (const [key, prop] of Object.entries(schema)) {
      if (prop?.hidden === true && prop.default !== undefined && !(key in entry)) entry[key] = prop.default;
    }
    const flags = w.channelVerbose[id];
    const storedVerbose = objectAt(stored, id, "verbose");
    entry.verbose = flags
      ? { show_thinking: flags.show_thinking, show_tool_use: flags.show_tool_use }
      : storedVerbose
        ? { ...storedVerbose }
        : { show_thinking: false, show_tool_use: false };
    channels[id] = entry;
  }
  if (Object.keys(channels).length > 0) out.channels = channels;
  else delete out.channels;

  const tunnel = tunnelEntry(w);
  if (tunnel) out.tunnel = tunnel;
  else delete out.tunnel;

  const startkit = objectAt(w.settings, "startkit");
  out.startkit = {
    ...(startkit ?? {}),
    source: w.downloadSource,
    toolchain_mode: w.installPathMode,
    portable_toolchain: w.portableToolchain,
    shell_path: false,
  };
  return out;
}

export function agentReportId(id: string): string {
  return `agents.${id}.cli`;
}

/** The agent id inside "agents.<id>.cli", or null. */
export function agentIdOf(reportId: string): string | null {
  const m = /^agents\.(.+)\.cli$/.exec(reportId);
  return m ? m[1] : null;
}

export function agentPlaceholder(agent: AgentDefinition): StartkitItemReport {
  return {
    id: agentReportId(agent.id),
    label: agent.display_name,
    group: "agents",
    category: "agents",
    status: "running",
    message: "Checking local version",
    actions: [],
    secret: false,
  };
}

/** The report an agent card shows; an unselected agent hides update news. */
export function agentCardReport(report: StartkitItemReport | undefined, selected: boolean): StartkitItemReport | undefined {
  if (!report || selected) return report;
  if (report.status === "outdated" || (report.status === "running" && report.message === "Checking updates")) {
    return { ...report, status: "ok", latestVersion: null, message: null };
  }
  return report;
}

const PLAIN_UPDATE_LINES = ["Checking updates", "Already up to date", "Unable to check updates", "Update check timed out"];

export function updateLine(report: StartkitItemReport | undefined, t: Translate): string | null {
  if (!report || (report.status !== "ok" && report.status !== "outdated")) return null;
  const message = report.message ?? "";
  if (PLAIN_UPDATE_LINES.includes(message)) return t(message);
  const version = given(report.latestVersion) ? report.latestVersion : null;
  if (message.startsWith("Update available ")) {
    return version ? t("Update available {{version}}", { version }) : t("Update available");
  }
  if (message.startsWith("Manual update required ")) {
    return version ? t("Manual update required {{version}}", { version }) : t("Manual update required");
  }
  return null;
}

/** Marks reports of the given agents with a message, when they were checked. */
export function markAgentReports(reports: StartkitItemReport[], ids: string[], message: string): StartkitItemReport[] {
  const wanted = new Set(ids.map(agentReportId));
  return reports.map((r) =>
    wanted.has(r.id) && ["ok", "missing", "outdated"].includes(r.status) ? { ...r, message } : r,
  );
}

export function pluginReportId(id: string): string {
  return `channels.plugins.${id}`;
}

export function installedPluginReports(registry: RegistryPlugin[], discovered: DiscoveredPlugin[]): StartkitItemReport[] {
  return registry.map((plugin) => {
    const found = discovered.find((p) => p.id === plugin.id);
    const report: StartkitItemReport = {
      id: pluginReportId(plugin.id),
      label: plugin.name,
      group: "messaging",
      category: "channels",
      status: found ? "ok" : "missing",
      message: found ? "Plugin is installed" : "Plugin is not installed",
      actions: found ? [] : ["install"],
      secret: false,
    };
    if (found) {
      report.version = found.version ?? null;
      report.path = found.entry ?? null;
    }
    return report;
  });
}

/** Installation facts replace a plugin's report unless a check is running or already found news. */
export function mergeInstalledPluginReports(
  current: StartkitItemReport[],
  incoming: StartkitItemReport[],
): StartkitItemReport[] {
  const keep = incoming.filter((next) => {
    const old = current.find((r) => r.id === next.id);
    if (!old) return true;
    if (old.status === "running") return false;
    return !(given(old.latestVersion) && (old.version ?? null) === (next.version ?? null));
  });
  return mergeReports(current, keep);
}

export function pluginPlaceholder(
  id: string,
  registry: RegistryPlugin[],
  discovered: DiscoveredPlugin[],
): StartkitItemReport {
  const found = discovered.find((p) => p.id === id);
  return {
    id: pluginReportId(id),
    label: registry.find((p) => p.id === id)?.name ?? found?.name ?? id,
    group: "messaging",
    category: "channels",
    status: "running",
    message: "Checking updates",
    version: found?.version ?? null,
    path: found?.entry ?? null,
    actions: [],
    secret: false,
  };
}

export function tunnelPlaceholder(provider: TunnelProvider): StartkitItemReport {
  const id = provider.id;
  const [reportId, label] =
    id === "localtunnel"
      ? ["tunnels.localtunnel.package", provider.display_name || "localtunnel"]
      : id === "ngrok"
        ? ["tunnels.ngrok.sdk", provider.display_name || "Ngrok"]
        : [`tunnels.${id}.binary`, provider.display_name || id];
  return {
    id: reportId,
    label,
    group: "remote",
    category: "tunnels",
    status: "running",
    message: "Checking local version",
    actions: [],
    secret: false,
  };
}

/** A provider's answer replaces its placeholder, whatever ids the answer uses. */
export function mergeTunnelAnswer(
  current: StartkitItemReport[],
  provider: TunnelProvider,
  answer: StartkitItemReport[],
): StartkitItemReport[] {
  const placeholder = tunnelPlaceholder(provider).id;
  return mergeReports(
    current.filter((r) => r.id !== placeholder),
    answer,
  );
}

export function tunnelReportIds(provider: string): string[] {
  switch (provider) {
    case "none":
      return [];
    case "localtunnel":
      return ["tunnels.localtunnel.package", "tunnels.localtunnel.system"];
    case "ngrok":
      return ["tunnels.ngrok.sdk"];
    default:
      return [`tunnels.${provider}.binary`];
  }
}

const CARD_RANK: Record<string, number> = { cloudflare: 0, none: 1, tailscale: 2, localtunnel: 3, ngrok: 4 };

/** Remote step cards: "none", "cloudflare", then the rest by rank. */
export function remoteCardOrder(providers: TunnelProvider[]): TunnelProvider[] {
  return sortByRank(providers, ({ id }) => (id === "none" ? -2 : id === "cloudflare" ? -1 : (CARD_RANK[id] ?? 10)));
}

export const REMOTE_CARD_TEXT: Record<string, string> = {
  cloudflare: "Stable named tunnel with a public hostname.",
  ngrok: "Useful when you already have an ngrok account and domain.",
  localtunnel: "Quick temporary public URL for lightweight testing.",
  tailscale: "Public HTTPS access through your Tailscale device name.",
  none: "Keep everything local on this computer.",
};

export function remoteCardText(id: string): string {
  return REMOTE_CARD_TEXT[id] ?? "Remote access provider.";
}

export interface SourceOption {
  id: string;
  label: string;
}

export function sourceOptions(manifest: unknown): SourceOption[] {
  const sources = objectAt(manifest, "sources");
  if (!sources || Object.keys(sources).length === 0) {
    return [
      { id: "global", label: "Global" },
      { id: "cn", label: "China mirror" },
    ];
  }
  const rank = (id: string) => (id === "global" ? 0 : id === "cn" ? 1 : 2);
  return Object.keys(sources)
    .sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0))
    .map((id) => {
      const label = objectAt(sources, id)?.label;
      return { id, label: typeof label === "string" ? label : id };
    });
}

/** The install step's candidates: reports of what the user selected. */
export function installCandidates(
  agentReports: StartkitItemReport[],
  pluginReports: StartkitItemReport[],
  tunnelReports: StartkitItemReport[],
  agents: string[],
  channels: string[],
  tunnel: string,
): StartkitItemReport[] {
  const agentIds = new Set(agents.map(agentReportId));
  const pluginIds = new Set(channels.map(pluginReportId));
  const tunnelIds = new Set(tunnelReportIds(tunnel));
  return mergeReports(
    [],
    [
      ...agentReports.filter((r) => agentIds.has(r.id)),
      ...pluginReports.filter((r) => pluginIds.has(r.id)),
      ...tunnelReports.filter((r) => tunnelIds.has(r.id)),
    ],
  );
}

// The settings dialog's data: how the loaded settings become the form, and how each tab's form
// becomes the new settings that are sent as a patch. Everything here is pure; the dialog holds the
// state and the calls.

import {
  orderAgents,
  tunnelEntry,
  type ChannelFields,
  type DiscoveredPlugin,
  type RegistryPlugin,
  type TunnelFields,
  type VerboseFlags,
} from "../onboarding/wizard-model";

export type { DiscoveredPlugin, RegistryPlugin, VerboseFlags };

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function copy<T>(value: T): T {
  return structuredClone(value);
}

function objectAt(value: unknown): JsonObject {
  return isObject(value) ? copy(value) : {};
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// ---- agents ----------------------------------------------------------------------------------

export interface AgentInfo {
  id: string;
  display_name?: string;
  built_in?: boolean;
}

// Known agents in the house order; unknown ids keep their order after them.
export const sortAgents = orderAgents;

// ---- the form --------------------------------------------------------------------------------

export type InstallPathMode = "system" | "managed";
export type ContextSize = "low" | "medium" | "high";

export const SEARCH_SOURCES: { id: string; label: string }[] = [
  { id: "exa", label: "Exa" },
  { id: "tavily", label: "Tavily" },
  { id: "grok", label: "Grok" },
  { id: "brave", label: "Brave" },
];

export const CONTEXT_SIZES: { id: ContextSize; label: string }[] = [
  { id: "low", label: "Low" },
  { id: "medium", label: "Medium" },
  { id: "high", label: "High" },
];

export interface SourceForm {
  enabled: boolean;
  apiKey: string;
}

// The channel and tunnel fields are the wizard's, under the same names.
export interface SettingsForm extends ChannelFields, TunnelFields {
  defaultWorkspace: string;
  installPathMode: InstallPathMode;
  portableToolchain: boolean;
  enabledAgents: string[];
  proxyEnabled: boolean;
  proxyUrl: string;
  proxyBypass: string;
  retryEnabled: boolean;
  maxRetries: string;
  retryUnlimited: boolean;
  delaySeconds: string;
  replaceProviderWebSearch: boolean;
  maxResults: string;
  contextSize: ContextSize;
  sources: Record<string, SourceForm>;
  imageEnabled: boolean;
  imageProfileId: string;
  imageApiType: string;
  imageModel: string;
}

export interface FormInputs {
  agents: readonly AgentInfo[];
  channelIds: readonly string[]; // registry ids together with discovered ids
  workspacesDefault: string; // default_workspace of GET /api/workspaces
}

function finiteInt(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : undefined;
}

export function clampResults(value: number): number {
  return Math.min(20, Math.max(1, value));
}

export function readForm(settings: JsonObject, inputs: FormInputs): SettingsForm {
  const knownAgents = new Set(inputs.agents.map((agent) => agent.id));
  const enabledAgents = Array.isArray(settings.enabled_agents)
    ? settings.enabled_agents.filter((id): id is string => typeof id === "string" && knownAgents.has(id))
    : inputs.agents.map((agent) => agent.id);

  const enabledChannels: string[] = [];
  const channelConfigs: Record<string, Record<string, string>> = {};
  const channelVerbose: Record<string, VerboseFlags> = {};
  const channels = isObject(settings.channels) ? settings.channels : {};
  for (const [id, entry] of Object.entries(channels)) {
    if (!inputs.channelIds.includes(id) || !isObject(entry)) continue;
    enabledChannels.push(id);
    const config: Record<string, string> = {};
    for (const [key, value] of Object.entries(entry)) {
      if (key !== "verbose" && typeof value === "string") config[key] = value;
    }
    channelConfigs[id] = config;
    const verbose = isObject(entry.verbose) ? entry.verbose : {};
    channelVerbose[id] = {
      show_thinking: verbose.show_thinking === true,
      show_tool_use: verbose.show_tool_use === true,
    };
  }

  const tunnel = isObject(settings.tunnel) ? settings.tunnel : {};
  const ngrok = isObject(tunnel.ngrok) ? tunnel.ngrok : {};
  const cloudflare = isObject(tunnel.cloudflare) ? tunnel.cloudflare : {};
  const proxy = isObject(settings.proxy) ? settings.proxy : {};
  const startkit = isObject(settings.startkit) ? settings.startkit : {};
  const storedWorkspace = text(settings.default_workspace).trim();

  const bridge = isObject(settings.api_bridge) ? settings.api_bridge : {};
  const retry = isObject(bridge.retry_429) ? bridge.retry_429 : {};
  const maxRetries = finiteInt(retry.max_retries);
  const delay = finiteInt(retry.delay_seconds);

  const search = isObject(settings.search_tool) ? settings.search_tool : {};
  const results = finiteInt(search.max_results);
  const storedSources = isObject(search.sources) ? search.sources : {};
  const sources: Record<string, SourceForm> = {};
  for (const { id } of SEARCH_SOURCES) {
    const source = isObject(storedSources[id]) ? storedSources[id] : {};
    sources[id] = { enabled: source.enabled === true, apiKey: text(source.api_key) };
  }
  const size = search.search_context_size;

  const serviceSide = isObject(settings.service_side) ? settings.service_side : {};
  const image = isObject(serviceSide.image_input) ? serviceSide.image_input : {};

  return {
    defaultWorkspace: storedWorkspace || inputs.workspacesDefault,
    installPathMode: startkit.toolchain_mode === "managed" ? "managed" : "system",
    portableToolchain: startkit.portable_toolchain === true,
    enabledAgents,
    enabledChannels,
    channelConfigs,
    channelVerbose,
    tunnelProvider: text(tunnel.provider) || "none",
    ngrokToken: text(ngrok.auth_token),
    ngrokDomain: text(ngrok.domain),
    cloudflareToken: text(cloudflare.tunnel_token),
    cloudflareHostname: text(cloudflare.hostname),
    proxyEnabled: typeof proxy.enabled === "boolean" ? proxy.enabled : text(proxy.http_proxy) !== "",
    proxyUrl: text(proxy.http_proxy),
    proxyBypass: text(proxy.no_proxy),
    retryEnabled: typeof retry.enabled === "boolean" ? retry.enabled : true,
    maxRetries: maxRetries === undefined ? "10" : String(Math.max(0, maxRetries)),
    retryUnlimited: retry.max_retries === null,
    delaySeconds: delay === undefined ? "10" : String(Math.max(1, delay)),
    replaceProviderWebSearch: bridge.replace_provider_web_search === true,
    maxResults: results === undefined ? "5" : String(clampResults(results)),
    contextSize: size === "low" || size === "high" || size === "medium" ? size : "medium",
    sources,
    imageEnabled: image.enabled === true,
    imageProfileId: text(image.profile_id),
    imageApiType: text(image.api_type),
    imageModel: text(image.model),
  };
}

// ---- the tabs' new settings -----------------------------------------------------------------

export function buildGeneral(
  settings: JsonObject,
  general: { defaultWorkspace: string; installPathMode: InstallPathMode; portableToolchain: boolean },
): JsonObject {
  const next = copy(settings);
  const workspace = general.defaultWorkspace.trim();
  if (workspace) next.default_workspace = workspace;
  else delete next.default_workspace;
  const startkit = objectAt(settings.startkit);
  startkit.toolchain_mode = general.installPathMode;
  startkit.portable_toolchain = general.portableToolchain;
  next.startkit = startkit;
  return next;
}

export function buildAgents(settings: JsonObject, agents: readonly AgentInfo[], enabled: readonly string[]): JsonObject {
  const next = copy(settings);
  next.enabled_agents = sortAgents([...agents])
    .map((agent) => agent.id)
    .filter((id) => enabled.includes(id));
  return next;
}

export interface ChannelInputs {
  registry: readonly RegistryPlugin[];
  discovered: readonly DiscoveredPlugin[];
}

export function channelIds(inputs: ChannelInputs): string[] {
  const ids = inputs.registry.map((plugin) => plugin.id);
  for (const plugin of inputs.discovered) if (!ids.includes(plugin.id)) ids.push(plugin.id);
  return ids;
}

export function buildChannels(
  settings: JsonObject,
  inputs: ChannelInputs,
  form: Pick<SettingsForm, "enabledChannels" | "channelConfigs" | "channelVerbose">,
): JsonObject {
  const next = copy(settings);
  const ids = channelIds(inputs);
  const stored = isObject(settings.channels) ? settings.channels : {};
  const channels: JsonObject = {};
  for (const [key, value] of Object.entries(stored)) {
    if (!ids.includes(key) && isObject(value)) channels[key] = copy(value);
  }
  for (const id of ids) {
    if (!form.enabledChannels.includes(id)) continue;
    const entry = objectAt(stored[id]);
    const properties = inputs.discovered.find((plugin) => plugin.id === id)?.configSchema?.properties ?? {};
    const config = form.channelConfigs[id] ?? {};
    const keys = Object.entries(properties)
      .filter(([, property]) => !property?.hidden)
      .map(([key]) => key);
    for (const key of Object.keys(config)) if (!keys.includes(key)) keys.push(key);
    for (const key of keys) {
      if (key === "verbose") continue;
      const value = config[key] ?? "";
      const property = properties[key];
      if (value !== "") entry[key] = value;
      else if (property && property.default !== undefined) entry[key] = property.default as Json;
      else delete entry[key];
    }
    const storedVerbose = isObject(entry.verbose) ? entry.verbose : undefined;
    const formVerbose = form.channelVerbose[id];
    entry.verbose = {
      show_thinking: formVerbose?.show_thinking ?? storedVerbose?.show_thinking === true,
      show_tool_use: formVerbose?.show_tool_use ?? storedVerbose?.show_tool_use === true,
    };
    channels[id] = entry;
  }
  if (Object.keys(channels).length > 0) next.channels = channels;
  else delete next.channels;
  return next;
}

export function buildTunnel(settings: JsonObject, form: TunnelFields): JsonObject {
  const next = copy(settings);
  const tunnel = tunnelEntry(form);
  if (tunnel) next.tunnel = tunnel;
  else delete next.tunnel;
  return next;
}

export function buildProxy(
  settings: JsonObject,
  form: Pick<SettingsForm, "proxyEnabled" | "proxyUrl" | "proxyBypass">,
): JsonObject {
  const next = copy(settings);
  const url = form.proxyUrl.trim();
  const bypass = form.proxyBypass.trim();
  if (!form.proxyEnabled && !url && !bypass) {
    delete next.proxy;
    return next;
  }
  const proxy: JsonObject = { enabled: form.proxyEnabled };
  if (url) proxy.http_proxy = url;
  if (bypass) proxy.no_proxy = bypass;
  next.proxy = proxy;
  return next;
}

// ---- API bridge ------------------------------------------------------------------------------

const DIGITS = /^[0-9]+$/;

export function apiBridgeValid(form: Pick<SettingsForm, "retryUnlimited" | "maxRetries" | "delaySeconds">): boolean {
  const retries = form.maxRetries.trim();
  const delay = form.delaySeconds.trim();
  const retriesOk = form.retryUnlimited || DIGITS.test(retries);
  return retriesOk && DIGITS.test(delay) && Number(delay) >= 1;
}

function parseIntOr(textValue: string, fallback: number): number {
  const parsed = Number.parseInt(textValue.trim(), 10);
  return Number.isNaN(parsed) ? fallback : parsed;
}

export function buildApiBridge(
  settings: JsonObject,
  form: Pick<SettingsForm, "retryEnabled" | "retryUnlimited" | "maxRetries" | "delaySeconds">,
): JsonObject {
  const next = copy(settings);
  const bridge = objectAt(settings.api_bridge);
  const retry = objectAt(bridge.retry_429);
  retry.enabled = form.retryEnabled;
  retry.max_retries = form.retryUnlimited ? null : Math.max(0, parseIntOr(form.maxRetries, 10));
  retry.delay_seconds = Math.max(1, parseIntOr(form.delaySeconds, 10));
  bridge.retry_429 = retry;
  next.api_bridge = bridge;
  return next;
}

// ---- web search ------------------------------------------------------------------------------

export function parseMaxResults(textValue: string): number {
  return clampResults(parseIntOr(textValue, 5));
}

export function buildWebSearch(
  settings: JsonObject,
  form: Pick<SettingsForm, "maxResults" | "contextSize" | "sources" | "replaceProviderWebSearch">,
): JsonObject {
  const next = copy(settings);
  const search = objectAt(settings.search_tool);
  search.max_results = parseMaxResults(form.maxResults);
  search.search_context_size = form.contextSize;
  delete search.enabled;
  const sources = objectAt(search.sources);
  for (const { id } of SEARCH_SOURCES) {
    const source = objectAt(sources[id]);
    const entered = form.sources[id] ?? { enabled: false, apiKey: "" };
    source.enabled = entered.enabled;
    const key = entered.apiKey.trim();
    if (key) source.api_key = key;
    else delete source.api_key;
    sources[id] = source;
  }
  search.sources = sources;
  next.search_tool = search;
  const bridge = objectAt(settings.api_bridge);
  bridge.replace_provider_web_search = form.replaceProviderWebSearch;
  next.api_bridge = bridge;
  return next;
}

// The query of a source test follows the UI's language.
export function searchTestQuery(locale: string): string {
  return locale.toLowerCase().startsWith("zh") ? "今天有什么新闻" : "today's news";
}

export function searchTestRequest(form: Pick<SettingsForm, "maxResults" | "contextSize" | "sources">, sourceId: string, locale: string) {
  return {
    query: searchTestQuery(locale),
    maxResults: parseMaxResults(form.maxResults),
    searchContextSize: form.contextSize,
    sources: { [sourceId]: { enabled: true, apiKey: (form.sources[sourceId]?.apiKey ?? "").trim() } },
  };
}

export interface SearchResultItem {
  source?: string;
  score?: number | null;
  publishedDate?: string | null;
  title?: string | null;
  url?: string;
  snippet?: string | null;
  content?: string | null;
}

export interface SearchTestResult {
  provider?: string;
  query?: string;
  results?: SearchResultItem[];
  citations?: unknown[];
}

// ---- multimodal ------------------------------------------------------------------------------

export const VISION_API_TYPES = ["openai-chat", "openai-responses", "anthropic", "gemini"] as const;

export const VISION_API_LABELS: Record<string, string> = {
  "openai-chat": "OpenAI-compatible Chat",
  "openai-responses": "OpenAI Responses",
  anthropic: "Anthropic API",
  gemini: "Gemini GenerateContent",
};

export interface ProfileSummary {
  id: string;
  label?: string;
  authMode?: string;
  apiTypeModelOptions?: Record<string, { id?: string; capabilities?: { image_input?: boolean } }[] | undefined>;
}

export interface VisionOption {
  key: string;
  profileId: string;
  profileLabel: string;
  apiType: string;
  models: string[];
}

export function visionOptions(profiles: readonly ProfileSummary[]): VisionOption[] {
  const options: VisionOption[] = [];
  for (const profile of profiles) {
    if (profile.authMode !== "api_key") continue;
    for (const apiType of VISION_API_TYPES) {
      const models: string[] = [];
      for (const option of profile.apiTypeModelOptions?.[apiType] ?? []) {
        if (option?.capabilities?.image_input !== true) continue;
        const id = typeof option.id === "string" ? option.id.trim() : "";
        if (id && !models.includes(id)) models.push(id);
      }
      if (models.length === 0) continue;
      options.push({
        key: JSON.stringify([profile.id, apiType]),
        profileId: profile.id,
        profileLabel: profile.label || profile.id,
        apiType,
        models,
      });
    }
  }
  return options;
}

export function findVisionOption(
  options: readonly VisionOption[],
  profileId: string,
  apiType: string,
): VisionOption | undefined {
  return options.find((option) => option.profileId === profileId && option.apiType === apiType);
}

export function visionChoiceValid(
  options: readonly VisionOption[],
  form: Pick<SettingsForm, "imageProfileId" | "imageApiType" | "imageModel">,
): boolean {
  const option = findVisionOption(options, form.imageProfileId, form.imageApiType);
  return option !== undefined && option.models.includes(form.imageModel.trim());
}

export function multimodalApplicable(
  options: readonly VisionOption[],
  form: Pick<SettingsForm, "imageEnabled" | "imageProfileId" | "imageApiType" | "imageModel">,
): boolean {
  return !form.imageEnabled || visionChoiceValid(options, form);
}

export function buildMultimodal(
  settings: JsonObject,
  form: Pick<SettingsForm, "imageEnabled" | "imageProfileId" | "imageApiType" | "imageModel">,
): JsonObject {
  const next = copy(settings);
  const serviceSide = objectAt(settings.service_side);
  serviceSide.image_input = {
    enabled: form.imageEnabled,
    profile_id: form.imageProfileId.trim(),
    api_type: form.imageApiType.trim(),
    model: form.imageModel.trim(),
  };
  next.service_side = serviceSide;
  return next;
}

// ---- links ----------------------------------------------------------------------------------

// Addresses from outside (search results, catalog entries) become links only when they are web
// addresses; anything else (javascript:, data:, file:) is shown as text at most.
export function isWebAddress(address: unknown): address is string {
  if (typeof address !== "string") return false;
  try {
    const url = new URL(address);
    return url.protocol === "https:" || url.protocol === "http:";
  } catch {
    return false;
  }
}

// ---- managed plugins -------------------------------------------------------------------------

export type PluginCategory = "acp" | "im" | "search";

export interface ManagedPlugin {
  id: string;
  name: string;
  description?: string;
  category: PluginCategory | string;
  kind?: string;
  status: "outdated" | "missing" | "ok" | string;
  installed: boolean;
  installable: boolean;
  version?: string | null;
  latestVersion?: string | null;
  message?: string;
  github?: string | null;
  source?: string | null;
}

export type StatusFilter = "all" | "updates" | "installed" | "not-installed";
export type CategoryFilter = "all" | PluginCategory;

export const STATUS_FILTERS: { id: StatusFilter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "updates", label: "Needs update" },
  { id: "installed", label: "Installed" },
  { id: "not-installed", label: "Not installed" },
];

export const CATEGORY_LABELS: Record<PluginCategory, string> = {
  acp: "ACP plugin",
  im: "IM plugin",
  search: "Search plugin",
};

export function pluginKey(plugin: Pick<ManagedPlugin, "category" | "id">): string {
  return `${plugin.category}:${plugin.id}`;
}

export function sortInventory(items: readonly ManagedPlugin[]): ManagedPlugin[] {
  return [...items].sort((a, b) => a.name.localeCompare(b.name));
}

// The item a managed install answered replaces the one with the same key, or joins the list.
export function upsertPlugin(items: readonly ManagedPlugin[], item: ManagedPlugin): ManagedPlugin[] {
  const key = pluginKey(item);
  const kept = items.filter((existing) => pluginKey(existing) !== key);
  return sortInventory([...kept, item]);
}

export function matchesStatus(item: ManagedPlugin, filter: StatusFilter): boolean {
  switch (filter) {
    case "updates":
      return item.status === "outdated";
    case "installed":
      return item.installed;
    case "not-installed":
      return !item.installed;
    default:
      return true;
  }
}

export function filterPlugins(
  items: readonly ManagedPlugin[],
  status: StatusFilter,
  category: CategoryFilter,
): ManagedPlugin[] {
  return items.filter((item) => matchesStatus(item, status) && (category === "all" || item.category === category));
}

export function statusCounts(items: readonly ManagedPlugin[], category: CategoryFilter): Record<StatusFilter, number> {
  const inCategory = filterPlugins(items, "all", category);
  const counts = { all: 0, updates: 0, installed: 0, "not-installed": 0 } as Record<StatusFilter, number>;
  for (const { id } of STATUS_FILTERS) counts[id] = inCategory.filter((item) => matchesStatus(item, id)).length;
  return counts;
}

// The category choices that have items under the status filter, with their counts; "all" first.
export function categoryChoices(
  items: readonly ManagedPlugin[],
  status: StatusFilter,
): { id: CategoryFilter; count: number }[] {
  const inStatus = filterPlugins(items, status, "all");
  const choices: { id: CategoryFilter; count: number }[] = [{ id: "all", count: inStatus.length }];
  for (const category of Object.keys(CATEGORY_LABELS) as PluginCategory[]) {
    const count = items.filter((item) => item.category === category).length;
    if (count > 0) choices.push({ id: category, count: inStatus.filter((item) => item.category === category).length });
  }
  return choices;
}

export function statusBadge(item: ManagedPlugin): string {
  if (item.status === "outdated") return "Needs update";
  if (item.status === "ok" && item.installed) return "Up to date";
  return "Not installed";
}

export function actionLabel(item: ManagedPlugin): "Update" | "Refresh" | "Install" {
  if (item.status === "outdated") return "Update";
  return item.installed ? "Refresh" : "Install";
}

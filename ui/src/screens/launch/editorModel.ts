// The profile editor's form state and its pure operations: catalog endpoints,
// API configs, auth modes, validation and the drafts it hands to the screen.
import { apiTypeLabel, apiTypeTag, isApiType } from "../../components/types";
import type { ModelCapabilities, Translate } from "./types";

// The API kinds in the order the editor lists stored configs.
export const EDITOR_API_TYPES = ["anthropic", "openai-responses", "openai-chat", "gemini"] as const;

export interface CatalogModel {
  id: string;
  label?: string | null;
  aliases?: string[] | null;
  context_window?: number | null;
  capabilities?: ModelCapabilities | null;
}

export interface AuthField {
  name: string;
  label: string;
  secret?: boolean;
  required?: boolean;
  placeholder?: string | null;
}

export interface AuthMode {
  mode: string;
  label?: string | null;
  fields: AuthField[];
}

export interface CatalogEndpoint {
  id?: string | null;
  label?: string | null;
  api_type: string;
  default_base_url?: string | null;
  append_v1_path?: boolean | null;
  models?: CatalogModel[] | null;
  capabilities?: { reasoning_effort?: unknown; content?: ModelCapabilities | null } | null;
  auth_modes?: AuthMode[] | null;
}

export interface CatalogProvider {
  id: string;
  label: string;
  icon?: string | null;
  homepage?: string | null;
  endpoints: CatalogEndpoint[];
}

export interface ModelEntry {
  id: string;
  label?: string | null;
  enabled: boolean;
  context_window?: number | null;
  capabilities?: ModelCapabilities | null;
  custom: boolean;
}

export interface ApiConfig {
  enabled?: boolean;
  endpoint_id?: string;
  base_url?: string;
  append_v1_path?: boolean;
  model?: string;
  reasoning_effort?: string;
  capabilities?: unknown;
  headers?: unknown[];
  models?: ModelEntry[];
}

export type ApiConfigs = Record<string, ApiConfig>;

const API_KEY_MODE: AuthMode = { mode: "api_key", label: "Use API key", fields: [{ name: "api_key", label: "API key", secret: true, required: true }] };

export const CUSTOM_PROVIDER: CatalogProvider = {
  id: "custom",
  label: "Custom endpoint",
  icon: "✨",
  homepage: null,
  endpoints: [
    { api_type: "anthropic", default_base_url: "", models: [], auth_modes: [API_KEY_MODE] },
    { api_type: "openai-responses", default_base_url: "", models: [], capabilities: { reasoning_effort: true }, auth_modes: [API_KEY_MODE] },
    { api_type: "openai-chat", default_base_url: "", models: [], auth_modes: [API_KEY_MODE] },
  ],
};

const EDITABLE_KIND_PROVIDERS = new Set(["custom", "dashscope", "gemini", "volcengine"]);
const CHOOSABLE_MODES = ["api_key", "oauth_via_cli", "google_oauth"];


export function isEditorApiType(kind: string): boolean {
  return isApiType(kind);
}

export function endpointKey(endpoint: CatalogEndpoint): string {
  return endpoint.id || endpoint.api_type;
}

export function endpointLabel(endpoint: CatalogEndpoint): string {
  return endpoint.label || endpointKey(endpoint);
}

export interface EndpointGroup {
  id: string;
  label: string;
  endpoints: CatalogEndpoint[];
}

export function endpointGroups(provider: CatalogProvider): EndpointGroup[] {
  const groups: EndpointGroup[] = [];
  for (const endpoint of provider.endpoints.filter((e) => isEditorApiType(e.api_type))) {
    const key = endpointKey(endpoint);
    const group = groups.find((g) => g.id === key);
    if (group) group.endpoints.push(endpoint);
    else groups.push({ id: key, label: endpointLabel(endpoint), endpoints: [endpoint] });
  }
  return groups;
}

export function isGroupedProvider(provider: CatalogProvider): boolean {
  if (provider.id === "custom") return false;
  const groups = endpointGroups(provider);
  return groups.length > 1 && groups.some((g) => g.endpoints.some((e) => Boolean(e.id) || Boolean(e.label)));
}

export function primaryEndpoints(provider: CatalogProvider): CatalogEndpoint[] {
  const seen = new Set<string>();
  const out: CatalogEndpoint[] = [];
  for (const endpoint of provider.endpoints) {
    if (!isEditorApiType(endpoint.api_type) || seen.has(endpoint.api_type)) continue;
    seen.add(endpoint.api_type);
    out.push(endpoint);
  }
  return out;
}

export function shownEndpoints(provider: CatalogProvider, groupId: string | null): CatalogEndpoint[] {
  if (isGroupedProvider(provider)) {
    const groups = endpointGroups(provider);
    return (groups.find((g) => g.id === groupId) ?? groups[0])?.endpoints ?? [];
  }
  return primaryEndpoints(provider);
}

export function kindsEditable(provider: CatalogProvider): boolean {
  return EDITABLE_KIND_PROVIDERS.has(provider.id);
}

export function endpointsOfKind(provider: CatalogProvider, kind: string): CatalogEndpoint[] {
  return provider.endpoints.filter((e) => e.api_type === kind);
}

export function endpointForKind(provider: CatalogProvider, kind: string, configs: ApiConfigs): CatalogEndpoint | undefined {
  const all = endpointsOfKind(provider, kind);
  const wanted = configs[kind]?.endpoint_id;
  return all.find((e) => endpointKey(e) === wanted) ?? all[0];
}

function modelMatches(model: CatalogModel, id: string): boolean {
  return model.id === id || (model.aliases ?? []).includes(id);
}

export function normaliseConfig(config: ApiConfig | undefined, endpoint: CatalogEndpoint): ApiConfig {
  const stored = config ?? {};
  const catalogModels = endpoint.models ?? [];
  const model = stored.model?.trim() || catalogModels[0]?.id || undefined;
  let models = stored.models && stored.models.length > 0 ? stored.models : undefined;
  if (!models) {
    models = catalogModels.map((m) => ({
      id: m.id,
      label: m.label ?? null,
      enabled: true,
      context_window: m.context_window ?? null,
      capabilities: m.capabilities ?? {},
      custom: false,
    }));
    if (model && !catalogModels.some((m) => modelMatches(m, model))) {
      models = [{ id: model, label: null, enabled: true, context_window: null, capabilities: {}, custom: true }, ...models];
    }
  }
  const out: ApiConfig = {
    ...stored,
    enabled: stored.enabled ?? true,
    endpoint_id: endpointKey(endpoint),
    append_v1_path: stored.append_v1_path ?? endpoint.append_v1_path ?? true,
    headers: stored.headers ?? [],
    models,
  };
  const baseUrl = stored.base_url || endpoint.default_base_url || undefined;
  if (baseUrl) out.base_url = baseUrl;
  else delete out.base_url;
  if (model) out.model = model;
  else delete out.model;
  return out;
}

export function resetConfigsToEndpoints(configs: ApiConfigs, endpoints: CatalogEndpoint[]): ApiConfigs {
  const out: ApiConfigs = { ...configs };
  for (const endpoint of endpoints) {
    const before = configs[endpoint.api_type] ?? {};
    const next: ApiConfig = { ...before, endpoint_id: endpointKey(endpoint), append_v1_path: endpoint.append_v1_path ?? true };
    if (endpoint.default_base_url) next.base_url = endpoint.default_base_url;
    else delete next.base_url;
    if (before.endpoint_id !== undefined && before.endpoint_id !== endpointKey(endpoint)) {
      const first = endpoint.models?.[0]?.id;
      if (first) next.model = first;
      delete next.models;
      delete next.reasoning_effort;
    }
    out[endpoint.api_type] = normaliseConfig(next, endpoint);
  }
  return out;
}

export function buildConfigs(provider: CatalogProvider, configs: ApiConfigs, selected: string[]): ApiConfigs {
  const out: ApiConfigs = { ...configs };
  for (const primary of primaryEndpoints(provider)) {
    const kind = primary.api_type;
    if (!selected.includes(kind) && !configs[kind]) continue;
    const endpoint = endpointForKind(provider, kind, configs) ?? primary;
    out[kind] = { ...normaliseConfig(configs[kind], endpoint), enabled: selected.includes(kind) };
  }
  return out;
}

export function commonAuthModes(provider: CatalogProvider, selected: string[], configs: ApiConfigs): AuthMode[] {
  let common: AuthMode[] | null = null;
  for (const kind of selected) {
    const modes = endpointForKind(provider, kind, configs)?.auth_modes ?? [];
    common = common === null ? [...modes] : common.filter((m) => modes.some((other) => other.mode === m.mode));
  }
  return common ?? [];
}

export function chooseAuthMode(current: string, modes: AuthMode[]): string {
  const offered = modes.map((m) => m.mode).filter((mode) => CHOOSABLE_MODES.includes(mode));
  if (offered.includes(current)) return current;
  if (offered.includes("api_key")) return "api_key";
  return offered[0] ?? "api_key";
}

export function credentialFields(provider: CatalogProvider, selected: string[], configs: ApiConfigs, authMode: string): AuthField[] {
  const out: AuthField[] = [];
  for (const kind of selected) {
    const mode = endpointForKind(provider, kind, configs)?.auth_modes?.find((m) => m.mode === authMode);
    for (const field of mode?.fields ?? []) if (!out.some((f) => f.name === field.name)) out.push(field);
  }
  return out;
}

export interface DeepseekSettings {
  thinking?: boolean;
  replay_reasoning_content?: boolean;
}

export interface EditorForm {
  provider: CatalogProvider | null;
  label: string;
  selectedKinds: string[];
  groupId: string | null;
  authMode: string;
  credentials: Record<string, string>;
  configs: ApiConfigs;
  useProxy: boolean;
  deepseek: DeepseekSettings;
}

export function emptyForm(): EditorForm {
  return { provider: null, label: "", selectedKinds: [], groupId: null, authMode: "api_key", credentials: {}, configs: {}, useProxy: false, deepseek: {} };
}

function withAuth(form: EditorForm): EditorForm {
  if (!form.provider || form.selectedKinds.length === 0) return form;
  return { ...form, authMode: chooseAuthMode(form.authMode, commonAuthModes(form.provider, form.selectedKinds, form.configs)) };
}

export function pickProvider(form: EditorForm, provider: CatalogProvider): EditorForm {
  const label = form.label.trim() ? form.label : provider.label;
  if (provider.id === "custom") {
    return { ...form, provider, label, selectedKinds: [], groupId: null, configs: {}, authMode: "api_key", deepseek: {} };
  }
  const grouped = isGroupedProvider(provider);
  const groupId = grouped ? (endpointGroups(provider)[0]?.id ?? null) : null;
  const endpoints = shownEndpoints(provider, groupId);
  const kinds = endpoints.map((e) => e.api_type);
  const configs = buildConfigs(provider, resetConfigsToEndpoints({}, endpoints), kinds);
  const deepseek = provider.id === "deepseek" ? { thinking: true, replay_reasoning_content: true } : {};
  return withAuth({ ...form, provider, label, selectedKinds: kinds, groupId, configs, authMode: "api_key", deepseek });
}

export interface StoredProfileDef {
  id: string;
  label: string;
  provider: string;
  auth_mode?: string | null;
  credentials?: Record<string, string> | null;
  api_configs?: ApiConfigs | null;
  use_settings_proxy?: boolean | null;
  provider_settings?: { deepseek?: DeepseekSettings } | null;
  connections?: unknown;
}

export function formFromProfile(
  profile: StoredProfileDef,
  catalog: CatalogProvider[],
  t: Translate,
): { form: EditorForm; warning: string | null } {
  let provider = profile.provider === "custom" ? CUSTOM_PROVIDER : catalog.find((p) => p.id === profile.provider);
  let warning: string | null = null;
  if (!provider) {
    provider = CUSTOM_PROVIDER;
    warning = `⚠ ${t(
      "The provider {{provider}} is no longer in the catalog. Form fell back to a custom endpoint — re-pick a provider via Back, or edit the URL/key and save.",
      { provider: profile.provider },
    )}`;
  }
  const configs = structuredClone(profile.api_configs ?? {});
  const selectedKinds = EDITOR_API_TYPES.filter((kind) => configs[kind]?.enabled === true);
  let groupId: string | null = null;
  if (isGroupedProvider(provider)) {
    const groups = endpointGroups(provider);
    const firstKind = selectedKinds[0];
    const storedKey = firstKind ? configs[firstKind]?.endpoint_id : undefined;
    groupId = groups.find((g) => g.id === storedKey)?.id ?? groups[0]?.id ?? null;
  }
  let form: EditorForm = {
    provider,
    label: profile.label ?? "",
    selectedKinds: [...selectedKinds],
    groupId,
    authMode: profile.auth_mode || "api_key",
    credentials: { ...(profile.credentials ?? {}) },
    configs,
    useProxy: Boolean(profile.use_settings_proxy),
    deepseek: { ...(profile.provider_settings?.deepseek ?? {}) },
  };
  if (!kindsEditable(provider)) form = { ...form, selectedKinds: shownEndpoints(provider, groupId).map((e) => e.api_type) };
  return { form: withAuth(form), warning };
}

export function changeGroup(form: EditorForm, groupId: string): EditorForm {
  if (!form.provider) return form;
  const endpoints = shownEndpoints(form.provider, groupId);
  const kinds = endpoints.map((e) => e.api_type);
  const configs = buildConfigs(form.provider, resetConfigsToEndpoints(form.configs, endpoints), kinds);
  return withAuth({ ...form, groupId, selectedKinds: kinds, configs });
}

export function toggleKind(form: EditorForm, kind: string, on: boolean): EditorForm {
  const provider = form.provider;
  if (!provider || !kindsEditable(provider)) return form;
  const shown = shownEndpoints(provider, form.groupId);
  let selected = on ? [...new Set([...form.selectedKinds, kind])] : form.selectedKinds.filter((k) => k !== kind);
  selected = shown.map((e) => e.api_type).filter((k) => selected.includes(k));
  const configs: ApiConfigs = { ...form.configs };
  for (const endpoint of shown) {
    const own = endpointForKind(provider, endpoint.api_type, configs) ?? endpoint;
    configs[endpoint.api_type] = { ...normaliseConfig(configs[endpoint.api_type], own), enabled: selected.includes(endpoint.api_type) };
  }
  return withAuth({ ...form, selectedKinds: selected, configs });
}

export function changeEndpoint(form: EditorForm, kind: string, key: string): EditorForm {
  if (!form.provider) return form;
  const endpoint = endpointsOfKind(form.provider, kind).find((e) => endpointKey(e) === key);
  if (!endpoint) return form;
  return withAuth({ ...form, configs: resetConfigsToEndpoints(form.configs, [endpoint]) });
}

export function setConfig(form: EditorForm, kind: string, patch: Partial<ApiConfig>): EditorForm {
  return withAuth({ ...form, configs: { ...form.configs, [kind]: { ...form.configs[kind], ...patch } } });
}

export function setThinking(settings: DeepseekSettings, on: boolean): DeepseekSettings {
  if (!on) return { ...settings, thinking: false, replay_reasoning_content: false };
  return { ...settings, thinking: true, replay_reasoning_content: settings.replay_reasoning_content ?? true };
}

export function setReplay(settings: DeepseekSettings, on: boolean): DeepseekSettings {
  return settings.thinking ? { ...settings, replay_reasoning_content: on } : settings;
}

export function modelRequired(provider: CatalogProvider, endpoint: CatalogEndpoint): boolean {
  return provider.id === "custom" || (endpoint.models ?? []).length === 0;
}

function kindHasModel(config: ApiConfig | undefined): boolean {
  return Boolean(config?.model?.trim()) || (config?.models ?? []).some((m) => m.enabled);
}

export function validate(form: EditorForm, options: { requireLabel: boolean; testing: boolean }, t: Translate): string | null {
  const provider = form.provider;
  if (!provider) return t("Pick a provider");
  if (options.requireLabel && !form.label.trim()) return t("Label is required");
  if (form.selectedKinds.length === 0) return t("Pick at least one API type");
  if (options.testing && form.authMode !== "api_key") return t("Connection test currently supports API key profiles.");
  for (const field of credentialFields(provider, form.selectedKinds, form.configs, form.authMode)) {
    if (field.required && !(form.credentials[field.name] ?? "").trim()) return t("{{field}} is required", { field: t(field.label) });
  }
  for (const kind of form.selectedKinds) {
    const endpoint = endpointForKind(provider, kind, form.configs);
    if (!endpoint) continue;
    const config = form.configs[kind];
    if (modelRequired(provider, endpoint) && !kindHasModel(config)) return t("Model is required for {{apiType}}", { apiType: kind });
    if (!endpoint.default_base_url && !config?.base_url?.trim()) return t("Base URL is required for {{apiType}}", { apiType: kind });
  }
  return null;
}

// The program's texts of a failed connection test, in the UI's language: each known text with its
// values put back in place; what the test read from elsewhere (a provider's answer, a transport
// error) stays as it came.
const CONNECTION_TEST_TEXTS: [RegExp, string, string[]][] = [
  [/^Pick at least one API type\.$/, "Pick at least one API type.", []],
  [/^Connection test currently supports API key profiles\.$/, "Connection test currently supports API key profiles.", []],
  [/^unknown provider '(.*)'$/s, "unknown provider '{{provider}}'", ["provider"]],
  [/^Settings proxy is enabled for this profile but HTTP proxy URL is empty$/, "Settings proxy is enabled for this profile but HTTP proxy URL is empty", []],
  [/^invalid Settings proxy HTTP URL: (.*)$/s, "invalid Settings proxy HTTP URL: {{error}}", ["error"]],
  [/^failed to build profile test HTTP client: (.*)$/s, "failed to build profile test HTTP client: {{error}}", ["error"]],
  [
    /^provider '(.*)' has no endpoint for api kind '(.*?)' endpoint_id '(.*)'$/s,
    "provider '{{provider}}' has no endpoint for api kind '{{apiType}}' endpoint_id '{{id}}'",
    ["provider", "apiType", "id"],
  ],
  [/^provider '(.*)' has no endpoint for api kind '(.*)'$/s, "provider '{{provider}}' has no endpoint for api kind '{{apiType}}'", ["provider", "apiType"]],
  [/^API config '(.*)' is missing\.$/s, "API config '{{apiType}}' is missing.", ["apiType"]],
  [/^Base URL is required\.$/, "Base URL is required.", []],
  [/^Model is required\.$/, "Model is required.", []],
  [/^unsupported API kind '(.*)'$/s, "unsupported API kind '{{apiType}}'", ["apiType"]],
  [/^API key is required\.$/, "API key is required.", []],
  [/^HTTP (.+?) at (\S+): ?(.*)$/s, "HTTP {{status}} at {{url}}: {{message}}", ["status", "url", "message"]],
  [/^Provider returned an empty response from (\S+)\.$/s, "Provider returned an empty response from {{url}}.", ["url"]],
];

function connectionTestPart(text: string, t: Translate): string {
  for (const [pattern, key, names] of CONNECTION_TEST_TEXTS) {
    const match = pattern.exec(text);
    if (!match) continue;
    return t(key, Object.fromEntries(names.map((name, i) => [name, match[i + 1] ?? ""])));
  }
  return text;
}

export function connectionTestText(message: string, t: Translate): string {
  const kind = /^(anthropic|gemini|openai-chat|openai-responses): (.*)$/s.exec(message);
  if (kind) return t("{{apiType}}: {{message}}", { apiType: kind[1], message: connectionTestPart(kind[2] ?? "", t) });
  return connectionTestPart(message, t);
}

// Whether a validation message shown on saving still names the form's first failure.
export function validationStillHolds(shown: string, form: EditorForm, t: Translate): boolean {
  return validate(form, { requireLabel: true, testing: false }, t) === shown;
}

export function providerSettings(form: EditorForm): Record<string, unknown> {
  if (form.provider?.id !== "deepseek") return {};
  const flags: DeepseekSettings = {};
  if (form.deepseek.thinking) flags.thinking = true;
  if (form.deepseek.replay_reasoning_content) flags.replay_reasoning_content = true;
  return Object.keys(flags).length > 0 ? { deepseek: flags } : {};
}

export interface ProfileDraft {
  label: string;
  provider: string;
  auth_mode: string;
  credentials: Record<string, string>;
  api_configs: ApiConfigs;
  use_settings_proxy: boolean;
  provider_settings: Record<string, unknown>;
  connections?: unknown;
}

export function buildDraft(form: EditorForm): ProfileDraft {
  const provider = form.provider ?? CUSTOM_PROVIDER;
  const credentials: Record<string, string> = {};
  for (const field of credentialFields(provider, form.selectedKinds, form.configs, form.authMode)) {
    const value = form.credentials[field.name];
    if (value && value.length > 0) credentials[field.name] = value;
  }
  return {
    label: form.label.trim() || provider.label,
    provider: provider.id,
    auth_mode: form.authMode,
    credentials,
    api_configs: buildConfigs(provider, form.configs, form.selectedKinds),
    use_settings_proxy: form.useProxy,
    provider_settings: providerSettings(form),
  };
}

export function testDraft(form: EditorForm, kind: string, modelId: string): ProfileDraft {
  const draft = buildDraft(form);
  const config = draft.api_configs[kind] ?? {};
  return { ...draft, api_configs: { [kind]: { ...config, enabled: true, model: modelId } } };
}

export function providerMatches(provider: CatalogProvider, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const parts = [provider.id, provider.label, provider.homepage ?? ""];
  for (const endpoint of provider.endpoints) {
    if (!isEditorApiType(endpoint.api_type)) continue;
    parts.push(endpointKey(endpoint), endpointLabel(endpoint), endpoint.api_type, apiTypeTag(endpoint.api_type), apiTypeLabel(endpoint.api_type));
  }
  return parts.join(" ").toLowerCase().includes(q);
}

export function homepageHost(homepage: string | null | undefined): string {
  if (!homepage) return "";
  try {
    return new URL(homepage).host;
  } catch {
    return homepage;
  }
}

// Model catalog dialog of one API kind.
export function defaultModelOf(config: ApiConfig, endpoint: CatalogEndpoint): string | undefined {
  return config.model?.trim() || endpoint.models?.[0]?.id || undefined;
}

export function initialTicked(config: ApiConfig, endpoint: CatalogEndpoint): string[] {
  const normalised = normaliseConfig(config, endpoint);
  const enabled = (normalised.models ?? []).filter((m) => m.enabled).map((m) => m.id);
  const first = defaultModelOf(config, endpoint);
  if (first) return [first, ...enabled.filter((id) => id !== first)];
  if (enabled.length > 0) return enabled;
  const catalogFirst = endpoint.models?.[0]?.id;
  return catalogFirst ? [catalogFirst] : [];
}

export interface ModelCatalogState {
  models: ModelEntry[];
  ticked: string[];
  preferred: string | undefined;
}

function customEntry(id: string): ModelEntry {
  return { id, label: null, enabled: true, context_window: null, capabilities: {}, custom: true };
}

export function applyTicked(state: ModelCatalogState): ModelCatalogState {
  const models = state.models.map((m) => ({ ...m, enabled: state.ticked.includes(m.id) }));
  for (const id of state.ticked) if (!models.some((m) => m.id === id)) models.push(customEntry(id));
  return { ...state, models };
}

export function addCustomModel(state: ModelCatalogState, rawId: string): ModelCatalogState {
  const id = rawId.trim();
  if (!id) return state;
  const exists = state.models.some((m) => m.id === id);
  const models = exists ? state.models.map((m) => (m.id === id ? { ...m, enabled: true } : m)) : [customEntry(id), ...state.models];
  const ticked = state.ticked.includes(id) ? state.ticked : [...state.ticked, id];
  return { models, ticked, preferred: state.preferred || id };
}

export function setDefaultModel(state: ModelCatalogState, id: string): ModelCatalogState {
  const added = addCustomModel(state, id);
  return { ...added, preferred: id };
}

export function deleteCustomModel(state: ModelCatalogState, id: string): ModelCatalogState {
  const models = state.models.filter((m) => !(m.id === id && m.custom));
  const ticked = state.ticked.filter((x) => x !== id);
  const preferred = state.preferred === id ? models.find((m) => ticked.includes(m.id))?.id : state.preferred;
  return { models, ticked, preferred };
}

// Writes the dialog's state back into the kind's config.
export function storeModelState(
  config: ApiConfig,
  state: ModelCatalogState,
  endpoint: CatalogEndpoint,
  required: boolean,
): ApiConfig {
  const applied = applyTicked(state);
  const enabled = applied.models.filter((m) => m.enabled).map((m) => m.id);
  const chosen = state.preferred && enabled.includes(state.preferred) ? state.preferred : (enabled[0] ?? state.preferred);
  const next: ApiConfig = { ...config, models: applied.models };
  if (chosen && (chosen !== endpoint.models?.[0]?.id || required)) next.model = chosen;
  else delete next.model;
  return next;
}

export function modelStatusKey(kind: string, endpoint: CatalogEndpoint, modelId: string): string {
  return `${kind}:${endpointKey(endpoint)}:${modelId}`;
}

export function catalogCapabilityText(model: ModelEntry, endpoint: CatalogEndpoint, t: Translate): string {
  const content = endpoint.capabilities?.content ?? {};
  const own = model.capabilities ?? {};
  const kinds: string[] = [];
  if (content.image_input || own.image_input) kinds.push(t("images"));
  if (content.file_input || own.file_input) kinds.push(t("files"));
  if (content.web_search || own.web_search) kinds.push(t("web search"));
  return kinds.length > 0 ? kinds.join(", ") : t("text");
}

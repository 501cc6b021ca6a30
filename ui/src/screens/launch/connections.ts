// Pure parts of the profile connections dialog: bridge entry edits, header
// rows, model metadata and the manual setup guide.
import {
  apiLongLabel,
  apiShortLabel,
  defaultModels,
  defaultTarget,
  type EditableBridgeEntry,
  type EditableConnection,
  type ModelRoute,
  normaliseModels,
} from "./launchModel";
import type { ModelCapabilities, ModelOption, ProfileConnectionPreference, ProfileSummary, Translate } from "./types";

export const API_KEY_PLACEHOLDER = "anything-non-empty";

export function manualBaseUrl(serverBase: string, profileId: string, agentId: string, clientApi: string, targetApi: string): string {
  const url = `${serverBase}/local-api/${encodeURIComponent(profileId)}/${encodeURIComponent(`${agentId}-${clientApi}`)}/${encodeURIComponent(targetApi)}`;
  return clientApi === "anthropic" || clientApi === "gemini" ? url : `${url}/v1`;
}

function providerPart(text: string, lower: boolean, allowed: RegExp): string {
  const value = lower ? text.trim().toLowerCase() : text.trim();
  return value.replace(allowed, "_").replace(/^_+|_+$/g, "");
}

function providerName(prefix: string, sep: string, parts: string[], lower: boolean, allowed: RegExp): string {
  return prefix + parts.map((part) => providerPart(part, lower, allowed) || "profile").join(sep);
}

export function codexProviderName(profileId: string, targetApi: string): string {
  return providerName("quillbay_", "_", [profileId, targetApi], true, /[^a-z0-9_-]+/g);
}

export function piProviderName(profileId: string, clientApi: string): string {
  return providerName("quillbay-", "-", [profileId, clientApi], false, /[^A-Za-z0-9_-]+/g);
}

export interface SetupGuide {
  title: string;
  description: string;
  file: string;
  steps: string[];
  snippetTitle: string;
  snippet: string;
}

export interface GuideInput {
  agentId: string;
  agentLabel: string;
  profileId: string;
  providerLabel: string;
  clientApi: string;
  targetApi: string;
  model: string;
  baseUrl: string;
  apiKey: string;
}

const OPENCODE_SCHEMA = "https://opencode.ai/config.json";
const COMMON_KEY_STEP = "Use any non-empty API key value when the local API bridge is already running with a saved profile key.";

export function setupGuide(input: GuideInput, t: Translate): SetupGuide {
  const model = input.model || "<model-id>";
  const name = `Quillbay ${input.providerLabel}`;
  const s = JSON.stringify;
  const title = t("{{agent}} manual setting", { agent: input.agentLabel });
  const copyYourself = t("Copy this snippet into the CLI config file yourself. Quillbay does not edit the file automatically.");
  const desktopWrites = t(
    "Quillbay writes this desktop configuration during launch. Copy this only if you are configuring the desktop app by hand.",
  );
  switch (input.agentId) {
    case "codex":
    case "codex-desktop": {
      const provider = codexProviderName(input.profileId, input.targetApi);
      return {
        title,
        description: input.agentId === "codex" ? copyYourself : desktopWrites,
        file: "~/.codex/config.toml",
        steps: [
          t("Open the Codex config file, then add this snippet or update the existing Quillbay top-level model settings."),
          t("The top-level model and provider lines make Codex use this Quillbay bridge by default."),
          t("If Codex keeps using account login instead of this bridge config, run codex logout first."),
        ],
        snippetTitle: t("Codex config snippet"),
        snippet: [
          `model = ${s(model)}`,
          `model_provider = ${s(provider)}`,
          `model_reasoning_effort = ${s("medium")}`,
          "",
          `[model_providers.${provider}]`,
          `name = ${s(name)}`,
          `base_url = ${s(input.baseUrl)}`,
          `wire_api = ${s("responses")}`,
          "requires_openai_auth = false",
        ].join("\n"),
      };
    }
    case "claude-desktop":
      return {
        title,
        description: desktopWrites,
        file: t("Claude Desktop third-party inference profile"),
        steps: [
          t("Open Claude Desktop's third-party inference profile settings."),
          t("Use the local bridge base URL and any non-empty API key value."),
          t("Keep model discovery enabled so Claude Desktop can list the bridge models."),
        ],
        snippetTitle: t("Claude Desktop profile snippet"),
        snippet: JSON.stringify(
          {
            inferenceProvider: "gateway",
            inferenceGatewayBaseUrl: input.baseUrl,
            inferenceGatewayApiKey: input.apiKey,
            inferenceGatewayAuthScheme: "bearer",
            modelDiscoveryEnabled: true,
          },
          null,
          2,
        ),
      };
    case "opencode": {
      const providerId = codexProviderName(input.profileId, input.targetApi);
      const npm =
        input.clientApi === "anthropic" ? "@ai-sdk/anthropic" : input.clientApi === "openai-chat" ? "@ai-sdk/openai-compatible" : "@ai-sdk/openai";
      return {
        title,
        description: copyYourself,
        file: "~/.config/opencode/opencode.json",
        steps: [t("Open the OpenCode config file, then add or merge this provider block."), t(COMMON_KEY_STEP)],
        snippetTitle: t("OpenCode config snippet"),
        snippet: JSON.stringify(
          {
            $schema: OPENCODE_SCHEMA,
            model: `${providerId}/${model}`,
            provider: {
              [providerId]: {
                npm,
                name,
                options: { baseURL: input.baseUrl, apiKey: input.apiKey, setCacheKey: true },
                models: { [model]: { name: model } },
              },
            },
          },
          null,
          2,
        ),
      };
    }
    case "gemini":
      return {
        title,
        description: t("Copy the matching parts into the Gemini CLI settings and env files yourself. Quillbay does not edit them automatically."),
        file: "~/.gemini/settings.json + ~/.gemini/.env",
        steps: [
          t("Open the Gemini CLI settings file and make sure selectedType is gemini-api-key."),
          t("Open the Gemini CLI env file, then add or update these variables."),
          t("If Gemini keeps using OAuth, run /auth in Gemini CLI and choose Gemini API key."),
          t(COMMON_KEY_STEP),
        ],
        snippetTitle: t("Gemini config snippet"),
        snippet: [
          "// ~/.gemini/settings.json",
          JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }, null, 2),
          "",
          "# ~/.gemini/.env",
          `GEMINI_API_KEY=${input.apiKey}`,
          `GOOGLE_API_KEY=${input.apiKey}`,
          "GEMINI_DEFAULT_AUTH_TYPE=gemini-api-key",
          `GOOGLE_GEMINI_BASE_URL=${input.baseUrl}`,
          `GEMINI_MODEL=${model}`,
        ].join("\n"),
      };
    case "pi": {
      const provider = piProviderName(input.profileId, input.clientApi);
      const api =
        input.clientApi === "anthropic" ? "anthropic-messages" : input.clientApi === "openai-responses" ? "openai-responses" : "openai-completions";
      const body = JSON.stringify({ name, baseUrl: input.baseUrl, apiKey: input.apiKey, api, models: [{ id: model, name: model }] }, null, 2)
        .split("\n")
        .map((line, i) => (i === 0 ? line : `  ${line}`))
        .join("\n");
      return {
        title,
        description: t(
          "Copy this extension into a local file and pass it to pi with --extension yourself. Quillbay does not edit Pi global config automatically.",
        ),
        file: t("Pi extension file used with pi --extension <path>"),
        steps: [
          t("Save this snippet as a local Pi extension file."),
          t("Start Pi with --extension pointing at that file, plus the provider and model shown in the snippet."),
          t(COMMON_KEY_STEP),
        ],
        snippetTitle: t("Pi extension snippet"),
        snippet: ["export default function (pi) {", `  pi.registerProvider(${s(provider)}, ${body});`, "}"].join("\n"),
      };
    }
    default:
      return {
        title,
        description: copyYourself,
        file: "~/.claude/settings.json",
        steps: [
          t("Paste this property inside the root JSON object of Claude settings."),
          t("If env already exists, merge these keys into the existing env object instead of creating another env block."),
          t("If Claude keeps using account login instead of this env block, run claude auth logout first."),
        ],
        snippetTitle: t("Config snippet"),
        snippet: `"env": ${JSON.stringify(
          { ANTHROPIC_API_KEY: input.apiKey, ANTHROPIC_AUTH_TOKEN: input.apiKey, ANTHROPIC_BASE_URL: input.baseUrl, ANTHROPIC_MODEL: model },
          null,
          2,
        )}`,
      };
  }
}

export const LOGIN_HINTS: Record<string, string> = {
  claude: "If Claude login overrides this profile, run claude auth logout first.",
  codex: "If Codex login overrides this profile, run codex logout first.",
  gemini: "If Gemini uses OAuth, run /auth and choose Gemini API key first.",
};

// The edit state standing in for the stored preference.
export function asPreference(state: EditableConnection): ProfileConnectionPreference {
  return { selectedApiType: state.selectedApiType, bridge: state.bridge };
}

function entryOf(state: EditableConnection, clientApi: string): EditableBridgeEntry {
  return state.bridge[clientApi] ?? { enabled: false, targetApiType: null, models: [], headers: {} };
}

function withEntry(state: EditableConnection, clientApi: string, entry: EditableBridgeEntry): EditableConnection {
  return { ...state, bridge: { ...state.bridge, [clientApi]: entry } };
}

export function toggleBridge(
  state: EditableConnection,
  profile: ProfileSummary,
  agentId: string,
  clientApi: string,
  enabled: boolean,
): EditableConnection {
  const entry = entryOf(state, clientApi);
  const target = entry.targetApiType ?? defaultTarget(profile, agentId, clientApi);
  const models = entry.models.length > 0 ? entry.models : defaultModels(profile, target, target ? profile.apiTypeModels?.[target] : null);
  const next = withEntry(state, clientApi, { ...entry, enabled, targetApiType: target, models });
  return next.selectedApiType ? next : { ...next, selectedApiType: clientApi };
}

export function changeTarget(state: EditableConnection, profile: ProfileSummary, clientApi: string, target: string): EditableConnection {
  return withEntry(state, clientApi, {
    enabled: true,
    targetApiType: target,
    models: defaultModels(profile, target, profile.apiTypeModels?.[target]),
    headers: {},
  });
}

export interface HeaderRow {
  id: string;
  name: string;
  value: string;
}

export function headersFromRows(rows: HeaderRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const name = row.name.trim();
    if (name) out[name] = row.value;
  }
  return out;
}

export function saveHeaders(state: EditableConnection, clientApi: string, target: string, rows: HeaderRow[]): EditableConnection {
  return withEntry(state, clientApi, { ...entryOf(state, clientApi), enabled: true, targetApiType: target, headers: headersFromRows(rows) });
}

export function saveModels(state: EditableConnection, clientApi: string, target: string, routes: ModelRoute[]): EditableConnection {
  return withEntry(state, clientApi, { ...entryOf(state, clientApi), enabled: true, targetApiType: target, models: normaliseModels(routes) });
}

export function headerButtonText(defaults: Record<string, string> | undefined, appended: Record<string, string>): string {
  const extra = Object.keys(appended).filter((name) => name.trim()).length;
  const total = Object.keys(defaults ?? {}).length + extra;
  return extra > 0 ? `${total} · +${extra}` : String(total);
}

export function contextSize(tokens: number | null | undefined): string | undefined {
  if (typeof tokens !== "number" || !Number.isFinite(tokens)) return undefined;
  if (tokens >= 1_000_000) return `${Math.round(tokens / 1_000_000)}M`;
  if (tokens >= 1000) return `${Math.round(tokens / 1000)}K`;
  return String(tokens);
}

export function inputKinds(caps: ModelCapabilities | Record<string, boolean> | null | undefined, t: Translate): string {
  const kinds = [t("text")];
  if (caps?.image_input) kinds.push(t("images"));
  if (caps?.file_input) kinds.push(t("files"));
  if (caps?.web_search) kinds.push(t("web search"));
  return kinds.join(", ");
}

export function findModelOption(options: ModelOption[], id: string): ModelOption | undefined {
  const wanted = id.trim();
  if (!wanted) return undefined;
  return options.find((option) => option.id === wanted || (option.aliases ?? []).includes(wanted));
}

export function modelMetadata(route: ModelRoute, options: ModelOption[], t: Translate): string {
  const option = findModelOption(options, route.upstreamModel);
  if (!option) return `${t("Custom model metadata")} · ${t("Input: {{inputs}}", { inputs: inputKinds(route.capabilities, t) })}`;
  const size = contextSize(option.context_window);
  const context = size ? t("{{count}} context", { count: size }) : t("Context unknown");
  return `${context} · ${t("Input: {{inputs}}", { inputs: inputKinds(option.capabilities, t) })}`;
}

// Model suggestions of a target, with the default upstream model first when no option names it.
export function targetModelOptions(profile: ProfileSummary, target: string): ModelOption[] {
  const options = profile.apiTypeModelOptions?.[target] ?? [];
  const fallback = (profile.apiTypeModels?.[target] ?? "").trim();
  if (fallback && !findModelOption(options, fallback)) return [{ id: fallback }, ...options];
  return options;
}

export function routeLine(
  clientApi: string,
  providerLabel: string,
  target: string,
  models: ModelRoute[],
  t: Translate,
): string {
  const upstream = models.length === 1 ? (models[0]?.upstreamModel ?? "") : t("{{count}} models", { count: models.length });
  const fake = models[0]?.fakeModelId;
  const head = `${apiLongLabel(clientApi)} -> ${t("API bridge")} -> ${providerLabel} ${apiShortLabel(target)} · ${upstream}`;
  return fake ? `${head} ${t("as")} ${fake}` : head;
}

export function selectedRouteText(
  native: boolean,
  bridgeEnabled: boolean,
  clientApi: string,
  providerLabel: string,
  target: string | null,
  t: Translate,
): string {
  if (native && !bridgeEnabled) return `${providerLabel} · ${apiLongLabel(clientApi)}`;
  if (bridgeEnabled && target) return `${apiLongLabel(clientApi)} -> ${providerLabel} ${apiShortLabel(target)}`;
  if (native) return `${providerLabel} · ${apiLongLabel(clientApi)}`;
  return t("Unsupported");
}

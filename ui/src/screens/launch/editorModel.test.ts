import { describe, expect, it } from "vitest";
import {
  type CatalogProvider,
  CUSTOM_PROVIDER,
  type EditorForm,
  addCustomModel,
  buildDraft,
  changeEndpoint,
  changeGroup,
  connectionTestText,
  deleteCustomModel,
  emptyForm,
  formFromProfile,
  initialTicked,
  pickProvider,
  providerMatches,
  setConfig,
  setDefaultModel,
  setReplay,
  setThinking,
  storeModelState,
  testDraft,
  toggleKind,
  validate,
} from "./editorModel";
import { translate } from "../../lib/i18n";
import type { Translate } from "./types";

const t: Translate = (key, values) => key.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values?.[name] ?? ""));

const keyMode = { mode: "api_key", label: "API key", fields: [{ name: "api_key", label: "API key", secret: true, required: true }] };
const cliMode = { mode: "oauth_via_cli", label: "CLI login", fields: [{ name: "account", label: "Account", required: false }] };

const deepseek: CatalogProvider = {
  id: "deepseek",
  label: "DeepSeek",
  homepage: "https://platform.deepseek.example/docs",
  endpoints: [
    {
      api_type: "openai-chat",
      default_base_url: "https://api.deepseek.example/v1",
      models: [{ id: "deepseek-chat", aliases: ["ds"] }, { id: "deepseek-reasoner" }],
      auth_modes: [keyMode],
    },
    { api_type: "anthropic", default_base_url: "https://api.deepseek.example/anthropic", models: [{ id: "deepseek-chat" }], auth_modes: [keyMode] },
  ],
};

const twoChat: CatalogProvider = {
  id: "two",
  label: "Two",
  endpoints: [
    { api_type: "openai-chat", id: "main", default_base_url: "https://main.example/v1", models: [{ id: "main-model" }], auth_modes: [keyMode] },
    { api_type: "openai-chat", id: "beta", default_base_url: "https://beta.example/v1", models: [{ id: "beta-model" }], auth_modes: [keyMode] },
  ],
};

const gemini: CatalogProvider = {
  id: "gemini",
  label: "Gemini",
  endpoints: [
    { id: "google-accounts", label: "Google account", api_type: "gemini", default_base_url: "https://g.example", models: [{ id: "g1" }], auth_modes: [cliMode, keyMode] },
    { id: "api-key", label: "API key", api_type: "gemini", default_base_url: "https://k.example", models: [{ id: "g2" }], auth_modes: [keyMode] },
    { id: "api-key", label: "API key", api_type: "openai-chat", default_base_url: "https://k.example/v1", models: [{ id: "g2" }], auth_modes: [keyMode] },
  ],
};

describe("picking a provider", () => {
  it("sets up a catalog provider with its primary endpoints and deepseek settings", () => {
    const form = pickProvider(emptyForm(), deepseek);
    expect(form.label).toBe("DeepSeek");
    expect(form.selectedKinds).toEqual(["openai-chat", "anthropic"]);
    expect(form.configs["openai-chat"]).toMatchObject({
      enabled: true,
      endpoint_id: "openai-chat",
      base_url: "https://api.deepseek.example/v1",
      model: "deepseek-chat",
      append_v1_path: true,
    });
    expect(form.configs["openai-chat"]?.models?.map((m) => m.id)).toEqual(["deepseek-chat", "deepseek-reasoner"]);
    expect(form.deepseek).toEqual({ thinking: true, replay_reasoning_content: true });
  });

  it("keeps the label after changing provider and drops credentials the new provider does not ask for", () => {
    let form = pickProvider(emptyForm(), gemini);
    form = { ...form, credentials: { account: "me@example", api_key: "" } };
    form = pickProvider(form, deepseek);
    expect(form.label).toBe("Gemini");
    expect(form.deepseek).toEqual({ thinking: true, replay_reasoning_content: true });
    expect(buildDraft({ ...form, credentials: { ...form.credentials, api_key: "sk" } }).credentials).toEqual({ api_key: "sk" });
  });

  it("groups a provider with named endpoint families and follows the chosen group", () => {
    let form = pickProvider(emptyForm(), gemini);
    expect(form.groupId).toBe("google-accounts");
    expect(form.selectedKinds).toEqual(["gemini"]);
    expect(form.authMode).toBe("api_key");
    form = changeGroup(form, "api-key");
    expect(form.selectedKinds).toEqual(["gemini", "openai-chat"]);
    expect(form.configs.gemini).toMatchObject({ endpoint_id: "api-key", base_url: "https://k.example", model: "g2" });
  });

  it("custom provider starts with nothing selected", () => {
    const form = pickProvider(emptyForm(), CUSTOM_PROVIDER);
    expect(form).toMatchObject({ selectedKinds: [], configs: {}, authMode: "api_key", label: "Custom endpoint" });
  });
});

describe("editing a stored profile", () => {
  it("falls back to the custom provider with a warning and keeps URL and key", () => {
    const { form, warning } = formFromProfile(
      {
        id: "p1",
        label: "Old",
        provider: "gone",
        credentials: { api_key: "sk-old" },
        api_configs: { "openai-chat": { enabled: true, endpoint_id: "openai-chat", base_url: "https://old.example/v1", model: "m" } },
      },
      [deepseek],
      t,
    );
    expect(form.provider?.id).toBe("custom");
    expect(warning).toBe(
      "⚠ The provider gone is no longer in the catalog. Form fell back to a custom endpoint — re-pick a provider via Back, or edit the URL/key and save.",
    );
    expect(validate(form, { requireLabel: true, testing: false }, t)).toBeNull();
    const draft = buildDraft(form);
    expect(draft.credentials).toEqual({ api_key: "sk-old" });
    expect(draft.api_configs["openai-chat"]).toMatchObject({ base_url: "https://old.example/v1", model: "m", enabled: true });
  });

  it("keeps the kinds of a provider whose kinds are not editable", () => {
    const { form } = formFromProfile(
      { id: "p", label: "D", provider: "deepseek", api_configs: { anthropic: { enabled: true } } },
      [deepseek],
      t,
    );
    expect(form.selectedKinds).toEqual(["openai-chat", "anthropic"]);
    expect(toggleKind(form, "anthropic", false)).toBe(form);
    expect(Object.keys(buildDraft(form).api_configs).sort()).toEqual(["anthropic", "openai-chat"]);
  });
});

describe("endpoint and kind changes", () => {
  it("switching the endpoint type resets base URL and model", () => {
    let form = pickProvider(emptyForm(), twoChat);
    form = setConfig(form, "openai-chat", { base_url: "https://mine.example/v1" });
    form = changeEndpoint(form, "openai-chat", "beta");
    expect(form.configs["openai-chat"]).toMatchObject({ endpoint_id: "beta", base_url: "https://beta.example/v1", model: "beta-model" });
    expect(form.configs["openai-chat"]?.models?.map((m) => m.id)).toEqual(["beta-model"]);
  });

  it("ticking kinds of an editable provider enables exactly the ticked ones", () => {
    let form = pickProvider(emptyForm(), CUSTOM_PROVIDER);
    form = toggleKind(form, "openai-chat", true);
    form = toggleKind(form, "anthropic", true);
    form = toggleKind(form, "openai-chat", false);
    expect(form.selectedKinds).toEqual(["anthropic"]);
    expect(form.configs["openai-chat"]?.enabled).toBe(false);
    expect(form.configs.anthropic?.enabled).toBe(true);
  });
});

describe("validation", () => {
  const custom = (patch: Partial<EditorForm> = {}): EditorForm => ({
    ...toggleKind(pickProvider(emptyForm(), CUSTOM_PROVIDER), "openai-chat", true),
    credentials: { api_key: "sk" },
    ...patch,
  });
  const withUrlAndModel = (form: EditorForm) => setConfig(form, "openai-chat", { base_url: "https://x/v1", model: "m" });
  it.each([
    ["no provider", emptyForm(), false, "Pick a provider"],
    ["blank label", { ...custom(), label: "  " }, false, "Label is required"],
    ["no kinds", pickProvider(emptyForm(), CUSTOM_PROVIDER), false, "Pick at least one API type"],
    ["missing key", custom({ credentials: { api_key: " " } }), false, "API key is required"],
    ["missing model", custom(), false, "Model is required for openai-chat"],
    ["missing base URL", setConfig(custom(), "openai-chat", { model: "m" }), false, "Base URL is required for openai-chat"],
    ["complete", withUrlAndModel(custom()), false, null],
    ["test with an OAuth mode", { ...withUrlAndModel(custom()), authMode: "oauth_via_cli" }, true, "Connection test currently supports API key profiles."],
  ])("%s", (_name, form, testing, message) => {
    expect(validate(form as EditorForm, { requireLabel: !testing, testing }, t)).toBe(message);
  });

  it("lets a test run without a label and sends only the tested kind and model", () => {
    const form = { ...withUrlAndModel(custom()), label: "" };
    expect(validate(form, { requireLabel: false, testing: true }, t)).toBeNull();
    const draft = testDraft(toggleKind(form, "anthropic", true), "openai-chat", "other-model");
    expect(Object.keys(draft.api_configs)).toEqual(["openai-chat"]);
    expect(draft.api_configs["openai-chat"]).toMatchObject({ enabled: true, model: "other-model" });
    expect(draft.label).toBe("Custom endpoint");
  });
});

describe("model catalog", () => {
  const endpoint = deepseek.endpoints[0]!;
  const start = () => {
    const config = pickProvider(emptyForm(), deepseek).configs["openai-chat"]!;
    return { config, state: { models: config.models ?? [], ticked: initialTicked(config, endpoint), preferred: "deepseek-chat" } };
  };

  it("does not store the endpoint's first catalog model as the default model", () => {
    const { config, state } = start();
    expect(storeModelState(config, state, endpoint, false).model).toBeUndefined();
    expect(storeModelState(config, state, endpoint, true).model).toBe("deepseek-chat");
    expect(storeModelState(config, setDefaultModel(state, "deepseek-reasoner"), endpoint, false).model).toBe("deepseek-reasoner");
  });

  it("adds custom models first, enables existing ones and deletes only custom ones", () => {
    const { config, state } = start();
    let next = addCustomModel({ ...state, ticked: ["deepseek-chat"] }, " mine ");
    expect(next.models.map((m) => [m.id, m.custom])).toEqual([
      ["mine", true],
      ["deepseek-chat", false],
      ["deepseek-reasoner", false],
    ]);
    next = setDefaultModel(next, "mine");
    next = deleteCustomModel(next, "mine");
    expect(next.preferred).toBe("deepseek-chat");
    expect(deleteCustomModel(next, "deepseek-reasoner").models).toHaveLength(2);
    const stored = storeModelState(config, next, endpoint, false);
    expect(stored.models?.map((m) => [m.id, m.enabled])).toEqual([
      ["deepseek-chat", true],
      ["deepseek-reasoner", false],
    ]);
    expect(addCustomModel(next, "  ")).toBe(next);
  });
});

describe("provider settings and search", () => {
  it.each([
    [{ thinking: true, replay_reasoning_content: true }, false, { thinking: false, replay_reasoning_content: false }],
    [{}, true, { thinking: true, replay_reasoning_content: true }],
    [{ thinking: false, replay_reasoning_content: false }, true, { thinking: true, replay_reasoning_content: false }],
  ])("thinking from %j to %s", (before, on, after) => {
    expect(setThinking(before, on)).toEqual(after);
  });

  it("changes replay only while thinking is on and sends only true flags", () => {
    expect(setReplay({ thinking: false }, true)).toEqual({ thinking: false });
    const form = { ...pickProvider(emptyForm(), deepseek), deepseek: { thinking: true, replay_reasoning_content: false } };
    expect(buildDraft(form).provider_settings).toEqual({ deepseek: { thinking: true } });
    expect(buildDraft({ ...form, deepseek: {} }).provider_settings).toEqual({});
  });

  it.each([
    ["", true],
    ["DEEP", true],
    ["platform.deepseek", true],
    ["anthropic", true],
    ["OpenAI-compatible", true],
    ["gemini", false],
  ])("query %j matches deepseek: %s", (query, matches) => {
    expect(providerMatches(deepseek, query)).toBe(matches);
  });
});

describe("connection test texts", () => {
  const zh: Translate = (key, vars) => translate("zh-CN", key, vars);
  const en: Translate = (key, vars) => translate("en", key, vars);
  it.each([
    [
      "anthropic: HTTP 401 Unauthorized at http://127.0.0.1:9/v1/messages: {\"error\":\"bad key\"}",
      "anthropic：http://127.0.0.1:9/v1/messages 返回 HTTP 401 Unauthorized：{\"error\":\"bad key\"}",
    ],
    ["openai-chat: API key is required.", "openai-chat：需要 API 密钥。"],
    ["gemini: Provider returned an empty response from http://h/v1beta/models/m:generateContent.", "gemini：服务商从 http://h/v1beta/models/m:generateContent 返回了空响应。"],
    ["openai-responses: provider 'x' has no endpoint for api kind 'openai-responses' endpoint_id 'e'", "openai-responses：服务商“x”没有 openai-responses 类型、ID 为“e”的端点"],
    ["Pick at least one API type.", "至少选择一种 API 类型。"],
    ["unknown provider 'nope'", "未知的服务商“nope”"],
    // What came from elsewhere stays as it came.
    ["anthropic: Couldn't connect to server", "anthropic：Couldn't connect to server"],
    ["something else", "something else"],
  ])("%s", (message, chinese) => {
    expect(connectionTestText(message, zh)).toBe(chinese);
    expect(connectionTestText(message, en)).toBe(message);
  });
});

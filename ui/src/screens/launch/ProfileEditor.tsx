// The dialog that creates a model profile from the provider catalog or edits a stored one.
import { useEffect, useRef, useState } from "preact/hooks";
import { openExternalUrl } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { Checkbox } from "../../components/checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/dialog";
import { Input } from "../../components/input";
import { StatusMessage } from "../../components/page";
import { Switch } from "../../components/switch";
import { apiTypeLabel, apiTypeTag } from "../../components/types";
import { contextSize } from "./connections";
import {
  CUSTOM_PROVIDER,
  type CatalogEndpoint,
  type CatalogProvider,
  type EditorForm,
  type ModelCatalogState,
  type ProfileDraft,
  type StoredProfileDef,
  addCustomModel,
  catalogCapabilityText,
  changeEndpoint,
  changeGroup,
  commonAuthModes,
  connectionTestText,
  credentialFields,
  defaultModelOf,
  deleteCustomModel,
  emptyForm,
  endpointForKind,
  endpointGroups,
  endpointKey,
  endpointLabel,
  endpointsOfKind,
  formFromProfile,
  homepageHost,
  initialTicked,
  isGroupedProvider,
  kindsEditable,
  modelRequired,
  modelStatusKey,
  normaliseConfig,
  pickProvider,
  primaryEndpoints,
  providerMatches,
  setConfig,
  setDefaultModel,
  setReplay,
  setThinking,
  shownEndpoints,
  storeModelState,
  testDraft,
  toggleKind,
  validate,
  validationStillHolds,
  buildDraft,
} from "./editorModel";

export type EditorResult = { kind: "create"; draft: ProfileDraft } | { kind: "update"; id: string; draft: ProfileDraft };

interface TestResult {
  state: "testing" | "passed" | "failed";
  message?: string;
  url?: string;
}

// Runs one connection test; a validation failure fails it at once.
export async function runConnectionTest(
  form: EditorForm,
  kind: string,
  modelId: string,
  t: (key: string, vars?: Record<string, unknown>) => string,
  call: (draft: ProfileDraft) => Promise<unknown> = (draft) => invoke("profiles_test_connection", { draft }),
): Promise<TestResult> {
  const invalid = validate(form, { requireLabel: false, testing: true }, t);
  if (invalid) return { state: "failed", message: invalid };
  try {
    const answer = (await call(testDraft(form, kind, modelId))) as { testedEndpoints?: { url?: string }[] } | null;
    return { state: "passed", message: t("Test passed"), url: answer?.testedEndpoints?.[0]?.url };
  } catch (error) {
    return { state: "failed", message: errorText(error) };
  }
}

function GoogleAccountBox() {
  const t = useT();
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<{ signedIn?: boolean }>("profiles_google_oauth_status")
      .then((status) => live && setSignedIn(Boolean(status?.signedIn)))
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, []);
  const login = async () => {
    setBusy(true);
    setError(null);
    try {
      const status = await invoke<{ signedIn?: boolean }>("profiles_google_oauth_login");
      setSignedIn(Boolean(status?.signedIn));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div data-slot="google-account" class="flex flex-col gap-1 rounded border p-2 text-xs">
      <div class="flex items-center justify-between">
        <span>{signedIn ? t("Signed in with Google") : t("Google account not connected")}</span>
        <Button variant="outline" size="xs" disabled={busy} onClick={() => void login()}>
          {signedIn ? t("Reconnect") : t("Sign in")}
        </Button>
      </div>
      {error && <StatusMessage>{error}</StatusMessage>}
    </div>
  );
}

function ModelCatalogDialog({
  open,
  provider,
  kind,
  endpoint,
  form,
  saving,
  onChange,
  onClose,
}: {
  open: boolean;
  provider: CatalogProvider;
  kind: string;
  endpoint: CatalogEndpoint;
  form: EditorForm;
  saving: boolean;
  onChange: (form: EditorForm) => void;
  onClose: () => void;
}) {
  const t = useT();
  const config = normaliseConfig(form.configs[kind], endpoint);
  const required = modelRequired(provider, endpoint);
  const [state, setState] = useState<ModelCatalogState>(() => ({
    models: config.models ?? [],
    ticked: initialTicked(form.configs[kind] ?? {}, endpoint),
    preferred: defaultModelOf(config, endpoint),
  }));
  const [custom, setCustom] = useState("");
  const [tests, setTests] = useState<Record<string, TestResult>>({});
  const [testing, setTesting] = useState(false);
  const apply = (next: ModelCatalogState) => {
    setState(next);
    onChange(setConfig(form, kind, storeModelState(form.configs[kind] ?? config, next, endpoint, required)));
  };
  const allTicked = state.models.length > 0 && state.models.every((m) => state.ticked.includes(m.id));
  const baseUrl = form.configs[kind]?.base_url || config.base_url || endpoint.default_base_url;
  const tested = [...state.models].reverse().find((m) => tests[modelStatusKey(kind, endpoint, m.id)]?.url);
  const testSelected = async () => {
    setTesting(true);
    for (const id of state.ticked) {
      const key = modelStatusKey(kind, endpoint, id);
      setTests((all) => ({ ...all, [key]: { state: "testing" } }));
      const result = await runConnectionTest(form, kind, id, t);
      setTests((all) => ({ ...all, [key]: result }));
    }
    setTesting(false);
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="model-catalog" class="sm:max-w-3xl">
        <DialogHeader>
          <DialogTitle>
            {t(provider.label)} {apiTypeTag(kind)} · {apiTypeLabel(kind)}
          </DialogTitle>
          <DialogDescription>{t("Provider model catalog and connection tests.")}</DialogDescription>
        </DialogHeader>
        <div class="text-xs">
          <span class="font-mono">{baseUrl || t("Endpoint URL required")}</span>
          {tested && (
            <span class="ml-2 text-muted-foreground">
              {t("Tested")}: {tests[modelStatusKey(kind, endpoint, tested.id)]?.url}
            </span>
          )}
        </div>
        <div class="flex gap-2">
          <Input
            value={custom}
            placeholder={t("custom model")}
            onInput={(e: Event) => setCustom((e.target as HTMLInputElement).value)}
            onKeyDown={(e: KeyboardEvent) => {
              if (e.key === "Enter") {
                apply(addCustomModel(state, custom));
                setCustom("");
              }
            }}
          />
          <Button
            variant="outline"
            onClick={() => {
              apply(addCustomModel(state, custom));
              setCustom("");
            }}
          >
            {t("Add")}
          </Button>
        </div>
        <div class="max-h-[50vh] overflow-y-auto">
          {state.models.length === 0 ? (
            <div class="p-2 text-xs text-muted-foreground">{t("No models")}</div>
          ) : (
            <table class="w-full text-xs">
              <thead>
                <tr class="text-left text-muted-foreground">
                  <th>{t("Default")}</th>
                  <th>
                    <Checkbox
                      aria-label={t("Enable all models")}
                      checked={allTicked}
                      onCheckedChange={(on) => apply({ ...state, ticked: on ? state.models.map((m) => m.id) : [] })}
                    />
                  </th>
                  <th>{t("Model")}</th>
                  <th>{t("Context")}</th>
                  <th>{t("Capabilities")}</th>
                  <th>{t("Test")}</th>
                </tr>
              </thead>
              <tbody>
                {state.models.map((model) => {
                  const result = tests[modelStatusKey(kind, endpoint, model.id)];
                  const ticked = state.ticked.includes(model.id);
                  return (
                    <tr key={model.id} data-slot="catalog-model">
                      <td>
                        <button
                          type="button"
                          aria-label={t("Set default model")}
                          class={cn("px-1", state.preferred === model.id ? "text-amber-500" : "text-muted-foreground")}
                          onClick={() => apply(setDefaultModel(state, model.id))}
                        >
                          {state.preferred === model.id ? "★" : "☆"}
                        </button>
                      </td>
                      <td>
                        <Checkbox
                          aria-label={t("Enable model")}
                          checked={ticked}
                          onCheckedChange={(on) =>
                            apply({ ...state, ticked: on ? [...state.ticked, model.id] : state.ticked.filter((id) => id !== model.id) })
                          }
                        />
                      </td>
                      <td title={model.id}>
                        {model.label || model.id}
                        {model.custom && (
                          <Button variant="link" size="xs" onClick={() => apply(deleteCustomModel(state, model.id))}>
                            {t("Delete")}
                          </Button>
                        )}
                      </td>
                      <td>{contextSize(model.context_window) ?? "?"}</td>
                      <td>
                        {model.custom ? (
                          <span class="flex gap-1">
                            {(
                              [
                                ["image_input", "Img"],
                                ["file_input", "File"],
                                ["web_search", "Web"],
                              ] as const
                            ).map(([key, label]) => (
                              <button
                                key={key}
                                type="button"
                                aria-pressed={model.capabilities?.[key] === true}
                                class={cn("rounded border px-1 text-[10px]", model.capabilities?.[key] && "border-primary text-primary")}
                                onClick={() =>
                                  apply({
                                    ...state,
                                    models: state.models.map((m) =>
                                      m.id === model.id ? { ...m, capabilities: { ...(m.capabilities ?? {}), [key]: !m.capabilities?.[key] } } : m,
                                    ),
                                  })
                                }
                              >
                                {t(label)}
                              </button>
                            ))}
                          </span>
                        ) : (
                          catalogCapabilityText(model, endpoint, t)
                        )}
                      </td>
                      <td data-slot="model-test" title={result?.state === "failed" && result.message ? connectionTestText(result.message, t) : undefined}>
                        {!result ? "-" : result.state === "testing" ? t("Testing…") : result.state === "passed" ? result.message : t("Failed")}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
        <DialogFooter>
          <span class="mr-auto text-xs text-muted-foreground">{t("{{count}} enabled", { count: state.ticked.length })}</span>
          <Button variant="outline" onClick={onClose}>
            {t("Close")}
          </Button>
          <Button disabled={saving || testing || state.ticked.length === 0} onClick={() => void testSelected()}>
            {testing ? t("Testing…") : t("Test selected")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function baseUrlPlaceholder(provider: CatalogProvider, endpoint: CatalogEndpoint): string {
  if (endpoint.default_base_url) return endpoint.default_base_url;
  if (provider.id === "azure") return "https://YOUR-RESOURCE.openai.azure.com/openai/v1";
  if (provider.id === "gemini") return "https://aiplatform.googleapis.com/v1/projects/PROJECT/locations/LOCATION/endpoints/openapi";
  return "https://api.example.com/v1";
}

export function ProfileEditor({
  open,
  catalog,
  profile,
  onClose,
  onSave,
}: {
  open: boolean;
  catalog: CatalogProvider[];
  profile: StoredProfileDef | null;
  onClose: () => void;
  onSave: (result: EditorResult) => Promise<void>;
}) {
  const t = useT();
  const [step, setStep] = useState<"pick-provider" | "fill-form">(profile ? "fill-form" : "pick-provider");
  const [form, setForm] = useState<EditorForm>(emptyForm());
  const [warning, setWarning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Whether the error line holds a validation message (rather than the store's answer).
  const [invalidShown, setInvalidShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [query, setQuery] = useState("");
  const [reveal, setReveal] = useState<Record<string, boolean>>({});
  const [modelsKind, setModelsKind] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    setError(null);
    setInvalidShown(false);
    setSaving(false);
    setQuery("");
    setModelsKind(null);
    if (profile) {
      const opened = formFromProfile(profile, catalog, t);
      setForm(opened.form);
      setWarning(opened.warning);
      setStep("fill-form");
    } else {
      setForm(emptyForm());
      setWarning(null);
      setStep("pick-provider");
    }
  }, [open, profile?.id]);
  useEffect(() => {
    if (open && step === "pick-provider") searchRef.current?.focus();
  }, [open, step]);

  // A validation message goes as soon as the input it was about has been mended.
  useEffect(() => {
    if (invalidShown && error !== null && !validationStillHolds(error, form, t)) {
      setError(null);
      setInvalidShown(false);
    }
  }, [form]);

  const provider = form.provider;
  const matching = catalog.filter((p) => providerMatches(p, query));
  const save = async () => {
    const invalid = validate(form, { requireLabel: true, testing: false }, t);
    setInvalidShown(invalid !== null);
    if (invalid) {
      setError(invalid);
      return;
    }
    setError(null);
    setSaving(true);
    try {
      const draft = buildDraft(form);
      await onSave(profile ? { kind: "update", id: profile.id, draft: { ...draft, connections: profile.connections } } : { kind: "create", draft });
      onClose();
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  const title = profile
    ? t("Edit profile · {{label}}", { label: profile.label })
    : step === "pick-provider"
      ? t("Pick a provider")
      : t("New profile · {{provider}}", { provider: t(provider?.label ?? "") });

  const renderPicker = () => {
    if (catalog.length === 0) {
      return <StatusMessage>{t("No providers found. The catalog ships with the desktop binary; if you see this, the install is broken.")}</StatusMessage>;
    }
    return (
      <div class="flex max-h-[60vh] flex-col gap-3 overflow-y-auto">
        <Input
          ref={searchRef}
          value={query}
          placeholder={t("Search providers")}
          aria-label={t("Search providers")}
          onInput={(e: Event) => setQuery((e.target as HTMLInputElement).value)}
        />
        <div class="flex items-center gap-2 text-xs font-semibold">
          {t("Preset providers")}
          <span class="text-muted-foreground">{matching.length}</span>
        </div>
        {matching.length === 0 && <div class="text-xs text-muted-foreground">{t("No matching providers")}</div>}
        <div class="grid grid-cols-2 gap-2 sm:grid-cols-3">
          {matching.map((p) => (
            <button
              key={p.id}
              type="button"
              data-slot="provider-card"
              data-provider={p.id}
              class="flex flex-col gap-1 rounded-lg border p-2 text-left hover:border-primary/50"
              onClick={() => {
                setForm(pickProvider(form, p));
                setStep("fill-form");
              }}
            >
              <span class="flex items-center gap-2 text-xs font-semibold">
                <BrandIcon kind="provider" id={p.id} label={p.label} fallback={p.icon ?? undefined} class="size-5" />
                {t(p.label)}
              </span>
              <span class="flex flex-wrap gap-1">
                {primaryEndpoints(p).map((e) => (
                  <span key={e.api_type} class="rounded bg-secondary px-1 text-[10px]">
                    {apiTypeTag(e.api_type)}
                  </span>
                ))}
              </span>
              <span class="text-[11px] text-muted-foreground">{homepageHost(p.homepage)}</span>
            </button>
          ))}
        </div>
        <div class="text-xs font-semibold">{t("Custom")}</div>
        <button
          type="button"
          data-slot="provider-card"
          data-provider="custom"
          class="flex flex-col gap-1 rounded-lg border border-dashed p-2 text-left hover:border-primary/50"
          onClick={() => {
            setForm(pickProvider(form, CUSTOM_PROVIDER));
            setStep("fill-form");
          }}
        >
          <span class="text-xs font-semibold">
            {CUSTOM_PROVIDER.icon} {t(CUSTOM_PROVIDER.label)}
          </span>
          <span class="text-[11px] text-muted-foreground">{t("Bring your own URL + key")}</span>
        </button>
      </div>
    );
  };

  const renderForm = () => {
    if (!provider) return null;
    const grouped = isGroupedProvider(provider);
    const editable = kindsEditable(provider);
    const shown = shownEndpoints(provider, form.groupId);
    const modes = commonAuthModes(provider, form.selectedKinds, form.configs);
    const fields = credentialFields(provider, form.selectedKinds, form.configs, form.authMode);
    const googleBox =
      provider.id === "gemini" &&
      (form.authMode === "google_oauth" || form.authMode === "oauth_via_cli") &&
      form.selectedKinds.some((kind) => endpointForKind(provider, kind, form.configs) && endpointKey(endpointForKind(provider, kind, form.configs)!) === "google-accounts");
    return (
      <div class="flex max-h-[60vh] flex-col gap-4 overflow-y-auto pr-1">
        {warning && <StatusMessage variant="warning">{warning}</StatusMessage>}
        <section class="flex flex-col gap-2">
          <h3 class="text-xs font-semibold">{t("Profile")}</h3>
          <label class="flex flex-col gap-1 text-xs">
            {t("Label")}
            <Input
              value={form.label}
              placeholder={`${t(provider.label)} (work)`}
              onInput={(e: Event) => setForm({ ...form, label: (e.target as HTMLInputElement).value })}
            />
          </label>
          {grouped && (
            <label class="flex flex-col gap-1 text-xs">
              {t("Endpoint")}
              <select
                class="h-8 rounded-md border border-input bg-transparent px-2 text-xs"
                value={form.groupId ?? ""}
                onChange={(e) => setForm(changeGroup(form, (e.target as HTMLSelectElement).value))}
              >
                {endpointGroups(provider).map((group) => (
                  <option key={group.id} value={group.id}>
                    {t(group.label)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div class="flex flex-col gap-1 text-xs">
            {t("API kinds")}
            {shown.map((endpoint) => {
              const kind = endpoint.api_type;
              const selected = form.selectedKinds.includes(kind);
              return (
                <div key={`${endpointKey(endpoint)}:${kind}`} data-slot="api-kind" class="flex items-center gap-2">
                  {editable ? (
                    // The kind's tag is the tick box's label: a click on either ticks it.
                    <label data-slot="api-kind-label" class="flex cursor-pointer items-center gap-2">
                      <Checkbox aria-label={apiTypeTag(kind)} checked={selected} onCheckedChange={(on) => setForm(toggleKind(form, kind, on))} />
                      <span class="rounded bg-secondary px-1 font-mono text-[10px]">{apiTypeTag(kind)}</span>
                    </label>
                  ) : (
                    <span class="rounded bg-secondary px-1 font-mono text-[10px]">{apiTypeTag(kind)}</span>
                  )}
                  {selected && (
                    <Button variant="outline" size="xs" onClick={() => setModelsKind(kind)}>
                      {t("Models")}
                    </Button>
                  )}
                </div>
              );
            })}
          </div>
          {form.selectedKinds.length > 0 && modes.length > 1 && (
            <label class="flex flex-col gap-1 text-xs">
              {t("Auth method")}
              <select
                class="h-8 rounded-md border border-input bg-transparent px-2 text-xs"
                value={form.authMode}
                onChange={(e) => setForm({ ...form, authMode: (e.target as HTMLSelectElement).value })}
              >
                {modes.map((mode) => (
                  <option key={mode.mode} value={mode.mode}>
                    {mode.label ? t(mode.label) : mode.mode}
                  </option>
                ))}
              </select>
            </label>
          )}
          {googleBox && <GoogleAccountBox />}
          {fields.map((field) => (
            <label key={field.name} class="flex flex-col gap-1 text-xs">
              <span>
                {t(field.label)}
                {field.required && " *"}
              </span>
              <div class="flex gap-2">
                <Input
                  type={field.secret && !reveal[field.name] ? "password" : "text"}
                  value={form.credentials[field.name] ?? ""}
                  placeholder={field.placeholder ?? undefined}
                  autocomplete="off"
                  onInput={(e: Event) => setForm({ ...form, credentials: { ...form.credentials, [field.name]: (e.target as HTMLInputElement).value } })}
                />
                {field.secret && (
                  <Button variant="outline" size="sm" onClick={() => setReveal({ ...reveal, [field.name]: !reveal[field.name] })}>
                    {reveal[field.name] ? t("Hide") : t("Reveal")}
                  </Button>
                )}
              </div>
            </label>
          ))}
        </section>
        {form.selectedKinds.length > 0 && (
          <section class="flex flex-col gap-2">
            <h3 class="text-xs font-semibold">{t("Endpoint settings")}</h3>
            {form.selectedKinds.map((kind) => {
              const endpoint = endpointForKind(provider, kind, form.configs);
              if (!endpoint) return null;
              const choices = endpointsOfKind(provider, kind);
              const config = form.configs[kind] ?? {};
              const showUrl = provider.id === "custom" || !endpoint.default_base_url || (config.base_url ?? "") !== (endpoint.default_base_url ?? "");
              return (
                <div key={kind} data-slot="endpoint-settings" class="flex flex-col gap-1.5 rounded border p-2 text-xs">
                  <div class="flex items-center gap-2">
                    <span class="rounded bg-secondary px-1 font-mono text-[10px]">{apiTypeTag(kind)}</span>
                    <span>{t(apiTypeLabel(kind))}</span>
                  </div>
                  {choices.length > 1 && !grouped && (
                    <label class="flex flex-col gap-1">
                      {t("Endpoint type")}
                      <select
                        class="h-8 rounded-md border border-input bg-transparent px-2 text-xs"
                        value={endpointKey(endpoint)}
                        onChange={(e) => setForm(changeEndpoint(form, kind, (e.target as HTMLSelectElement).value))}
                      >
                        {choices.map((choice) => (
                          <option key={endpointKey(choice)} value={endpointKey(choice)}>
                            {t(endpointLabel(choice))}
                          </option>
                        ))}
                      </select>
                    </label>
                  )}
                  {showUrl && (
                    <label class="flex flex-col gap-1">
                      <span>
                        {provider.id === "azure" || provider.id === "gemini" ? t("Endpoint") : t("Base URL")}
                        {!endpoint.default_base_url && " *"}
                      </span>
                      <Input
                        value={config.base_url ?? ""}
                        placeholder={baseUrlPlaceholder(provider, endpoint)}
                        onInput={(e: Event) => setForm(setConfig(form, kind, { base_url: (e.target as HTMLInputElement).value }))}
                      />
                      <span class="text-[11px] text-muted-foreground">
                        {t(
                          "Enter it as your provider documents it, usually ending in /v1. Some clients append /v1 themselves — if requests fail on a doubled /v1 path, drop the trailing /v1 here.",
                        )}
                      </span>
                    </label>
                  )}
                </div>
              );
            })}
            <label class="flex items-center gap-2 text-xs">
              <Checkbox checked={form.useProxy} onCheckedChange={(on) => setForm({ ...form, useProxy: on })} />
              {t("Use HTTP proxy")}
            </label>
          </section>
        )}
        {provider.id === "deepseek" && form.selectedKinds.includes("openai-chat") && (
          <section class="flex flex-col gap-2 text-xs">
            <h3 class="font-semibold">{t("DeepSeek API bridge")}</h3>
            <label class="flex items-center gap-2">
              <Switch checked={Boolean(form.deepseek.thinking)} onCheckedChange={(on) => setForm({ ...form, deepseek: setThinking(form.deepseek, on) })} />
              {t("Thinking mode")}
            </label>
            <label class="flex items-center gap-2">
              <Switch
                checked={Boolean(form.deepseek.replay_reasoning_content)}
                disabled={!form.deepseek.thinking}
                onCheckedChange={(on) => setForm({ ...form, deepseek: setReplay(form.deepseek, on) })}
              />
              {t("Replay reasoning content")}
            </label>
          </section>
        )}
        {provider.homepage && (
          <a
            href={provider.homepage}
            rel="noopener noreferrer"
            class="text-xs text-primary underline"
            onClick={(event) => {
              event.preventDefault();
              void openExternalUrl(provider.homepage!);
            }}
          >
            {provider.homepage}
          </a>
        )}
      </div>
    );
  };

  const modelsEndpoint = provider && modelsKind ? endpointForKind(provider, modelsKind, form.configs) : undefined;
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="profile-editor" class="sm:max-w-3xl">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{t("Configure a Quick Launch provider profile.")}</DialogDescription>
        </DialogHeader>
        {step === "pick-provider" ? renderPicker() : renderForm()}
        {error && <StatusMessage data-slot="editor-error">{error}</StatusMessage>}
        <DialogFooter>
          {!profile && step === "fill-form" && (
            <Button variant="outline" class="mr-auto" onClick={() => setStep("pick-provider")}>
              {t("Change provider")}
            </Button>
          )}
          <Button variant="outline" onClick={onClose}>
            {t("Cancel")}
          </Button>
          {step === "fill-form" && (
            <Button disabled={saving} onClick={() => void save()}>
              {saving ? t("Saving…") : profile ? t("Save changes") : t("Create profile")}
            </Button>
          )}
        </DialogFooter>
        {provider && modelsKind && modelsEndpoint && (
          <ModelCatalogDialog
            open
            provider={provider}
            kind={modelsKind}
            endpoint={modelsEndpoint}
            form={form}
            saving={saving}
            onChange={setForm}
            onClose={() => setModelsKind(null)}
          />
        )}
      </DialogContent>
    </Dialog>
  );
}

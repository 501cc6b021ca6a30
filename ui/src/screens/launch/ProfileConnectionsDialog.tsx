// How one coding agent reaches one profile: natively or through the API bridge,
// with target, model routes and extra headers, plus a manual setup guide.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiBase } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { Button } from "../../components/button";
import { Checkbox } from "../../components/checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/dialog";
import { Input } from "../../components/input";
import { ModelIdCombobox, type ModelIdOption } from "../../components/ModelIdCombobox";
import { StatusMessage } from "../../components/page";
import { Switch } from "../../components/switch";
import {
  API_KEY_PLACEHOLDER,
  LOGIN_HINTS,
  asPreference,
  changeTarget,
  contextSize,
  findModelOption,
  headerButtonText,
  inputKinds,
  manualBaseUrl,
  modelMetadata,
  routeLine,
  saveHeaders,
  saveModels,
  selectedRouteText,
  setupGuide,
  targetModelOptions,
  toggleBridge,
  type HeaderRow,
} from "./connections";
import {
  BRIDGE_AGENTS,
  type EditableConnection,
  type ModelRoute,
  agentConnectionFor,
  apiLongLabel,
  apiShortLabel,
  defaultTarget,
  editableConnection,
  providerLabelOf,
  storedConnection,
} from "./launchModel";
import type { ModelOption, ProfileConnectionPreference, ProfileConnections, ProfileSummary } from "./types";

const COPIED_MS = 1400;

function useCopied(): [string | null, (key: string, text: string) => Promise<void>, string | null] {
  const [copied, setCopied] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (key: string, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setError(null);
      setCopied(key);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), COPIED_MS);
    } catch (err) {
      setError(errorText(err));
    }
  };
  return [copied, copy, error];
}

// The local bridge's client key, shown in the manual setup in place of a made-up value.
async function bridgeApiKey(): Promise<string> {
  try {
    const record = await invoke<{ bridge_token?: unknown } | null>("get_auth_token");
    const token = record && typeof record === "object" ? record.bridge_token : undefined;
    return typeof token === "string" && token ? token : API_KEY_PLACEHOLDER;
  } catch {
    return API_KEY_PLACEHOLDER;
  }
}

// What the panel's sub-dialogs share.
interface PanelDialogProps {
  open: boolean;
  agentLabel: string;
  clientApi: string;
  target: string;
  onClose: () => void;
}

let rowCounter = 0;
const newRowId = () => `row-${++rowCounter}`;

function HeadersDialog({
  open,
  agentLabel,
  clientApi,
  target,
  defaults,
  headers,
  onClose,
  onSave,
}: PanelDialogProps & {
  defaults: Record<string, string>;
  headers: Record<string, string>;
  onSave: (rows: HeaderRow[]) => void;
}) {
  const t = useT();
  const [rows, setRows] = useState<HeaderRow[]>([]);
  useEffect(() => {
    if (open) setRows(Object.entries(headers).map(([name, value]) => ({ id: newRowId(), name, value })));
  }, [open]);
  const edit = (id: string, patch: Partial<HeaderRow>) => setRows((list) => list.map((row) => (row.id === id ? { ...row, ...patch } : row)));
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="bridge-headers">
        <DialogHeader>
          <DialogTitle>{t("Headers")}</DialogTitle>
          <DialogDescription>{t("Configure API bridge headers.")}</DialogDescription>
        </DialogHeader>
        <div class="text-xs text-muted-foreground">
          {agentLabel} · {apiLongLabel(clientApi)} {"->"} {apiShortLabel(target)}
        </div>
        <div class="flex flex-col gap-1">
          <div class="text-xs font-semibold">{t("Default headers")}</div>
          {Object.entries(defaults).map(([name, value]) => (
            <div key={name} class="grid grid-cols-2 gap-2 font-mono text-[11px] text-muted-foreground">
              <span>{name}</span>
              <span class="truncate">{value}</span>
            </div>
          ))}
        </div>
        <div class="flex flex-col gap-1">
          <div class="text-xs font-semibold">{t("Append headers")}</div>
          {rows.map((row) => (
            <div key={row.id} class="flex gap-2">
              <Input value={row.name} placeholder="HTTP-Referer" onInput={(e: Event) => edit(row.id, { name: (e.target as HTMLInputElement).value })} />
              <Input value={row.value} placeholder="Bearer $apiKey" onInput={(e: Event) => edit(row.id, { value: (e.target as HTMLInputElement).value })} />
              <Button variant="ghost" size="sm" aria-label={t("Remove header")} onClick={() => setRows((list) => list.filter((r) => r.id !== row.id))}>
                ×
              </Button>
            </div>
          ))}
          <Button variant="outline" size="sm" onClick={() => setRows((list) => [...list, { id: newRowId(), name: "", value: "" }])}>
            {t("Add header")}
          </Button>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button onClick={() => onSave(rows)}>{t("Save")}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function ModelListDialog({
  open,
  agentLabel,
  clientApi,
  target,
  providerLabel,
  options,
  models,
  onClose,
  onSave,
}: PanelDialogProps & {
  providerLabel: string;
  options: ModelOption[];
  models: ModelRoute[];
  onSave: (routes: ModelRoute[]) => void;
}) {
  const t = useT();
  const comboOptions: ModelIdOption[] = options.map((option) => {
    const size = contextSize(option.context_window);
    return {
      id: option.id,
      label: option.label ?? undefined,
      aliases: option.aliases ?? undefined,
      contextText: size ? t("{{count}} context", { count: size }) : undefined,
      inputText: inputKinds(option.capabilities, t),
    };
  });
  const [rows, setRows] = useState<(ModelRoute & { id: string })[]>([]);
  useEffect(() => {
    if (!open) return;
    const start = models.length > 0 ? models : [{ upstreamModel: "" }];
    setRows(start.map((route) => ({ ...route, id: newRowId() })));
  }, [open]);
  const edit = (id: string, patch: Partial<ModelRoute>) => setRows((list) => list.map((row) => (row.id === id ? { ...row, ...patch } : row)));
  const canSave = rows.some((row) => row.upstreamModel.trim());
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="bridge-models" class="sm:max-w-2xl">
        <DialogHeader>
          <DialogTitle>{t("{{agent}} model list", { agent: agentLabel })}</DialogTitle>
          <DialogDescription>{t("Configure the model names exposed to the agent and the upstream model each name routes to.")}</DialogDescription>
        </DialogHeader>
        <div class="text-xs text-muted-foreground">
          {clientApi} {"->"} {target} · {providerLabel}
        </div>
        <div class="flex max-h-[55vh] flex-col gap-3 overflow-y-auto">
          {rows.map((row) => {
            const matched = findModelOption(options, row.upstreamModel);
            return (
              <div key={row.id} data-slot="model-route" class="flex flex-col gap-1.5 rounded border p-2">
                <div class="grid grid-cols-2 gap-2">
                  <label class="flex flex-col gap-1 text-[11px]">
                    {t("Agent model id")}
                    <Input
                      value={row.fakeModelId ?? ""}
                      placeholder={row.upstreamModel || t("Optional")}
                      onInput={(e: Event) => edit(row.id, { fakeModelId: (e.target as HTMLInputElement).value })}
                    />
                  </label>
                  <label class="flex flex-col gap-1 text-[11px]">
                    {t("Upstream model")}
                    <ModelIdCombobox
                      value={row.upstreamModel}
                      options={comboOptions}
                      placeholder={t("model id (e.g. gpt-4o, claude-sonnet-4-6)")}
                      onValueChange={(value) => {
                        const hit = findModelOption(options, value);
                        edit(row.id, hit ? { upstreamModel: value, capabilities: undefined } : { upstreamModel: value });
                      }}
                    />
                  </label>
                </div>
                <div class="flex items-center gap-2 text-[11px] text-muted-foreground">
                  <span>{modelMetadata(row, options, t)}</span>
                  <span class="ml-auto">{t("Agent sees {{model}}", { model: row.fakeModelId?.trim() || row.upstreamModel.trim() || "..." })}</span>
                  <Button variant="ghost" size="xs" disabled={rows.length <= 1} onClick={() => setRows((list) => list.filter((r) => r.id !== row.id))}>
                    {t("Remove model")}
                  </Button>
                </div>
                {row.upstreamModel.trim() && !matched && (
                  <div class="flex items-center gap-3 text-[11px]">
                    <span>{t("Input support")}</span>
                    {(
                      [
                        ["image_input", t("Images")],
                        ["file_input", t("Files")],
                        ["web_search", t("Web search")],
                      ] as const
                    ).map(([key, label]) => (
                      <label key={key} class="flex items-center gap-1">
                        <Checkbox
                          checked={row.capabilities?.[key] === true}
                          onCheckedChange={(on) => {
                            const caps = { ...(row.capabilities ?? {}), [key]: on };
                            const kept = Object.fromEntries(Object.entries(caps).filter(([, v]) => v === true));
                            edit(row.id, { capabilities: Object.keys(kept).length > 0 ? kept : undefined });
                          }}
                        />
                        {label}
                      </label>
                    ))}
                  </div>
                )}
              </div>
            );
          })}
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={() => setRows((list) => [...list, { id: newRowId(), upstreamModel: "" }])}>
            {t("Add model")}
          </Button>
          <Button variant="outline" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button disabled={!canSave} onClick={() => onSave(rows.map(({ id: _id, ...route }) => route))}>
            {t("Save")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function SetupGuideDialog({
  open,
  guide,
  onClose,
}: {
  open: boolean;
  guide: ReturnType<typeof setupGuide> | null;
  onClose: () => void;
}) {
  const t = useT();
  const [copied, copy] = useCopied();
  if (!guide) return null;
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="setup-guide" class="sm:max-w-2xl">
        <DialogHeader>
          <DialogTitle>{guide.title}</DialogTitle>
          <DialogDescription>{guide.description}</DialogDescription>
        </DialogHeader>
        <div class="flex flex-col gap-1 text-xs">
          <span class="font-semibold">{t("Configuration file")}</span>
          <span class="font-mono">{guide.file}</span>
        </div>
        <div class="flex flex-col gap-1 text-xs">
          <span class="font-semibold">{t("How to modify")}</span>
          <ol class="list-decimal pl-5">
            {guide.steps.map((step) => (
              <li key={step}>{step}</li>
            ))}
          </ol>
        </div>
        <div class="flex flex-col gap-1">
          <div class="flex items-center justify-between text-xs font-semibold">
            <span>{guide.snippetTitle}</span>
            <Button variant="outline" size="xs" onClick={() => void copy("snippet", guide.snippet)}>
              {copied === "snippet" ? t("Copied") : t("Copy config")}
            </Button>
          </div>
          <pre data-slot="setup-snippet" class="max-h-72 overflow-auto rounded border bg-muted p-2 font-mono text-[11px] whitespace-pre">
            {guide.snippet}
          </pre>
        </div>
      </DialogContent>
    </Dialog>
  );
}

export function ProfileConnectionsDialog({
  open,
  profile,
  agentId,
  connections,
  onClose,
  onSave,
  onRecord,
}: {
  open: boolean;
  profile: ProfileSummary;
  agentId: string;
  connections: ProfileConnections | null | undefined;
  onClose: () => void;
  onSave: (agentId: string, preference: ProfileConnectionPreference) => Promise<void>;
  onRecord?: () => void;
}) {
  const t = useT();
  const stored = storedConnection(connections, profile.id, agentId);
  const [state, setState] = useState<EditableConnection>(() => editableConnection(profile, stored, agentId));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sub, setSub] = useState<{ kind: "headers" | "models" | "guide"; api: string } | null>(null);
  const [apiKey, setApiKey] = useState(API_KEY_PLACEHOLDER);
  const [copied, copy, copyError] = useCopied();
  useEffect(() => {
    if (!open) return;
    setState(editableConnection(profile, stored, agentId));
    setError(null);
    setSub(null);
    let live = true;
    void bridgeApiKey().then((key) => live && setApiKey(key));
    return () => {
      live = false;
    };
  }, [open, profile.id, agentId]);

  const agent = BRIDGE_AGENTS.find((row) => row.id === agentId);
  const close = () => {
    setSub(null);
    onClose();
  };
  if (!agent) return null;
  const connection = agentConnectionFor(profile, asPreference(state), agentId);
  const current = state.selectedApiType && agent.clientApiTypes.includes(state.selectedApiType) ? state.selectedApiType : connection.selectedApiType;
  const currentRoute = connection.clientApiTypes.find((route) => route.apiType === current);
  const provider = providerLabelOf(profile);
  const options = connection.targetOptions;
  const entryOf = (api: string) => state.bridge[api];
  const targetOf = (api: string) => {
    const entry = entryOf(api);
    return entry?.targetApiType && options.includes(entry.targetApiType) ? entry.targetApiType : defaultTarget(profile, agentId, api);
  };
  const statusText = connection.status === "via_bridge" ? t("Via API bridge") : connection.status === "native" ? t("Native") : t("Unsupported");
  const switchOn = entryOf(current)?.enabled === true && options.length > 0;
  const panels = agent.clientApiTypes.filter((api) => entryOf(api)?.enabled === true && options.length > 0 && targetOf(api));
  const anyViaBridge = connection.clientApiTypes.some((route) => route.status === "via_bridge");
  const subTarget = sub ? (targetOf(sub.api) ?? "") : "";
  const subEntry = sub ? entryOf(sub.api) : undefined;
  const modelName = (api: string) => {
    const models = entryOf(api)?.models ?? [];
    return models[0]?.fakeModelId || models[0]?.upstreamModel || "";
  };
  const guide =
    sub?.kind === "guide"
      ? setupGuide(
          {
            agentId,
            agentLabel: agent.label,
            profileId: profile.id,
            providerLabel: provider,
            clientApi: sub.api,
            targetApi: subTarget,
            model: modelName(sub.api),
            baseUrl: manualBaseUrl(apiBase(), profile.id, agentId, sub.api, subTarget),
            apiKey,
          },
          t,
        )
      : null;

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await onSave(agentId, asPreference(state));
      close();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
      <DialogContent data-slot="profile-connections" class="sm:max-w-2xl">
        <DialogHeader>
          <DialogTitle>{t("{{label}} Connections", { label: profile.label })}</DialogTitle>
          <DialogDescription>{t("Choose how coding agents connect through this profile.")}</DialogDescription>
        </DialogHeader>
        <div class="flex max-h-[65vh] flex-col gap-3 overflow-y-auto">
          <div class="flex items-center gap-2">
            <span class="text-sm font-semibold">{agent.label}</span>
            <span data-slot="connection-status" class="rounded-full bg-secondary px-2 text-[11px]">
              {statusText}
            </span>
          </div>
          {connection.status !== "unsupported" && LOGIN_HINTS[agentId] && <p class="text-[11px] text-muted-foreground">{t(LOGIN_HINTS[agentId])}</p>}
          <div class="flex flex-col gap-1 text-xs">
            <span>{t("Client API: {{protocol}}", { protocol: apiLongLabel(current) })}</span>
            <span class="text-muted-foreground">
              {t("Selected route")}:{" "}
              {selectedRouteText(currentRoute?.native ?? false, currentRoute?.bridgeEnabled ?? false, current, provider, currentRoute?.targetApiType ?? null, t)}
            </span>
            {agent.clientApiTypes.length > 1 && (
              <select
                aria-label={t("Client API")}
                class="h-8 w-fit rounded-md border border-input bg-transparent px-2 text-xs"
                value={current}
                onChange={(e) => setState({ ...state, selectedApiType: (e.target as HTMLSelectElement).value })}
              >
                {agent.clientApiTypes.map((api) => (
                  <option key={api} value={api}>
                    {apiLongLabel(api)}
                  </option>
                ))}
              </select>
            )}
          </div>
          <label class="flex items-center gap-2 text-xs">
            <Switch
              checked={switchOn}
              disabled={options.length === 0 || saving}
              aria-label={t("Enable API bridge")}
              onCheckedChange={(on) => setState(toggleBridge(state, profile, agentId, current, on))}
            />
            {t("Enable API bridge")}
          </label>
          {panels.map((api) => {
            const entry = entryOf(api)!;
            const target = targetOf(api)!;
            const first = entry.models[0];
            const name = modelName(api) || entry.models[0]?.upstreamModel || "";
            const baseUrl = manualBaseUrl(apiBase(), profile.id, agentId, api, target);
            return (
              <div key={api} data-slot="bridge-panel" data-api={api} class={cn("flex flex-col gap-2 rounded-lg border p-3", api === current && "border-primary")}>
                <label class="flex items-center gap-2 text-xs">
                  <span class="w-24 text-muted-foreground">{t("Target API")}</span>
                  <select
                    aria-label={t("Target API")}
                    class="h-8 rounded-md border border-input bg-transparent px-2 text-xs"
                    value={target}
                    onChange={(e) => setState(changeTarget(state, profile, api, (e.target as HTMLSelectElement).value))}
                  >
                    {options.map((option) => (
                      <option key={option} value={option}>
                        {provider} · {apiLongLabel(option)}
                      </option>
                    ))}
                  </select>
                </label>
                <div class="flex flex-wrap items-center gap-2">
                  <Button variant="outline" size="sm" onClick={() => setSub({ kind: "headers", api })}>
                    {t("Headers")} {headerButtonText(profile.apiTypeHeaders?.[target], entry.headers)}
                  </Button>
                  <div class="flex flex-col">
                    <Button variant="outline" size="sm" onClick={() => setSub({ kind: "models", api })}>
                      {t("Model list")}: {first ? first.fakeModelId || first.upstreamModel || t("No models") : t("No models")}
                    </Button>
                    <span class="text-[11px] text-muted-foreground">
                      {entry.models.length === 1 && first
                        ? modelMetadata(first, profile.apiTypeModelOptions?.[target] ?? [], t)
                        : t("{{count}} models", { count: entry.models.length })}
                      {entry.models.length > 1 ? ` · ${t("+{{count}} more", { count: entry.models.length - 1 })}` : ""}
                    </span>
                  </div>
                </div>
                <div class="text-[11px] text-muted-foreground">{routeLine(api, provider, target, entry.models, t)}</div>
                {name && (
                  <div data-slot="manual-setup" class="flex flex-col gap-1 rounded border bg-muted/50 p-2 text-[11px]">
                    <div class="flex items-center justify-between">
                      <span class="font-semibold">{t("Manual setup")}</span>
                      <Button variant="link" size="xs" onClick={() => setSub({ kind: "guide", api })}>
                        {t("Setup guide")}
                      </Button>
                    </div>
                    <span class="text-muted-foreground">{t("Click a value to copy.")}</span>
                    {(
                      [
                        ["base", t("Base URL"), baseUrl],
                        ["model", t("Model"), name],
                        ["key", t("API key"), apiKey],
                      ] as const
                    ).map(([key, label, value]) => (
                      <button
                        key={key}
                        type="button"
                        data-slot="copy-row"
                        data-copy={key}
                        class="grid grid-cols-[5rem_1fr_auto] items-center gap-2 rounded px-1 text-left hover:bg-accent"
                        onClick={() => void copy(`${api}:${key}`, value)}
                      >
                        <span class="text-muted-foreground">{label}</span>
                        <span class="truncate font-mono">{value}</span>
                        <span class="text-primary">{copied === `${api}:${key}` ? t("Copied") : ""}</span>
                      </button>
                    ))}
                  </div>
                )}
              </div>
            );
          })}
        </div>
        {(error || copyError) && <StatusMessage>{error ?? copyError}</StatusMessage>}
        <DialogFooter>
          {onRecord && anyViaBridge && (
            <Button variant="outline" onClick={onRecord}>
              {t("Record")}
            </Button>
          )}
          <Button variant="outline" onClick={close}>
            {t("Cancel")}
          </Button>
          <Button disabled={saving} onClick={() => void save()}>
            {saving ? t("Saving…") : t("Save")}
          </Button>
        </DialogFooter>
        {sub?.kind === "headers" && (
          <HeadersDialog
            open
            agentLabel={agent.label}
            clientApi={sub.api}
            target={subTarget}
            defaults={profile.apiTypeHeaders?.[subTarget] ?? {}}
            headers={subEntry?.headers ?? {}}
            onClose={() => setSub(null)}
            onSave={(rows) => {
              setState(saveHeaders(state, sub.api, subTarget, rows));
              setSub(null);
            }}
          />
        )}
        {sub?.kind === "models" && (
          <ModelListDialog
            open
            agentLabel={agent.label}
            clientApi={sub.api}
            target={subTarget}
            providerLabel={provider}
            options={targetModelOptions(profile, subTarget)}
            models={subEntry?.models ?? []}
            onClose={() => setSub(null)}
            onSave={(routes) => {
              setState(saveModels(state, sub.api, subTarget, routes));
              setSub(null);
            }}
          />
        )}
        <SetupGuideDialog open={sub?.kind === "guide"} guide={guide} onClose={() => setSub(null)} />
      </DialogContent>
    </Dialog>
  );
}

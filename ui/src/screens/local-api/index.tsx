// The Local API tab: switches the local agent API and each agent's access, lists an agent's routes,
// and for the chosen route shows what a client needs and sends a test message.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { apiBase, apiFetch, getLocalAgentApiToken, rotateLocalAgentApiToken } from "../../lib/api";
import { errorText } from "../../lib/errorText";
import { useI18n } from "../../lib/i18n";
import { launcherGetPreferences, launcherSetLocalAgentApiAgent, launcherSetLocalAgentApiEnabled, listAgents, profilesList } from "../../lib/commands";
import { BrandIcon } from "../../components/BrandIcon";
import { Badge } from "../../components/badge";
import { ModelIdCombobox } from "../../components/ModelIdCombobox";
import { Button } from "../../components/button";
import { Input, Textarea } from "../../components/input";
import { Switch } from "../../components/switch";
import { cn } from "../../lib/cn";
import { agentDisplayName, agentWorkspace, canLaunch, isBridgeCapable } from "../launch/launchModel";
import type { LauncherPreferences, ProfileSummary } from "../launch/types";
import { Chip, maskSecret } from "../settings/parts";
import {
  API_KINDS,
  COPIED_MS,
  DEFAULT_MESSAGE,
  answerText,
  apiKind,
  attachmentId,
  attachmentNote,
  canSend,
  cwdHeader,
  chooseAgent,
  chooseRoute,
  endpointUrl,
  formatSize,
  modelsFromAnswer,
  modelsUrl,
  planAttachments,
  requestBody,
  routePath,
  routesFor,
  visibleAgents,
  type AgentEntry,
  type ApiKind,
  type Attachment,
  type Route,
  type TestResult,
} from "./model";

type Translate = (key: string, vars?: Record<string, unknown>) => string;

interface LocalApiPrefs extends LauncherPreferences {
  localAgentApiEnabled?: boolean;
  localAgentApiAgents?: string[] | null;
}

export function LocalApiWorkbench({ refreshToken }: { refreshToken?: number }) {
  const { t } = useI18n();
  const [agents, setAgents] = useState<AgentEntry[]>([]);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [prefs, setPrefs] = useState<LocalApiPrefs | null>(null);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [agentId, setAgentId] = useState<string | null>(null);
  const [routeId, setRouteId] = useState<string | null>(null);
  const [switching, setSwitching] = useState<"service" | "agent" | null>(null);
  const loadId = useRef(0);

  const load = useCallback(async () => {
    const id = ++loadId.current;
    try {
      const [rawAgents, rawProfiles, rawPrefs] = await Promise.all([listAgents(), profilesList(), launcherGetPreferences()]);
      if (id !== loadId.current) return;
      setAgents((Array.isArray(rawAgents) ? (rawAgents as AgentEntry[]) : []).filter((agent) => isBridgeCapable(agent.id)));
      setProfiles(Array.isArray(rawProfiles) ? (rawProfiles as ProfileSummary[]) : []);
      setPrefs((rawPrefs as LocalApiPrefs | null) ?? null);
      setFailure(null);
    } catch (error) {
      if (id === loadId.current) setFailure(errorText(error));
    } finally {
      if (id === loadId.current) setLoadedOnce(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, refreshToken]);

  const visible = visibleAgents(agents, prefs);
  const selectedAgent = chooseAgent(visible, agentId, prefs);
  const agent = visible.find((candidate) => candidate.id === selectedAgent);
  const routes = agent
    ? routesFor({
        agent,
        agentLabel: agent.display_name ?? agentDisplayName(agent.id),
        profiles,
        workspace: agentWorkspace(prefs, agent.id),
        canLaunch: (profile) => canLaunch(profile, agent.id, prefs),
      })
    : [];
  const selectedRoute = chooseRoute(routes, routeId);
  const route = routes.find((candidate) => candidate.id === selectedRoute);

  if (failure) {
    return (
      <div data-slot="local-api" data-screen="local-api" role="alert" class="p-6 text-sm text-red-700">
        {failure}
      </div>
    );
  }
  if (!loadedOnce) return <div data-slot="local-api" data-screen="local-api" class="p-6 text-sm text-muted-foreground">{t("Loading…")}</div>;
  if (!prefs || visible.length === 0) {
    return <div data-slot="local-api" data-screen="local-api" class="p-6 text-sm text-muted-foreground">{t("No local API agents enabled")}</div>;
  }

  const serviceOn = prefs.localAgentApiEnabled === true;
  const accessList = prefs.localAgentApiAgents ?? [];
  const agentOn = agent ? accessList.includes(agent.id) : false;

  // A switch shows its new state at once, then reloads; a failure puts the old state back and
  // shows its text in place of the screen.
  const switchPrefs = async (which: "service" | "agent", shown: LocalApiPrefs, call: () => Promise<unknown>) => {
    const before = prefs;
    setPrefs(shown);
    setSwitching(which);
    try {
      await call();
      await load();
    } catch (error) {
      setPrefs(before);
      setFailure(errorText(error));
    } finally {
      setSwitching(null);
    }
  };

  const toggleService = (on: boolean) =>
    switchPrefs("service", { ...prefs, localAgentApiEnabled: on }, () => launcherSetLocalAgentApiEnabled(on));

  const toggleAgent = (on: boolean) => {
    if (!agent) return;
    const kept = accessList.filter((id) => id !== agent.id);
    void switchPrefs("agent", { ...prefs, localAgentApiAgents: on ? [...kept, agent.id] : kept }, () =>
      launcherSetLocalAgentApiAgent(agent.id, on),
    );
  };

  return (
    <div data-slot="local-api" data-screen="local-api" class="mx-auto max-w-6xl space-y-4 p-6">
      <section class="flex flex-wrap items-center justify-between gap-3 rounded-lg border p-4">
        <div>
          <div class="flex items-center gap-2">
            <h2 class="text-lg font-semibold">{t("Local API service")}</h2>
            <Badge variant={serviceOn ? "default" : "secondary"}>{serviceOn ? t("Running") : t("Stopped")}</Badge>
          </div>
          <p class="text-sm text-muted-foreground">{t("Expose local agents as OpenAI / Anthropic compatible APIs.")}</p>
        </div>
        <label class="flex items-center gap-2 text-sm">
          {serviceOn ? t("Service enabled") : t("Service disabled")}
          <Switch
            aria-label={t("Toggle local API service")}
            checked={serviceOn}
            disabled={switching === "service"}
            onCheckedChange={toggleService}
          />
        </label>
      </section>
      <div class={cn("space-y-4", !serviceOn && "pointer-events-none opacity-50")} aria-disabled={!serviceOn}>
        <div class="flex flex-wrap items-center gap-2">
          {visible.map((candidate) => (
            <Chip
              key={candidate.id}
              data-agent={candidate.id}
              active={candidate.id === selectedAgent}
              onClick={() => {
                setAgentId(candidate.id);
                setRouteId(null);
              }}
            >
              {candidate.display_name ?? agentDisplayName(candidate.id)}
            </Chip>
          ))}
          <label class="ml-auto flex items-center gap-2 text-sm">
            {agentOn ? t("Agent API enabled") : t("Agent API disabled")}
            <Switch
              aria-label={t("Toggle API access for this agent")}
              checked={agentOn}
              disabled={switching !== null || !serviceOn}
              onCheckedChange={toggleAgent}
            />
          </label>
        </div>
        <div class="grid gap-4 md:grid-cols-[16rem_1fr]">
          <nav class="space-y-1" aria-label={t("Routes")}>
            <h3 class="text-sm font-medium">{t("Routes")}</h3>
            {routes.map((candidate) => (
              <button
                key={candidate.id}
                type="button"
                data-route={candidate.id}
                aria-pressed={candidate.id === selectedRoute}
                class={cn(
                  "block w-full rounded-md border px-3 py-2 text-left text-sm",
                  candidate.id === selectedRoute ? "border-primary bg-primary/5" : "hover:bg-accent",
                )}
                onClick={() => setRouteId(candidate.id)}
              >
                <div class="flex items-center gap-2 font-medium">
                  {candidate.profileId === "direct" ? (
                    <BrandIcon kind="cli" id={candidate.agentId} class="size-4" />
                  ) : (
                    <BrandIcon kind="provider" id={candidate.providerId} class="size-4" />
                  )}
                  {candidate.profileId === "direct" ? t("Direct") : candidate.profileLabel}
                </div>
                <code class="text-xs text-muted-foreground">{routePath(candidate).replace(/^\/local-agent/, "")}</code>
              </button>
            ))}
          </nav>
          {route && (
            <section class="space-y-4">
              <div class="flex flex-wrap items-center gap-2">
                <BrandIcon
                  kind={route.profileId === "direct" ? "cli" : "provider"}
                  id={route.profileId === "direct" ? route.agentId : route.providerId}
                  class="size-5"
                />
                <span class="font-semibold">{route.profileId === "direct" ? t("Direct") : route.profileLabel}</span>
                {route.profileId === "direct" && <Badge variant="secondary">{t("Default")}</Badge>}
                <span class="text-sm text-muted-foreground">
                  {route.profileId === "direct" ? t(route.providerLabel) : route.providerLabel}
                </span>
                <Badge variant="outline">{serviceOn ? t("Bridge enabled") : t("Bridge disabled")}</Badge>
              </div>
              <RouteWorkbench key={route.id} route={route} serviceOn={serviceOn} t={t} />
            </section>
          )}
        </div>
      </div>
    </div>
  );
}

function useCopied(): [string | null, (value: string) => void] {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = (value: string) => {
    navigator.clipboard.writeText(value).then(
      () => {
        setCopied(value);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(null), COPIED_MS);
      },
      () => undefined,
    );
  };
  return [copied, copy];
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("File read failed")));
    reader.onerror = () => reject(new Error("File read failed"));
    reader.readAsDataURL(file);
  });
}

function newUuid(): string {
  return crypto.randomUUID();
}

function RouteWorkbench({ route, serviceOn, t }: { route: Route; serviceOn: boolean; t: Translate }) {
  const [kind, setKind] = useState<ApiKind>("openai-responses");
  const [message, setMessage] = useState(DEFAULT_MESSAGE);
  const [model, setModel] = useState("");
  const [models, setModels] = useState<string[]>([]);
  const [modelsLoading, setModelsLoading] = useState(false);
  const [modelsFailed, setModelsFailed] = useState(false);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [note, setNote] = useState("");
  const [reading, setReading] = useState(false);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const [apiKey, setApiKey] = useState<string | null>(null);
  const [rotating, setRotating] = useState(false);
  const [rotateError, setRotateError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [copied, copy] = useCopied();
  const alive = useRef(true);
  const fileInput = useRef<HTMLInputElement>(null);
  const base = apiBase();

  useEffect(() => {
    alive.current = true;
    // This run's answers count only while its route and service state are still the shown ones.
    let current = true;
    void (async () => {
      const key = await getLocalAgentApiToken();
      if (!current) return;
      setApiKey(key);
      if (!serviceOn) {
        setModels([]);
        setModelsLoading(false);
        setModelsFailed(true);
        return;
      }
      setModelsLoading(true);
      try {
        const response = await apiFetch(`${routePath(route)}/models`, { headers: cwdHeader(route.workspace) });
        const body: unknown = response.ok ? await response.json().catch(() => undefined) : undefined;
        const outcome = modelsFromAnswer(response.ok, body, route.agentId);
        if (!current) return;
        setModels(outcome.models);
        setModel(outcome.model);
        setModelsFailed(outcome.failed);
      } catch (error) {
        console.warn("[desktop-ui] local agent models fetch failed:", error);
        if (!current) return;
        setModel(route.agentId);
        setModelsFailed(true);
      } finally {
        if (current) setModelsLoading(false);
      }
    })();
    return () => {
      current = false;
      alive.current = false;
    };
  }, [route.id, serviceOn]);

  const addFiles = async (files: File[]) => {
    if (!serviceOn || files.length === 0) return;
    const plan = planAttachments(attachments, files);
    setReading(true);
    const reads = await Promise.allSettled(
      plan.accepted.map(async (file): Promise<Attachment> => ({
        id: attachmentId(file.name, file.size, Date.now(), typeof crypto?.randomUUID === "function" ? newUuid : undefined),
        name: file.name || "attachment",
        mimeType: file.type || "application/octet-stream",
        size: file.size,
        dataUrl: await readDataUrl(file),
      })),
    );
    if (!alive.current) return;
    const added = reads.flatMap((read) => (read.status === "fulfilled" ? [read.value] : []));
    setAttachments((current) => [...current, ...added]);
    setNote(attachmentNote(plan, reads.length - added.length, t));
    setReading(false);
  };

  const send = async () => {
    if (!canSend({ serviceOn, sending, modelsLoading, reading, model, message, attachments: attachments.length })) return;
    setSending(true);
    setResult(null);
    try {
      const response = await apiFetch(`${routePath(route)}/${apiKind(kind).endpoint}`, {
        method: "POST",
        headers: { "content-type": "application/json", ...cwdHeader(route.workspace) },
        body: JSON.stringify(requestBody(kind, model, message, attachments)),
      });
      const raw = await response.text();
      if (alive.current) setResult(answerText(kind, response.status, raw));
    } catch (error) {
      if (alive.current) setResult({ status: 0, text: errorText(error) });
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const rotate = async () => {
    if (rotating) return;
    if (!window.confirm(t("Generate a new API key? Profiles using the current key stop working until you paste the new one."))) return;
    setRotating(true);
    setRotateError(null);
    try {
      const next = await rotateLocalAgentApiToken<unknown>();
      const key = typeof next === "string" ? next : (next as { token?: string } | null)?.token;
      if (alive.current && key) setApiKey(key);
    } catch (error) {
      if (alive.current) setRotateError(`${t("Could not generate a new API key.")} ${errorText(error)}`);
    } finally {
      if (alive.current) setRotating(false);
    }
  };

  const endpoint = endpointUrl(base, route, kind);
  const modelsAddress = modelsUrl(base, route);
  const sendable = canSend({ serviceOn, sending, modelsLoading, reading, model, message, attachments: attachments.length });

  const CopyValue = ({ value, shown }: { value: string; shown?: string }) => (
    <button type="button" class="break-all text-left font-mono text-xs hover:underline" onClick={() => copy(value)}>
      {shown ?? value}
      {copied === value && <span class="ml-2 text-emerald-700">{t("Copied")}</span>}
    </button>
  );

  return (
    <div data-slot="local-api-workbench" class="space-y-4">
      <div class="space-y-2 rounded-lg border p-4">
        <div>
          <h4 class="font-medium">{t("Manual configuration")}</h4>
          <p class="text-xs text-muted-foreground">{t("Click a value to copy.")}</p>
        </div>
        <dl class="grid grid-cols-[8rem_1fr] gap-x-3 gap-y-2 text-sm">
          <dt>{t("API")}</dt>
          <dd class="flex flex-wrap items-center gap-2">
            {API_KINDS.map((option) => (
              <button
                key={option.id}
                type="button"
                aria-pressed={kind === option.id}
                class={cn("rounded-md border px-2 py-0.5 text-xs", kind === option.id && "border-primary bg-primary/10")}
                onClick={() => {
                  setKind(option.id);
                  setResult(null);
                }}
              >
                {option.shortLabel}
              </button>
            ))}
            <span class="text-xs text-muted-foreground">{apiKind(kind).label}</span>
          </dd>
          <dt>{t("Endpoint")}</dt>
          <dd>
            <CopyValue value={endpoint} />
            <div class="text-xs text-muted-foreground">{t("This URL changes with the selected API.")}</div>
          </dd>
          {apiKey && (
            <>
              <dt>{t("API key")}</dt>
              <dd>
                <div class="flex items-center gap-2">
                  <CopyValue value={apiKey} shown={maskSecret(apiKey)} />
                  <Button size="xs" variant="outline" disabled={rotating} onClick={rotate}>
                    {t("Generate a new API key")}
                  </Button>
                </div>
                <div class="text-xs text-muted-foreground">{t("This key stays the same across restarts.")}</div>
                {rotateError && <div class="text-xs text-red-700">{rotateError}</div>}
              </dd>
            </>
          )}
          <dt>{t("Models")}</dt>
          <dd class="flex flex-wrap gap-2">
            {models.length > 0 ? (
              models.map((id) => <CopyValue key={id} value={id} />)
            ) : (
              <span class="text-xs text-muted-foreground">
                {!serviceOn
                  ? t("Local API service disabled")
                  : modelsLoading
                    ? t("Loading…")
                    : modelsFailed
                      ? t("Failed to fetch model list")
                      : model || route.agentId}
              </span>
            )}
          </dd>
          <dt>{t("Models API")}</dt>
          <dd>
            <CopyValue value={modelsAddress} />
          </dd>
        </dl>
      </div>

      <div
        class="relative space-y-3 rounded-lg border p-4"
        onDragOver={(event: DragEvent) => {
          if (!event.dataTransfer?.types.includes("Files")) return;
          event.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(event: DragEvent) => {
          if (!event.dataTransfer?.types.includes("Files")) return;
          event.preventDefault();
          setDragging(false);
          void addFiles(Array.from(event.dataTransfer.files));
        }}
      >
        {dragging && (
          <div class="absolute inset-0 z-10 flex items-center justify-center rounded-lg border-2 border-dashed border-primary bg-background/80 text-sm">
            {t("Drop files to attach")}
          </div>
        )}
        <div class="flex items-center gap-2">
          <h4 class="font-medium">{t("Test message")}</h4>
          <Badge variant="secondary">{apiKind(kind).label}</Badge>
        </div>
        <div class="grid gap-3 md:grid-cols-2">
          <label class="space-y-1 text-sm">
            <span>{t("Model")}</span>
            <ModelIdCombobox
              value={model}
              options={models.map((id) => ({ id }))}
              placeholder={modelsLoading ? t("Loading…") : undefined}
              disabled={modelsLoading || !serviceOn}
              onValueChange={setModel}
            />
          </label>
          <label class="space-y-1 text-sm">
            <span>{t("Workspace")}</span>
            <Input value={route.workspace} readOnly />
          </label>
        </div>
        <Textarea
          aria-label={t("Message")}
          placeholder={t("Message")}
          value={message}
          disabled={!serviceOn}
          onInput={(event: Event) => {
            setMessage((event.currentTarget as HTMLTextAreaElement).value);
            setResult(null);
          }}
          onKeyDown={(event: KeyboardEvent) => {
            if (event.key === "Enter" && !event.shiftKey && !event.ctrlKey && !event.metaKey && !event.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        {attachments.length > 0 && (
          <ul class="flex flex-wrap gap-2">
            {attachments.map((attachment) => (
              <li key={attachment.id} class="flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs">
                <span>{attachment.name}</span>
                <span class="text-muted-foreground">{formatSize(attachment.size)}</span>
                <button
                  type="button"
                  aria-label={t("Remove attachment")}
                  class="px-1"
                  onClick={() => {
                    setAttachments((current) => current.filter((entry) => entry.id !== attachment.id));
                    setNote("");
                    setResult(null);
                  }}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {note && <p class="text-xs text-red-700">{note}</p>}
        <div class="flex items-center justify-end gap-2">
          <input
            ref={fileInput}
            type="file"
            multiple
            class="hidden"
            onChange={(event) => {
              const input = event.currentTarget as HTMLInputElement;
              const files = Array.from(input.files ?? []);
              input.value = "";
              void addFiles(files);
            }}
          />
          <Button variant="outline" size="sm" disabled={!serviceOn || sending || reading} onClick={() => fileInput.current?.click()}>
            {t("Attach files")}
          </Button>
          <Button size="sm" disabled={!sendable} onClick={() => void send()}>
            {sending ? t("Testing…") : t("Send test")}
          </Button>
        </div>
        {result && (
          <div
            data-slot="local-api-result"
            class={cn(
              "space-y-1 rounded-md border px-3 py-2 text-sm",
              result.status >= 200 && result.status < 300
                ? "border-emerald-300 bg-emerald-50 text-emerald-800"
                : "border-red-300 bg-red-50 text-red-700",
            )}
          >
            <div class="font-medium">{t("HTTP {{status}}", { status: result.status })}</div>
            <pre class="whitespace-pre-wrap break-words text-xs">{result.text || t("Empty")}</pre>
          </div>
        )}
      </div>
    </div>
  );
}

export default LocalApiWorkbench;

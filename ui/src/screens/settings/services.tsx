// The "API Bridge", "Web Search" and "Multimodal" tabs: each applies with a restart of the services.

import { useState } from "preact/hooks";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { Badge } from "../../components/badge";
import { Button } from "../../components/button";
import { Checkbox } from "../../components/checkbox";
import { Input } from "../../components/input";
import { Switch } from "../../components/switch";
import type { TabContext } from "./context";
import {
  CONTEXT_SIZES,
  SEARCH_SOURCES,
  VISION_API_LABELS,
  apiBridgeValid,
  buildApiBridge,
  buildMultimodal,
  buildWebSearch,
  findVisionOption,
  isWebAddress,
  multimodalApplicable,
  searchTestRequest,
  visionOptions,
  type ContextSize,
  type SearchTestResult,
} from "./model";
import { Row, Select, Spinner, TabHeader, Warning } from "./parts";

function valueOf(event: Event): string {
  return (event.currentTarget as HTMLInputElement).value;
}

export function ApiBridgeTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const valid = apiBridgeValid(form);
  return (
    <div data-slot="settings-api-bridge" class="space-y-4">
      <TabHeader title={t("API Bridge")} description={t("Configure bridge-wide request behavior for provider API calls.")} />
      <Row label={t("Auto retry 429")} hint={t("Retry upstream API requests when the provider reports rate limiting.")}>
        <Switch aria-label={t("Auto retry 429")} checked={form.retryEnabled} onCheckedChange={(on) => ctx.setForm({ retryEnabled: on })} />
      </Row>
      <Row label={t("Max retries")} hint={t("Set to unlimited to keep waiting through provider throttling.")}>
        <Input
          type="number"
          min={0}
          step={1}
          class="w-24"
          aria-label={t("Max retries")}
          value={form.maxRetries}
          disabled={!form.retryEnabled || form.retryUnlimited}
          onInput={(event: Event) => ctx.setForm({ maxRetries: valueOf(event) })}
        />
        <label class="flex items-center gap-2 text-sm">
          <Checkbox
            checked={form.retryUnlimited}
            disabled={!form.retryEnabled}
            onCheckedChange={(on) => ctx.setForm({ retryUnlimited: on })}
          />
          {t("Retry indefinitely")}
        </label>
      </Row>
      <Row label={t("Delay seconds")} hint={t("Used between 429 retries unless upstream sends Retry-After.")}>
        <Input
          type="number"
          min={1}
          step={1}
          class="w-24"
          aria-label={t("Delay seconds")}
          value={form.delaySeconds}
          disabled={!form.retryEnabled}
          onInput={(event: Event) => ctx.setForm({ delaySeconds: valueOf(event) })}
        />
      </Row>
      <div class="flex justify-end">
        <Button
          disabled={!ready || !valid}
          onClick={() =>
            ctx.apply({
              busy: "api-bridge",
              build: (settings) => buildApiBridge(settings, form),
              followUp: "restart",
              success: "API bridge settings applied.",
            })
          }
        >
          {busy === "api-bridge" ? t("Restarting services…") : t("Apply & Restart Services")}
        </Button>
      </div>
    </div>
  );
}

interface SourceTest {
  running: boolean;
  result?: SearchTestResult;
  error?: string;
}

export function WebSearchTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const [tests, setTests] = useState<Record<string, SourceTest>>({});
  const [shown, setShown] = useState<string | null>(null);
  const testing = Object.values(tests).some((test) => test.running);

  const editSource = (id: string, change: { enabled?: boolean; apiKey?: string }) => {
    const current = form.sources[id] ?? { enabled: false, apiKey: "" };
    ctx.setForm({ sources: { ...form.sources, [id]: { ...current, ...change } } });
    setTests((all) => ({ ...all, [id]: { running: false } }));
    if (shown === id) setShown(null);
  };

  const test = async (id: string) => {
    if (!(form.sources[id]?.apiKey ?? "").trim()) {
      setTests((all) => ({ ...all, [id]: { running: false, error: "API key is required." } }));
      return;
    }
    setTests((all) => ({ ...all, [id]: { running: true } }));
    try {
      const result = (await invoke("test_web_search", { request: searchTestRequest(form, id, ctx.locale) })) as SearchTestResult;
      setTests((all) => ({ ...all, [id]: { running: false, result } }));
      ctx.setNotice({ variant: "success", message: "Search source test completed." });
    } catch (error) {
      setTests((all) => ({ ...all, [id]: { running: false, error: errorText(error) } }));
    }
  };

  const shownSource = SEARCH_SOURCES.find((source) => source.id === shown);
  const shownResult = shown ? tests[shown]?.result : undefined;

  return (
    <div data-slot="settings-web-search" class="space-y-4">
      <TabHeader
        title={t("Web search")}
        description={t("Host-side web search is available when at least one search source is enabled.")}
      />
      <Row
        label={t("Replace provider web search")}
        hint={t("Use Quillbay host search even when the upstream model supports provider-native web_search.")}
      >
        <Switch
          aria-label={t("Replace provider web search")}
          checked={form.replaceProviderWebSearch}
          onCheckedChange={(on) => ctx.setForm({ replaceProviderWebSearch: on })}
        />
      </Row>
      <Row label={t("Max results per source")} hint={t("Applied to each enabled source, not the combined total.")}>
        <Input
          type="number"
          min={1}
          max={20}
          step={1}
          class="w-24"
          aria-label={t("Max results per source")}
          value={form.maxResults}
          onInput={(event: Event) => ctx.setForm({ maxResults: valueOf(event) })}
        />
      </Row>
      <Row label={t("Search context size")} hint={t("Controls provider depth and how much result content is returned.")}>
        <Select
          aria-label={t("Search context size")}
          value={form.contextSize}
          options={CONTEXT_SIZES.map((size) => ({ value: size.id, label: t(size.label) }))}
          onValueChange={(value) => ctx.setForm({ contextSize: value as ContextSize })}
        />
      </Row>
      {SEARCH_SOURCES.map((source) => {
        const entered = form.sources[source.id] ?? { enabled: false, apiKey: "" };
        const state = tests[source.id];
        return (
          <section key={source.id} data-source={source.id} class="space-y-2 rounded-md border p-3">
            <div class="flex items-center gap-2">
              <span class="flex-1 text-sm font-medium">{source.label}</span>
              {state?.result && (
                <Button size="xs" variant="ghost" onClick={() => setShown(source.id)}>
                  {t("View result")}
                </Button>
              )}
              <Button size="xs" variant="outline" disabled={testing || !entered.apiKey.trim()} onClick={() => test(source.id)}>
                {state?.running ? (
                  <>
                    <Spinner /> {t("Testing…")}
                  </>
                ) : (
                  t("Test")
                )}
              </Button>
              <Switch
                aria-label={t("Enable source")}
                checked={entered.enabled}
                onCheckedChange={(on) => editSource(source.id, { enabled: on })}
              />
            </div>
            <label class="block space-y-1 text-sm">
              <span>{t("API key")}</span>
              <Input
                type="password"
                autocomplete="off"
                placeholder={t("Paste API key")}
                value={entered.apiKey}
                onInput={(event: Event) => editSource(source.id, { apiKey: valueOf(event) })}
              />
            </label>
            {state?.error && (
              <div role="alert" class="rounded-md border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-700">
                <div class="font-medium">{t("Test failed")}</div>
                <div>{state.error === "API key is required." ? t(state.error) : state.error}</div>
              </div>
            )}
            {state?.result && (
              <div class="rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-sm text-emerald-800">
                <div class="font-medium">{t("Test passed")}</div>
                <div>{state.result.query}</div>
                <div class="text-xs">
                  {t("{{count}} results", { count: state.result.results?.length ?? 0 })} ·{" "}
                  {t("{{count}} citations", { count: state.result.citations?.length ?? 0 })}
                </div>
              </div>
            )}
          </section>
        );
      })}
      <div class="flex justify-end">
        <Button
          disabled={!ready}
          onClick={() =>
            ctx.apply({
              busy: "web-search",
              build: (settings) => buildWebSearch(settings, form),
              followUp: "restart",
              success: "Web search settings applied.",
            })
          }
        >
          {busy === "web-search" ? t("Restarting services…") : t("Apply & Restart Services")}
        </Button>
      </div>
      {shown && (
        <SearchResultDialog
          t={t}
          title={t("{{source}} test result", { source: shownSource?.label ?? t("Search") })}
          result={shownResult}
          onClose={() => setShown(null)}
        />
      )}
    </div>
  );
}

function SearchResultDialog({
  t,
  title,
  result,
  onClose,
}: {
  t: TabContext["t"];
  title: string;
  result: SearchTestResult | undefined;
  onClose: () => void;
}) {
  return (
    <div data-slot="search-result-dialog" role="dialog" aria-modal="true" aria-label={title} class="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div class="flex max-h-[80vh] w-full max-w-2xl flex-col gap-3 overflow-hidden rounded-lg bg-background p-4 shadow-lg">
        <div class="flex items-center justify-between">
          <h4 class="font-semibold">{title}</h4>
          <Button size="sm" variant="ghost" onClick={onClose}>
            {t("Close")}
          </Button>
        </div>
        {!result ? (
          <p class="text-sm text-muted-foreground">{t("No test result yet.")}</p>
        ) : (
          <div class="space-y-3 overflow-y-auto text-sm">
            <div class="text-xs text-muted-foreground">
              {result.provider} · {result.query} · {t("{{count}} results", { count: result.results?.length ?? 0 })} ·{" "}
              {t("{{count}} citations", { count: result.citations?.length ?? 0 })}
            </div>
            {(result.results ?? []).length === 0 && <p>{t("No results returned.")}</p>}
            {(result.results ?? []).map((item, index) => (
              <article key={index} class="space-y-1 rounded-md border p-2">
                <div class="flex flex-wrap items-center gap-2 text-xs">
                  {item.source && <Badge variant="secondary">{item.source}</Badge>}
                  {typeof item.score === "number" && <span>{item.score.toFixed(3)}</span>}
                  {item.publishedDate && <span>{item.publishedDate}</span>}
                </div>
                <div class="font-medium">{item.title || item.url}</div>
                {isWebAddress(item.url) && (
                  <a class="text-primary underline" href={item.url} target="_blank" rel="noopener noreferrer">
                    {t("Open result")}
                  </a>
                )}
                <div class="break-all text-xs text-muted-foreground">{item.url}</div>
                {item.snippet && <p>{item.snippet}</p>}
                {item.content && <pre class="max-h-40 overflow-y-auto whitespace-pre-wrap text-xs">{item.content}</pre>}
              </article>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

export function MultimodalTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const options = visionOptions(ctx.profiles);
  const current = findVisionOption(options, form.imageProfileId, form.imageApiType);
  const applicable = multimodalApplicable(options, form);
  return (
    <div data-slot="settings-multimodal" class="space-y-4">
      <TabHeader title={t("Multimodal")} description={t("Add image understanding to bridged models through a vision profile.")} />
      <Row
        label={t("Image understanding")}
        hint={t(
          "Images are analyzed with this profile. Target models receive text only; attachments stay cached locally for follow-up questions.",
        )}
      >
        <Switch
          aria-label={t("Image understanding")}
          checked={form.imageEnabled}
          onCheckedChange={(on) => ctx.setForm({ imageEnabled: on })}
        />
      </Row>
      <Row label={t("Profile")}>
        <Select
          aria-label={t("Profile")}
          value={current?.key ?? ""}
          placeholder={t("Select a profile")}
          disabled={!form.imageEnabled || options.length === 0}
          options={options.map((option) => ({
            value: option.key,
            label: `${option.profileLabel} · ${t(VISION_API_LABELS[option.apiType] ?? option.apiType)}`,
          }))}
          onValueChange={(key) => {
            const option = options.find((candidate) => candidate.key === key);
            if (option) ctx.setForm({ imageProfileId: option.profileId, imageApiType: option.apiType, imageModel: "" });
          }}
        />
      </Row>
      <Row label={t("Vision model")}>
        <Select
          aria-label={t("Vision model")}
          value={current?.models.includes(form.imageModel.trim()) ? form.imageModel.trim() : ""}
          placeholder={t("Select a vision model")}
          disabled={!form.imageEnabled || !current}
          options={(current?.models ?? []).map((model) => ({ value: model, label: model }))}
          onValueChange={(model) => ctx.setForm({ imageModel: model })}
        />
      </Row>
      {options.length === 0 && <Warning>{t("Create an API key profile with an image-capable model first.")}</Warning>}
      {form.imageEnabled && options.length > 0 && !applicable && (
        <Warning>{t("Select both a profile and a vision model before applying.")}</Warning>
      )}
      <div class="flex justify-end">
        <Button
          disabled={!ready || !applicable}
          onClick={() =>
            ctx.apply({
              busy: "service-side",
              build: (settings) => buildMultimodal(settings, form),
              followUp: "restart",
              success: "Multimodal settings applied.",
            })
          }
        >
          {busy === "service-side" ? t("Restarting services…") : t("Apply & Restart Services")}
        </Button>
      </div>
    </div>
  );
}

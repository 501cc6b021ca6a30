// Per-agent extra arguments for terminal launches and agent-protocol starts.
import { useEffect, useMemo, useState } from "preact/hooks";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { getAppInfo } from "../../lib/release";
import { Button } from "../../components/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/dialog";
import { Input } from "../../components/input";
import { StatusMessage } from "../../components/page";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/tabs";
import {
  SPLIT_ERROR_TEXT,
  acpBaseWords,
  acpPreview,
  clientPlatform,
  posixQuote,
  powershellQuote,
  sameWords,
  splitArgs,
  terminalBaseWords,
  terminalPreview,
  type PreviewLine,
} from "./launchArgs";
import type { Agent, AgentLaunchArgs, AgentLaunchPreference } from "./types";

type ListName = "terminal" | "acp";

interface ListState {
  words: string[];
  draft: string;
  error: string | null;
}

function freshList(words: string[] | null | undefined): ListState {
  return { words: [...(words ?? [])], draft: "", error: null };
}

// Adds the draft's words to a list, or explains why it cannot.
export function addDraft(list: ListState, t: (key: string) => string): ListState {
  const split = splitArgs(list.draft);
  if (!split.ok) return { ...list, error: t(SPLIT_ERROR_TEXT[split.error]) };
  return { words: [...list.words, ...split.words], draft: "", error: null };
}

export function launchArgsChanged(stored: AgentLaunchArgs | null | undefined, terminal: string[], acp: string[]): boolean {
  return !sameWords(stored?.terminal ?? [], terminal) || !sameWords(stored?.acp ?? [], acp);
}

export function AgentLaunchSettingsDialog({
  open,
  agent,
  preference,
  workspacePath,
  windowLabel,
  busy,
  onClose,
  onSave,
}: {
  open: boolean;
  agent: Agent;
  preference: AgentLaunchPreference | undefined;
  workspacePath: string;
  windowLabel?: string;
  busy: boolean;
  onClose: () => void;
  onSave: (launchArgs: AgentLaunchArgs) => Promise<void>;
}) {
  const t = useT();
  const stored = preference?.launchArgs ?? undefined;
  const [tab, setTab] = useState<ListName>("terminal");
  const [lists, setLists] = useState<Record<ListName, ListState>>({
    terminal: freshList(stored?.terminal),
    acp: freshList(stored?.acp),
  });
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const storedKey = JSON.stringify([stored?.terminal ?? [], stored?.acp ?? []]);
  useEffect(() => {
    setLists({ terminal: freshList(stored?.terminal), acp: freshList(stored?.acp) });
    setSaveError(null);
    setTab("terminal");
  }, [agent.id, storedKey, open]);

  // The data folder of the program, where it installs the agents' protocol adapters.
  const [dataDir, setDataDir] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    void getAppInfo().then((info) => live && setDataDir(info.dataDir ?? null));
    return () => {
      live = false;
    };
  }, [open]);

  const platform = useMemo(() => clientPlatform(), []);
  const workspace = workspacePath.trim() || "~";
  const label = windowLabel || `${agent.display_name} (direct)`;
  const placeholder = t("Custom arguments");
  const previews: Record<ListName, PreviewLine[]> = {
    terminal: terminalPreview({
      baseWords: terminalBaseWords(agent),
      customWords: lists.terminal.words,
      workspace,
      windowLabel: label,
      platform,
      placeholder,
    }),
    acp: acpPreview({
      baseWords: acpBaseWords(agent, platform, dataDir),
      customWords: lists.acp.words,
      workspace,
      windowLabel: label,
      platform,
      placeholder,
    }),
  };
  const quote = platform === "windows" ? powershellQuote : posixQuote;
  const changed = launchArgsChanged(stored, lists.terminal.words, lists.acp.words);

  const update = (name: ListName, next: ListState) => setLists((current) => ({ ...current, [name]: next }));
  const save = async () => {
    setSaveError(null);
    setSaving(true);
    try {
      await onSave({ ...(stored ?? {}), terminal: lists.terminal.words, acp: lists.acp.words });
      onClose();
    } catch (error) {
      setSaveError(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const renderTab = (name: ListName) => {
    const list = lists[name];
    return (
      <TabsContent value={name} class="flex flex-col gap-2">
        <div class="flex items-center justify-between">
          <div>
            <div class="text-xs font-semibold">{name === "terminal" ? t("Launch script") : t("ACP command")}</div>
            <div class="text-[11px] text-muted-foreground">{name === "terminal" ? t("Terminal arguments") : t("Agent protocol arguments")}</div>
          </div>
          <Button variant="outline" size="xs" disabled={list.words.length === 0} onClick={() => update(name, { ...list, words: [] })}>
            {t("Reset")}
          </Button>
        </div>
        <pre data-slot="launch-preview" class="max-h-64 overflow-auto rounded-md border bg-muted p-2 font-mono text-[11px] leading-5">
          {previews[name].map((line, i) => (
            <div key={i} class="whitespace-pre">
              {line.map((part, j) =>
                part.custom && part.index !== undefined ? (
                  <span key={j} data-slot="arg-chip" class="mx-0.5 inline-flex items-center gap-1 rounded bg-primary/10 px-1 text-foreground" title={quote(list.words[part.index] ?? "")}>
                    {list.words[part.index]}
                    <button
                      type="button"
                      aria-label={t("Remove")}
                      disabled={busy}
                      class="text-muted-foreground hover:text-foreground"
                      onClick={() => update(name, { ...list, words: list.words.filter((_w, k) => k !== part.index) })}
                    >
                      ×
                    </button>
                  </span>
                ) : (
                  <span key={j} class={cn("text-muted-foreground", j > 0 && "ml-1")}>
                    {part.text}
                  </span>
                ),
              )}
            </div>
          ))}
        </pre>
        <div class="flex gap-2">
          <Input
            value={list.draft}
            placeholder={t("Argument or command-line fragment")}
            aria-label={t("Argument or command-line fragment")}
            onInput={(event: Event) => update(name, { ...list, draft: (event.target as HTMLInputElement).value })}
            onKeyDown={(event: KeyboardEvent) => {
              if (event.key === "Enter" && list.draft.trim() && !busy) {
                event.preventDefault();
                update(name, addDraft(list, t));
              }
            }}
          />
          <Button disabled={!list.draft.trim() || busy} onClick={() => update(name, addDraft(list, t))}>
            {t("Add")}
          </Button>
        </div>
        {list.error && <StatusMessage>{list.error}</StatusMessage>}
      </TabsContent>
    );
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-slot="agent-launch-settings" class="sm:max-w-2xl">
        <DialogHeader>
          <DialogTitle>{t("{{agent}} launch settings", { agent: agent.display_name })}</DialogTitle>
          <DialogDescription>{t("Configure per-agent launch arguments.")}</DialogDescription>
        </DialogHeader>
        <Tabs value={tab} onValueChange={(value) => setTab(value as ListName)} class="flex flex-col gap-2">
          <TabsList>
            <TabsTrigger value="terminal">{t("Terminal")}</TabsTrigger>
            <TabsTrigger value="acp">{t("Agent protocol")}</TabsTrigger>
          </TabsList>
          {renderTab("terminal")}
          {renderTab("acp")}
        </Tabs>
        {saveError && <StatusMessage>{saveError}</StatusMessage>}
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button disabled={!changed || busy || saving} onClick={save}>
            {t("Save")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

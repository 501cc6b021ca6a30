// Live view of what the API bridge does with each model request.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiWebSocketUrl } from "../../lib/api";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { Button } from "../../components/button";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../../components/dialog";
import {
  TAB_LABELS,
  type RecordTab,
  type RecordedRequest,
  clockTime,
  formatSize,
  mergeRecord,
  parseBridgeRecord,
  payloadBody,
  phaseDots,
  recordTabs,
  recordTitle,
  statusTone,
  tabForRecord,
  tabPayload,
} from "./bridgeRecords";

const RECONNECT_MS = 1000;
const COPIED_MS = 1400;

const TONE_CLASSES = {
  success: "bg-emerald-500/10 text-emerald-600",
  redirect: "bg-amber-500/10 text-amber-700",
  error: "bg-destructive/10 text-destructive",
  neutral: "bg-secondary text-secondary-foreground",
} as const;

export function useBridgeRecording(open: boolean) {
  const [records, setRecords] = useState<RecordedRequest[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let closing = false;
    let socket: WebSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const connect = async () => {
      let url: string;
      try {
        url = await apiWebSocketUrl("/ws/bridge-recording");
      } catch (err) {
        if (closing) return;
        setConnected(false);
        setError(errorText(err, "WebSocket error"));
        timer = setTimeout(() => void connect(), RECONNECT_MS);
        return;
      }
      if (closing) return;
      socket = new WebSocket(url);
      socket.onopen = () => {
        setConnected(true);
        setError(null);
      };
      socket.onmessage = (event: MessageEvent) => {
        if (typeof event.data !== "string") return;
        const record = parseBridgeRecord(event.data);
        if (!record) return;
        setRecords((list) => mergeRecord(list, record));
        setSelected((current) => current ?? record.recordId);
      };
      socket.onerror = () => setError("WebSocket error");
      socket.onclose = () => {
        setConnected(false);
        if (!closing) timer = setTimeout(() => void connect(), RECONNECT_MS);
      };
    };
    void connect();
    return () => {
      closing = true;
      clearTimeout(timer);
      socket?.close();
      setRecords([]);
      setSelected(null);
      setError(null);
      setConnected(false);
    };
  }, [open]);
  return { records, selected, setSelected, connected, error, clear: () => (setRecords([]), setSelected(null)) };
}

function PayloadView({ record, tab, wrap }: { record: RecordedRequest; tab: RecordTab; wrap: boolean }) {
  const t = useT();
  const payload = tabPayload(record, tab);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  if (!payload) return <div class="p-3 text-xs text-muted-foreground">{t("Empty")}</div>;
  const body = payloadBody(payload);
  const copy = async () => {
    if (!navigator.clipboard) return;
    try {
      await navigator.clipboard.writeText(body);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // no clipboard access: nothing to do
    }
  };
  return (
    <div class="flex min-h-0 flex-1 flex-col gap-1">
      <div class="flex items-center gap-2 text-[11px] text-muted-foreground">
        <span>{formatSize(payload.byteLength ?? 0)}</span>
        {payload.truncated && <span class="rounded bg-amber-500/10 px-1 text-amber-700">{t("Truncated")}</span>}
        <Button variant="ghost" size="xs" class="ml-auto" onClick={() => void copy()}>
          {copied ? t("Copied") : t("Copy")}
        </Button>
      </div>
      <pre
        data-slot="payload"
        class={cn("min-h-0 flex-1 overflow-auto rounded border bg-muted p-2 font-mono text-[11px]", wrap ? "whitespace-pre-wrap break-all" : "whitespace-pre")}
      >
        {body}
      </pre>
    </div>
  );
}

export function BridgeRecorder({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const { records, selected, setSelected, connected, error, clear } = useBridgeRecording(open);
  const [tab, setTab] = useState<RecordTab>("originalRequest");
  const [wrap, setWrap] = useState(false);
  const record = records.find((r) => r.recordId === selected) ?? records[0];
  const recordId = record?.recordId;
  useEffect(() => {
    if (record) setTab((current) => tabForRecord(record, current));
  }, [recordId]);

  return (
    <Dialog open={open} onOpenChange={() => undefined}>
      <DialogContent data-slot="bridge-recorder" showCloseButton={false} class="flex h-[85vh] max-w-[calc(100%-2rem)] flex-col sm:max-w-6xl">
        <DialogHeader class="flex-row items-start justify-between">
          <div>
            <DialogTitle>{t("Bridge recorder")}</DialogTitle>
            {error && <div class="text-xs text-destructive">{error}</div>}
          </div>
          <div class="flex items-center gap-2">
            <span class={cn("rounded-full px-2 py-0.5 text-[11px]", connected ? TONE_CLASSES.success : TONE_CLASSES.neutral)}>
              {connected ? t("Connected") : t("Disconnected")} · {records.length}
            </span>
            <Button variant="outline" size="sm" onClick={onClose}>
              {t("Close")}
            </Button>
          </div>
        </DialogHeader>
        <div class="grid min-h-0 flex-1 grid-cols-[16rem_1fr] gap-3">
          <div class="flex min-h-0 flex-col gap-1 border-r pr-2">
            <div class="flex items-center justify-between text-xs font-semibold">
              <span>{t("Requests")}</span>
              <Button variant="ghost" size="xs" onClick={clear}>
                {t("Clear")}
              </Button>
            </div>
            <div class="flex min-h-0 flex-col gap-0.5 overflow-y-auto">
              {records.length === 0 && <div class="p-2 text-xs text-muted-foreground">{t("No records")}</div>}
              {records.map((item) => (
                <button
                  key={item.recordId}
                  type="button"
                  data-slot="record-row"
                  class={cn("flex flex-col rounded px-2 py-1 text-left text-[11px] hover:bg-accent", item === record && "bg-accent")}
                  onClick={() => setSelected(item.recordId)}
                >
                  <span class="flex items-center gap-1 font-medium">
                    <span class="truncate">{recordTitle(item)}</span>
                    <span class="ml-auto text-muted-foreground">{clockTime(item.timestampMs)}</span>
                  </span>
                  <span class="text-muted-foreground">
                    {item.metadata?.clientProtocol || "client"} {"->"} {item.metadata?.upstreamProtocol || "upstream"}
                    {item.metadata?.stream ? " SSE" : ""}
                  </span>
                  <span class="flex items-center gap-1">
                    {phaseDots(item).map((dot) => (
                      <span
                        key={dot.phase}
                        title={dot.phase}
                        class={cn("size-1.5 rounded-full border border-primary", dot.seen && "bg-primary")}
                      />
                    ))}
                    {item.errors.length > 0 && <span class="text-destructive">!</span>}
                  </span>
                </button>
              ))}
            </div>
          </div>
          {record ? (
            <div class="flex min-h-0 flex-col gap-2">
              <div class="flex flex-wrap items-center gap-1.5 text-[11px]">
                <span class="font-mono">{record.requestId}</span>
                {record.serverStatus !== undefined && (
                  <span class={cn("rounded px-1", TONE_CLASSES[statusTone(record.serverStatus)])}>
                    {t("server {{status}}", { status: record.serverStatus })}
                  </span>
                )}
                {record.bridgeStatus !== undefined && (
                  <span class={cn("rounded px-1", TONE_CLASSES[statusTone(record.bridgeStatus)])}>
                    {t("bridge {{status}}", { status: record.bridgeStatus })}
                  </span>
                )}
              </div>
              <div class="flex flex-wrap gap-1 text-[11px]">
                <span class="rounded bg-secondary px-1">
                  {record.metadata?.clientProtocol || "client"} {"->"} {record.metadata?.upstreamProtocol || "upstream"}
                </span>
                <span class="rounded bg-secondary px-1">{record.metadata?.targetApiType || t("Unknown target")}</span>
                {record.metadata?.model && <span class="rounded bg-secondary px-1">{record.metadata.model}</span>}
                {record.metadata?.stream && <span class="rounded bg-secondary px-1">SSE</span>}
                {(record.metadata?.manualScope || record.metadata?.routeScope) && (
                  <span class="rounded bg-secondary px-1">{record.metadata?.manualScope || record.metadata?.routeScope}</span>
                )}
                {record.metadata?.passthrough && <span class="rounded bg-secondary px-1">passthrough</span>}
              </div>
              {record.metadata?.upstreamUrl && (
                <div class="text-[11px]">
                  <span class="text-muted-foreground">{t("URL")} </span>
                  <span class="font-mono">{record.metadata.upstreamUrl}</span>
                </div>
              )}
              {record.errors.length > 0 && <div class="text-[11px] text-destructive">{record.errors.join(" · ")}</div>}
              <div class="flex items-center gap-1 border-b">
                {recordTabs(record).map((name) => (
                  <button
                    key={name}
                    type="button"
                    role="tab"
                    aria-selected={tab === name}
                    class={cn("px-2 py-1 text-xs", tab === name ? "border-b-2 border-primary font-medium" : "text-muted-foreground")}
                    onClick={() => setTab(name)}
                  >
                    {t(TAB_LABELS[name])}
                  </button>
                ))}
                <div role="group" aria-label={t("Payload actions")} class="ml-auto">
                  <Button variant="ghost" size="xs" onClick={() => setWrap(!wrap)}>
                    {wrap ? t("No wrap") : t("Wrap")}
                  </Button>
                </div>
              </div>
              <PayloadView record={record} tab={tab} wrap={wrap} />
            </div>
          ) : (
            <div class="p-4 text-xs text-muted-foreground">{t("No record selected")}</div>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

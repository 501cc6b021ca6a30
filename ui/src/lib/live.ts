// Lists of the running daemon kept current: a websocket stream while it is open, HTTP polling
// while it is not, so that the lists keep moving while the server restarts.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { apiFetch, apiWebSocketUrl } from "./api";
import { errorText } from "./errorText";
import {
  absoluteUrl,
  array,
  boolean,
  literal,
  nullable,
  number,
  object,
  optional,
  string,
  tagged,
  unknown,
  type Infer,
  type Schema,
} from "./schema";

export const FAST_POLL_MS = 5000;
export const SLOW_POLL_MS = 15000;
export const RECONNECT_MS = 3000;

export interface LiveListState<T> {
  data: T[];
  error: string | null;
  loading: boolean;
  connected: boolean;
  everLoaded: boolean;
  refresh: () => Promise<void>;
}

/** Fetches and validates a list over HTTP; throws on a failed status or shape. */
async function fetchList<T>(httpPath: string, shape: Schema<T[]>): Promise<T[]> {
  const response = await apiFetch(httpPath);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return shape(await response.json());
}

/** One live list: `httpPath` for polling, `wsPath` for the stream, `shape` validating both. */
export function useLiveList<T>(httpPath: string, wsPath: string, shape: Schema<T[]>): LiveListState<T> {
  const [data, setData] = useState<T[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [connected, setConnected] = useState(false);
  const [everLoaded, setEverLoaded] = useState(false);

  const mounted = useRef(false);
  const socket = useRef<WebSocket | null>(null);
  const fastTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const slowTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refresh = useCallback(async () => {
    try {
      const list = await fetchList(httpPath, shape);
      if (!mounted.current) return;
      setData(list);
      setError(null);
      setEverLoaded(true);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "fetch failed"));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [httpPath, shape]);

  useEffect(() => {
    mounted.current = true;
    const startFast = () => {
      if (fastTimer.current !== null) return;
      void refresh();
      fastTimer.current = setInterval(() => void refresh(), FAST_POLL_MS);
    };
    const stopFast = () => {
      if (fastTimer.current !== null) clearInterval(fastTimer.current);
      fastTimer.current = null;
    };
    const startSlow = () => {
      if (slowTimer.current !== null) return;
      slowTimer.current = setInterval(() => void refresh(), SLOW_POLL_MS);
    };
    const stopSlow = () => {
      if (slowTimer.current !== null) clearInterval(slowTimer.current);
      slowTimer.current = null;
    };
    const live = () => {
      const ws = socket.current;
      return ws !== null && ws.readyState !== WebSocket.CLOSED && ws.readyState !== WebSocket.CLOSING;
    };
    const connect = async () => {
      if (!mounted.current || live()) return;
      const url = await apiWebSocketUrl(wsPath);
      if (!mounted.current || live()) return;
      const ws = new WebSocket(url);
      socket.current = ws;
      ws.onopen = () => {
        if (socket.current !== ws) return;
        setConnected(true);
        setError(null);
        stopFast();
        void refresh();
        startSlow();
      };
      ws.onmessage = (message: MessageEvent) => {
        if (socket.current !== ws) return;
        try {
          const list = shape(JSON.parse(String(message.data)));
          setData(list);
          setError(null);
          setLoading(false);
          setEverLoaded(true);
        } catch (failure) {
          console.error(`[${wsPath}] bad frame:`, failure);
        }
      };
      ws.onclose = () => {
        if (socket.current !== ws) return;
        stopSlow();
        setConnected(false);
        socket.current = null;
        startFast();
        if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current);
        reconnectTimer.current = setTimeout(() => {
          reconnectTimer.current = null;
          void connect();
        }, RECONNECT_MS);
      };
    };
    void connect();
    return () => {
      mounted.current = false;
      stopFast();
      stopSlow();
      if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current);
      reconnectTimer.current = null;
      const ws = socket.current;
      socket.current = null;
      if (ws) {
        ws.onclose = null;
        ws.close();
      }
    };
  }, [httpPath, wsPath, shape, refresh]);

  return { data, error, loading, connected, everLoaded, refresh };
}

// The three lists of the main shell.

const channelEntry = object({
  instance_id: optional(string),
  kind: string,
  version: optional(nullable(string), null),
  plugin_dir: optional(nullable(string), null),
  status: literal("not_started", "spawning", "running", "crashed", "stopped"),
  reason: optional(nullable(string), null),
});

export type ChannelEntry = Omit<Infer<typeof channelEntry>, "instance_id"> & { instance_id: string };

export const channelListSchema: Schema<ChannelEntry[]> = (value, path) =>
  array(channelEntry)(value, path).map((entry) => ({ ...entry, instance_id: entry.instance_id ?? entry.kind }));

const tunnelStatus = tagged("state", {
  running: object({}),
  awaiting_approval: object({ url: absoluteUrl }),
  stopped: object({ reason: string }),
  failed: object({ error: string }),
});

export const tunnelListSchema = array(
  object({
    provider: string,
    url: nullable(string),
    status: tunnelStatus,
    uptime_secs: number,
  }),
);
export type TunnelEntry = Infer<typeof tunnelListSchema>[number];

const runState = literal("ready", "running", "completed", "error");

export const agentRuntimeListSchema = array(
  object({
    thread_id: string,
    channel_kind: string,
    chat_id: string,
    attached_routes: optional(array(object({ channel_kind: string, chat_id: string })), []),
    cli_kind: nullable(string),
    profile: nullable(string),
    profile_label: optional(nullable(string), null),
    session_id: nullable(string),
    workspace: nullable(string),
    busy: boolean,
    failed: nullable(string),
    started_at: number,
    agent_name: nullable(string),
    agent_title: nullable(string),
    agent_version: nullable(string),
    multi_agent_turns: array(
      object({
        id: string,
        mode: literal("parallel", "collaboration", "brainstorming"),
        status: runState,
        agents: array(string),
        created_at: string,
        updated_at: string,
      }),
    ),
    subagents: array(
      object({
        id: string,
        turn_id: string,
        name: string,
        agent_id: string,
        profile_id: optional(string),
        session_id: optional(string),
        status: runState,
        branch: string,
        worktree: string,
        task: optional(string),
        last_error: optional(string),
        report: optional(unknown),
        created_at: string,
        updated_at: string,
      }),
    ),
  }),
);
export type AgentRuntimeEntry = Infer<typeof agentRuntimeListSchema>[number];

async function act(path: string, method: "POST" | "DELETE", connected: boolean, refresh: () => Promise<void>) {
  const response = await apiFetch(path, { method });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  if (!connected) await refresh();
}

export interface ChannelsState extends Omit<LiveListState<ChannelEntry>, "data"> {
  channels: ChannelEntry[];
  start: (id: string) => Promise<void>;
  stop: (id: string) => Promise<void>;
  restart: (id: string) => Promise<void>;
}

export function useChannelsState(): ChannelsState {
  const { data, ...list } = useLiveList("/api/channels", "/ws/channels", channelListSchema);
  const action = (name: "start" | "stop" | "restart") => async (id: string) => {
    try {
      await act(`/api/channels/${encodeURIComponent(id)}/${name}`, "POST", list.connected, list.refresh);
    } catch (failure) {
      console.error(`[useChannelsState] ${name} ${id} failed:`, failure);
    }
  };
  return { ...list, channels: data, start: action("start"), stop: action("stop"), restart: action("restart") };
}

export interface TunnelsState extends Omit<LiveListState<TunnelEntry>, "data"> {
  tunnels: TunnelEntry[];
  kill: (provider: string) => Promise<void>;
}

export function useTunnelsState(): TunnelsState {
  const { data, ...list } = useLiveList("/api/tunnels", "/ws/tunnels", tunnelListSchema);
  const kill = async (provider: string) => {
    try {
      await act(`/api/tunnels/${encodeURIComponent(provider)}`, "DELETE", list.connected, list.refresh);
    } catch (failure) {
      console.error(`[useTunnelsState] kill ${provider} failed:`, failure);
    }
  };
  return { ...list, tunnels: data, kill };
}

export interface AgentsRuntimeState extends Omit<LiveListState<AgentRuntimeEntry>, "data"> {
  agents: AgentRuntimeEntry[];
}

export function useAgentsRuntimeState(): AgentsRuntimeState {
  const { data, ...list } = useLiveList("/api/agents/runtime", "/ws/agents/runtime", agentRuntimeListSchema);
  return { ...list, agents: data };
}

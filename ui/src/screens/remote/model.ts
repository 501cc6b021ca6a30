// The Remote tab's pure logic: which channels and tunnels it lists and how,
// the channel agent choices it keeps in settings, and the save chain that
// keeps a slow save from overwriting newer edits.

import { agentProfileId, canLaunch } from "../launch/launchModel";
import type { LauncherPreferences, ProfileSummary } from "../launch/types";
import { isPlainObject, type JsonObject, type SettingsPatch } from "../../lib/settings-patch";

export interface ChannelEntry {
  instance_id: string;
  kind: string;
  version: string | null;
  plugin_dir: string | null;
  status: string;
  reason: string | null;
}

export interface TunnelStatus {
  state: string;
  url?: string;
  reason?: string;
  error?: string;
}

export interface TunnelEntry {
  provider: string;
  url: string | null;
  status: TunnelStatus;
  uptime_secs: number;
}

export interface AgentRuntimeEntry {
  thread_id: string;
  channel_kind: string;
  attached_routes: Array<{ channel_kind: string; chat_id?: string }>;
  cli_kind: string | null;
  agent_title?: string | null;
  agent_name?: string | null;
  session_id: string | null;
  workspace: string | null;
  busy: boolean;
}

export interface AgentInfo {
  id: string;
  display_name: string;
}

// The launcher preferences as `launcher_get_preferences` answers them: the launch screen's record.
export type { LauncherPreferences } from "../launch/types";

export type Tone = "good" | "warning" | "danger" | "muted";

export const FOLLOW_DEFAULT = "__default__";
export const DIRECT = "direct";

const CHANNEL_NAMES: Record<string, string> = {
  dingtalk: "DingTalk",
  discord: "Discord",
  feishu: "Feishu",
  qqbot: "QQ Bot",
  slack: "Slack",
  telegram: "Telegram",
  wechat: "WeChat",
  wecom: "WeCom",
};

export function capitalise(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

export function channelDisplayName(id: string): string {
  return CHANNEL_NAMES[id] ?? capitalise(id);
}

/** Third-party logos are not shipped: every icon is the name's first letter. */
export function iconLetter(name: string): string {
  return (name.trim()[0] ?? "?").toUpperCase();
}

const CHANNEL_STATUS: Record<string, [string, Tone]> = {
  running: ["Running", "good"],
  spawning: ["Spawning", "warning"],
  crashed: ["Crashed", "danger"],
  stopped: ["Stopped", "muted"],
  not_started: ["Not started", "muted"],
};

export function channelStatus(entry: ChannelEntry | undefined): { label: string; tone: Tone } {
  const known = entry ? CHANNEL_STATUS[entry.status] : undefined;
  if (!known) return { label: "Configured", tone: "muted" };
  return { label: known[0], tone: known[1] };
}

const TUNNEL_STATUS: Record<string, [string, Tone]> = {
  running: ["Running", "good"],
  awaiting_approval: ["Action required", "warning"],
  failed: ["Failed", "danger"],
  stopped: ["Stopped", "muted"],
};

export function tunnelStatus(entry: TunnelEntry): { label: string; tone: Tone; detail: string | null } {
  const state = entry.status?.state ?? "";
  const [label, tone] = TUNNEL_STATUS[state] ?? [capitalise(state), "muted" as Tone];
  let detail: string | null = null;
  if (state === "failed") detail = entry.status.error ?? null;
  else if (state === "stopped") detail = entry.status.reason ?? null;
  else if (state === "awaiting_approval") detail = "Tailscale Funnel approval required";
  return { label, tone, detail: detail === "" ? null : detail };
}

export function channelRunning(entry: ChannelEntry | undefined): boolean {
  return entry?.status === "running" || entry?.status === "spawning";
}

/** The ids in im.order: texts trimmed, empty ones and repeats dropped. */
export function channelOrder(settings: JsonObject): string[] {
  const im = isPlainObject(settings.im) ? settings.im : {};
  const order = Array.isArray(im.order) ? im.order : [];
  const out: string[] = [];
  for (const item of order) {
    if (typeof item !== "string") continue;
    const id = item.trim();
    if (id !== "" && !out.includes(id)) out.push(id);
  }
  return out;
}

function keysOf(value: unknown): string[] {
  return isPlainObject(value) ? Object.keys(value) : [];
}

export function channelIds(channels: ChannelEntry[], settings: JsonObject): string[] {
  const remote = isPlainObject(settings.remote) ? settings.remote : {};
  const all: string[] = [];
  for (const id of [...channels.map((c) => c.instance_id), ...keysOf(settings.channels), ...keysOf(remote.channels)]) {
    if (id !== "web" && !all.includes(id)) all.push(id);
  }
  const order = channelOrder(settings).filter((id) => all.includes(id));
  const rest = all
    .filter((id) => !order.includes(id))
    .sort((a, b) => channelDisplayName(a).localeCompare(channelDisplayName(b)));
  return [...order, ...rest];
}

export function withChannelOrder(settings: JsonObject, ids: string[]): JsonObject {
  const im: JsonObject = isPlainObject(settings.im) ? { ...settings.im } : {};
  if (ids.length > 0) im.order = [...ids];
  else delete im.order;
  const out = { ...settings };
  if (Object.keys(im).length > 0) out.im = im;
  else delete out.im;
  return out;
}

export function moveItem<T>(list: T[], from: number, to: number): T[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list;
  const out = list.slice();
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

export interface ChannelChoice {
  agent: string;
  profile: string;
}

export function channelChoice(settings: JsonObject, id: string): ChannelChoice {
  const remote = isPlainObject(settings.remote) ? settings.remote : {};
  const channels = isPlainObject(remote.channels) ? remote.channels : {};
  const entry = isPlainObject(channels[id]) ? channels[id] : {};
  return {
    agent: typeof entry.agent_id === "string" && entry.agent_id !== "" ? entry.agent_id : FOLLOW_DEFAULT,
    profile: typeof entry.profile_id === "string" && entry.profile_id !== "" ? entry.profile_id : FOLLOW_DEFAULT,
  };
}

/** Writes one field of a channel's choice; empty records are pruned up to remote. */
export function withChannelChoice(
  settings: JsonObject,
  id: string,
  field: "agent_id" | "profile_id",
  value: string,
): JsonObject {
  const remote: JsonObject = isPlainObject(settings.remote) ? { ...settings.remote } : {};
  const channels: JsonObject = isPlainObject(remote.channels) ? { ...remote.channels } : {};
  const entry: JsonObject = isPlainObject(channels[id]) ? { ...channels[id] } : {};
  if (value === FOLLOW_DEFAULT) delete entry[field];
  else entry[field] = value;
  if (field === "agent_id") delete entry.profile_id;
  if (Object.keys(entry).length > 0) channels[id] = entry;
  else delete channels[id];
  if (Object.keys(channels).length > 0) remote.channels = channels;
  else delete remote.channels;
  const out = { ...settings };
  if (Object.keys(remote).length > 0) out.remote = remote;
  else delete out.remote;
  return out;
}

/** Applies a channel's shown choice onto other settings (for saving onto the last saved ones). */
export function applyChannelChoice(base: JsonObject, id: string, choice: ChannelChoice): JsonObject {
  let out = withChannelChoice(base, id, "agent_id", choice.agent);
  out = withChannelChoice(out, id, "profile_id", choice.profile);
  return out;
}

export const AGENT_DISPLAY_ORDER = ["claude", "codex", "pi", "gemini", "opencode", "cursor", "kiro", "qwen-code"];

export function orderAgentsForDisplay<T extends AgentInfo>(agents: T[]): T[] {
  const known = AGENT_DISPLAY_ORDER.flatMap((id) => agents.filter((a) => a.id === id));
  const rest = agents
    .filter((a) => !AGENT_DISPLAY_ORDER.includes(a.id))
    .sort((a, b) => a.display_name.localeCompare(b.display_name));
  return [...known, ...rest];
}

export function appDefaultAgent(prefs: LauncherPreferences | null, agents: AgentInfo[]): string {
  return prefs?.defaultAgent || agents[0]?.id || "codex";
}

/** The profile an agent launches with by default, per the launcher preferences. */
export function agentProfile(prefs: LauncherPreferences | null, agentId: string): string | null {
  return agentProfileId(prefs, agentId);
}

export function effectiveAgent(choice: ChannelChoice, prefs: LauncherPreferences | null, agents: AgentInfo[]): string {
  return choice.agent === FOLLOW_DEFAULT ? appDefaultAgent(prefs, agents) : choice.agent;
}

export function effectiveProfile(
  choice: ChannelChoice,
  prefs: LauncherPreferences | null,
  agents: AgentInfo[],
): string {
  if (choice.profile !== FOLLOW_DEFAULT) return choice.profile;
  return agentProfile(prefs, effectiveAgent(choice, prefs, agents)) || DIRECT;
}

export function runtimesForChannel(runtimes: AgentRuntimeEntry[], id: string): AgentRuntimeEntry[] {
  return runtimes.filter(
    (r) => r.channel_kind === id || (r.attached_routes ?? []).some((route) => route.channel_kind === id),
  );
}

export function lastPathSegment(path: string | null | undefined): string | null {
  if (!path) return null;
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : null;
}

/**
 * Settings writes from one screen, strictly one after another. Each save is
 * prepared when its turn comes; its answer becomes the last saved settings
 * and replaces the shown settings only when they are still the ones the save
 * started from, so a slow save never overwrites newer edits.
 */
export class SaveChain {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly save: (patch: SettingsPatch) => Promise<{ settings: JsonObject }>,
    private readonly shown: () => JsonObject,
    private readonly setShown: (settings: JsonObject) => void,
    private readonly setSaved: (settings: JsonObject) => void,
  ) {}

  enqueue(prepare: () => { patch: SettingsPatch; startedFrom: JsonObject }): Promise<JsonObject> {
    const run = this.tail.then(async () => {
      const { patch, startedFrom } = prepare();
      const result = await this.save(patch);
      this.setSaved(result.settings);
      if (this.shown() === startedFrom) this.setShown(result.settings);
      return result.settings;
    });
    this.tail = run.catch(() => undefined);
    return run;
  }
}

export type ProfileInfo = ProfileSummary;

/** The profiles offered for an agent: those that can launch it (natively or through the bridge). */
export function profilesForAgent(profiles: ProfileSummary[], agentId: string, prefs: LauncherPreferences | null): ProfileSummary[] {
  return profiles.filter((p) => canLaunch(p, agentId, prefs));
}

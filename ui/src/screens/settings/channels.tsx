// The "IM Channel" and "Tunnel" tabs: the shared channel and tunnel panels over the dialog's form.

import { Button } from "../../components/button";
import { ChannelsPanel } from "../onboarding/ChannelsPanel";
import { TunnelPanel } from "../onboarding/TunnelPanel";
import type { TabContext } from "./context";
import { buildChannels, buildTunnel } from "./model";

export function TunnelTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const save = (restart: boolean) =>
    ctx.apply({
      busy: restart ? "tunnel-restart" : "tunnel",
      build: (settings) => buildTunnel(settings, form),
      followUp: restart ? "restart" : "none",
      success: restart ? "Tunnel settings applied." : "Tunnel settings saved.",
      notify: restart,
    });
  return (
    <div data-slot="settings-tunnel" class="space-y-4">
      <TunnelPanel
        providers={ctx.tunnels.map((provider) => ({ id: provider.id, display_name: provider.display_name ?? provider.id }))}
        fields={form}
        onChange={ctx.setForm}
        showProviderSelect
        compact
      />
      <div class="flex justify-end gap-2">
        <Button variant="outline" disabled={!ready} onClick={() => save(false)}>
          {busy === "tunnel" ? t("Saving…") : t("Save")}
        </Button>
        <Button disabled={!ready} onClick={() => save(true)}>
          {busy === "tunnel-restart" ? t("Restarting services…") : t("Save & Restart Services")}
        </Button>
      </div>
    </div>
  );
}

export function ImChannelTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const installingIds = [...ctx.installing].filter((key) => key.startsWith("im:")).map((key) => key.slice(3));
  const configChange = (id: string, key: string, value: string) =>
    ctx.setForm({ channelConfigs: { ...form.channelConfigs, [id]: { ...form.channelConfigs[id], [key]: value } } });
  return (
    <div data-slot="settings-im" class="space-y-4">
      <ChannelsPanel
        registry={ctx.registry}
        discovered={ctx.discovered}
        enabled={form.enabledChannels}
        configs={form.channelConfigs}
        verbose={form.channelVerbose}
        installing={installingIds}
        signIn={ctx.signIn}
        onToggle={(id, on) => {
          const others = form.enabledChannels.filter((existing) => existing !== id);
          ctx.setForm({ enabledChannels: on ? [...others, id] : others });
        }}
        onConfigChange={configChange}
        onVerboseChange={(id, flag, value) => {
          const current = form.channelVerbose[id] ?? { show_thinking: false, show_tool_use: false };
          ctx.setForm({ channelVerbose: { ...form.channelVerbose, [id]: { ...current, [flag]: value } } });
        }}
        onInstall={(id) => void ctx.installManaged("im", id)}
        switchSize="sm"
        compact
        focusPluginId={ctx.focusPluginId}
      />
      <div class="flex justify-end">
        <Button
          disabled={!ready}
          onClick={() =>
            ctx.apply({
              busy: "im",
              build: (settings) => buildChannels(settings, { registry: ctx.registry, discovered: ctx.discovered }, form),
              followUp: "sync",
              success: "IM Channel settings applied.",
            })
          }
        >
          {busy === "im" ? t("Applying…") : t("Apply IM Channel Settings")}
        </Button>
      </div>
    </div>
  );
}

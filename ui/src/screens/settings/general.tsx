// The "General", "Agents" and "Proxy" tabs.

import { getAuthToken } from "../../lib/api";
import { invoke, pickPath } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { replaceAppPath } from "../../lib/navigation";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { Checkbox } from "../../components/checkbox";
import { Input } from "../../components/input";
import { Switch } from "../../components/switch";
import { restartAndFetchToken } from "./apply";
import type { TabContext } from "./context";
import { buildAgents, buildGeneral, buildProxy, sortAgents, type InstallPathMode, type SettingsForm } from "./model";
import { Row, Select, TabHeader, Warning, maskSecret } from "./parts";

export function GeneralTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;

  const applyGeneral = (change: Partial<Pick<SettingsForm, "defaultWorkspace" | "installPathMode" | "portableToolchain">>) => {
    const general = {
      defaultWorkspace: form.defaultWorkspace,
      installPathMode: form.installPathMode,
      portableToolchain: form.portableToolchain,
      ...change,
    };
    ctx.setForm(change);
    return ctx.apply({
      busy: "general",
      build: (settings) => buildGeneral(settings, general),
      followUp: "reload",
      success: "General settings applied.",
    });
  };

  const choose = async () => {
    let picked: string | string[] | null;
    try {
      picked = await pickPath({ directory: true, title: t("Choose Default Workspace"), defaultPath: form.defaultWorkspace });
    } catch (error) {
      ctx.setNotice({ variant: "error", message: errorText(error) });
      return;
    }
    const path = (Array.isArray(picked) ? picked[0] : picked)?.trim();
    if (path) await applyGeneral({ defaultWorkspace: path });
  };

  const copy = async (value: string) => {
    try {
      await navigator.clipboard.writeText(value);
      ctx.setNotice({ variant: "success", message: "Copied" });
    } catch (error) {
      ctx.setNotice({ variant: "error", message: errorText(error) });
    }
  };

  const restart = async () => {
    ctx.setBusy("restart-services");
    ctx.setNotice(null);
    try {
      const token = await restartAndFetchToken({
        restartServices: () => invoke("restart_services"),
        fetchToken: getAuthToken,
      });
      ctx.setToken(token ?? "");
      ctx.onServicesRestarted?.();
      ctx.setNotice({ variant: "success", message: "Services restarted." });
    } catch (error) {
      ctx.setNotice({ variant: "error", message: errorText(error) });
    } finally {
      ctx.setBusy("idle");
    }
  };

  const tokenText = ctx.loading ? t("Loading…") : ctx.token ? maskSecret(ctx.token) : t("Unavailable");

  return (
    <div data-slot="settings-general" class="space-y-4">
      <TabHeader title={t("General")} description={t("Manage local service controls and rerun setup when needed.")} />
      <div>
        <Row label={t("Default System Workspace")} hint={t("New launch and IM workspaces are created under this folder.")}>
          {form.defaultWorkspace && (
            <>
              <code class="max-w-64 truncate text-xs" title={form.defaultWorkspace}>
                {form.defaultWorkspace}
              </code>
              <Button size="sm" variant="ghost" onClick={() => copy(form.defaultWorkspace)}>
                {t("Copy")}
              </Button>
            </>
          )}
          <Button size="sm" variant="outline" disabled={!ready} onClick={choose}>
            {busy === "general" ? t("Saving…") : t("Choose")}
          </Button>
        </Row>
        <Row
          label={t("Install Path")}
          hint={t("Choose where Quillbay installs and selects agent CLIs when no manual executable path is set.")}
        >
          <Select
            aria-label={t("Install Path")}
            value={form.installPathMode}
            disabled={!ready}
            options={[
              { value: "system", label: t("System") },
              { value: "managed", label: t("Managed") },
            ]}
            onValueChange={(value) => applyGeneral({ installPathMode: value as InstallPathMode })}
          />
        </Row>
        <Row
          label={t("Toolchain")}
          hint={t("Choose whether installs and launches use system runtime tools or Quillbay's portable runtime.")}
        >
          <Select
            aria-label={t("Toolchain")}
            value={form.portableToolchain ? "portable" : "system"}
            disabled={!ready}
            options={[
              { value: "system", label: t("System") },
              { value: "portable", label: t("Portable") },
            ]}
            onValueChange={(value) => applyGeneral({ portableToolchain: value === "portable" })}
          />
        </Row>
        <Row label={t("Auth Token")} hint={t("Current local service token from auth.json. Regenerated when services restart.")}>
          <code data-slot="settings-token" class="text-xs">
            {tokenText}
          </code>
          <Button size="sm" variant="ghost" disabled={!ctx.token || busy !== "idle"} onClick={() => copy(ctx.token)}>
            {t("Copy")}
          </Button>
        </Row>
        <Row label={t("Restart Services")} hint={t("Restart Quillbay runtime services after local changes.")}>
          <Button size="sm" variant="outline" disabled={!ready} onClick={restart}>
            {busy === "restart-services" ? t("Restarting services…") : t("Restart")}
          </Button>
        </Row>
        <Row label={t("Rerun Onboarding")} hint={t("Open the configuration wizard again.")}>
          <Button size="sm" variant="outline" onClick={() => replaceAppPath("/onboarding")}>
            {t("Open Config Wizard")}
          </Button>
        </Row>
      </div>
    </div>
  );
}

export function AgentsTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  const shown = sortAgents(ctx.agents).filter((agent) => agent.built_in !== true);

  const toggle = (id: string, on: boolean) => {
    const enabled = form.enabledAgents.filter((existing) => existing !== id);
    ctx.setForm({ enabledAgents: on ? [...enabled, id] : enabled });
  };

  const uninstall = async (mcp: boolean) => {
    ctx.setBusy(mcp ? "uninstall-mcp" : "uninstall-skills");
    ctx.setNotice(null);
    try {
      await invoke("uninstall_agent_integrations", { removeMcp: mcp, removeSkills: !mcp });
      ctx.setNotice({
        variant: "success",
        message: mcp ? "Legacy Quillbay MCP entries removed." : "Legacy Quillbay skill files removed.",
      });
    } catch (error) {
      ctx.setNotice({ variant: "error", message: errorText(error) });
    } finally {
      ctx.setBusy("idle");
    }
  };

  return (
    <div data-slot="settings-agents" class="space-y-4">
      <TabHeader
        title={t("Agents")}
        description={t("Choose which CLIs appear in Launch and new IM sessions. Running sessions continue.")}
      />
      <div class="grid grid-cols-2 gap-2 sm:grid-cols-3">
        {shown.map((agent) => {
          const on = form.enabledAgents.includes(agent.id);
          return (
            <label key={agent.id} data-agent={agent.id} class="flex cursor-pointer items-center gap-2 rounded-md border p-2 text-sm">
              <Checkbox checked={on} aria-label={agent.display_name ?? agent.id} onCheckedChange={(next) => toggle(agent.id, next)} />
              <BrandIcon kind="cli" id={agent.id} label={agent.display_name ?? agent.id} class="size-5" />
              <span>{agent.display_name ?? agent.id}</span>
            </label>
          );
        })}
      </div>
      {form.enabledAgents.length === 0 && (
        <Warning>{t("No agents are enabled. Launch will stay hidden until at least one agent is selected.")}</Warning>
      )}
      <div>
        <Row label={t("Uninstall legacy MCP")} hint={t("Remove legacy Quillbay MCP entries from old global config.")}>
          <Button size="sm" variant="outline" disabled={busy !== "idle"} onClick={() => uninstall(true)}>
            {busy === "uninstall-mcp" ? t("Removing…") : t("Remove")}
          </Button>
        </Row>
        <Row label={t("Uninstall legacy skill")} hint={t("Remove legacy Quillbay skill files from old global folders.")}>
          <Button size="sm" variant="outline" disabled={busy !== "idle"} onClick={() => uninstall(false)}>
            {busy === "uninstall-skills" ? t("Removing…") : t("Remove")}
          </Button>
        </Row>
      </div>
      <div class="flex justify-end">
        <Button
          disabled={!ready}
          onClick={() =>
            ctx.apply({
              busy: "agents",
              build: (settings) => buildAgents(settings, ctx.agents, form.enabledAgents),
              followUp: "reload",
              success: "Agent settings applied.",
            })
          }
        >
          {busy === "agents" ? t("Applying…") : t("Apply Agent Settings")}
        </Button>
      </div>
    </div>
  );
}

export function ProxyTab({ ctx }: { ctx: TabContext }) {
  const { t, form, ready, busy } = ctx;
  return (
    <div data-slot="settings-proxy" class="space-y-4">
      <TabHeader
        title={t("Proxy")}
        description={t("Configure the HTTP proxy used by profile provider requests that opt in from profile settings.")}
      />
      <Row label={t("Enable HTTP proxy")} hint={t("Allow profiles to opt in to this HTTP proxy.")}>
        <Switch
          aria-label={t("Enable HTTP proxy")}
          checked={form.proxyEnabled}
          onCheckedChange={(on) => ctx.setForm({ proxyEnabled: on })}
        />
      </Row>
      <label class="block space-y-1 text-sm">
        <span class="font-medium">{t("HTTP proxy URL")}</span>
        <Input
          value={form.proxyUrl}
          placeholder="http://127.0.0.1:7890"
          onInput={(event: Event) => ctx.setForm({ proxyUrl: (event.currentTarget as HTMLInputElement).value })}
        />
      </label>
      <label class="block space-y-1 text-sm">
        <span class="font-medium">{t("Proxy bypass list")}</span>
        <Input
          value={form.proxyBypass}
          placeholder="localhost,127.0.0.1,::1"
          onInput={(event: Event) => ctx.setForm({ proxyBypass: (event.currentTarget as HTMLInputElement).value })}
        />
        <span class="text-xs text-muted-foreground">{t("Comma-separated hosts, domains, or IPs that should connect directly.")}</span>
      </label>
      <div class="flex justify-end">
        <Button
          disabled={!ready}
          onClick={() =>
            ctx.apply({
              busy: "proxy",
              build: (settings) => buildProxy(settings, form),
              followUp: "reload",
              success: "Proxy settings applied.",
            })
          }
        >
          {busy === "proxy" ? t("Applying…") : t("Apply Proxy Settings")}
        </Button>
      </div>
    </div>
  );
}

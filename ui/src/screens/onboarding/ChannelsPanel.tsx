import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { Button } from "../../components/button";
import { Input } from "../../components/input";
import { Switch } from "../../components/switch";
import { ExternalLinkIcon, LoaderIcon } from "../../components/icons";
import { QrCode } from "./QrCode";
import {
  IDLE,
  SignInController,
  defaultText,
  fieldLabel,
  isBusy,
  isSecretKey,
  signInMethod,
  type SignInState,
} from "./sign-in";
import type { DiscoveredPlugin, RegistryPlugin, VerboseFlags } from "./wizard-model";

export type ConfigChange = (pluginId: string, key: string, value: string) => void;

export interface SignIn {
  states: Record<string, SignInState>;
  start: (pluginId: string, params?: Record<string, unknown>) => void;
  cancel: (pluginId: string) => void;
}

/**
 * The sign-in controller of a screen. While `active` is false, and when the
 * screen goes away, sign-ins in progress are cancelled.
 */
export function useSignIn(
  active: boolean,
  plugins: DiscoveredPlugin[],
  configs: Record<string, Record<string, string>>,
  configChange: ConfigChange,
): SignIn {
  const latest = useRef({ plugins, configs, configChange });
  latest.current = { plugins, configs, configChange };
  const [controller] = useState(
    () =>
      new SignInController({
        invoke: (command, args) => invoke(command, args),
        errorText,
        plugins: () => latest.current.plugins,
        configs: () => latest.current.configs,
        configChange: (id, key, value) => latest.current.configChange(id, key, value),
      }),
  );
  const [states, setStates] = useState(controller.all);
  useEffect(() => controller.watch(() => setStates(controller.all)), [controller]);
  useEffect(() => {
    if (!active) controller.deactivate();
  }, [active, controller]);
  useEffect(() => () => controller.deactivate(), [controller]);
  return {
    states,
    start: (id, params) => void controller.start(id, params),
    cancel: (id) => controller.cancel(id),
  };
}

export function SignInBox({
  plugin,
  state = IDLE,
  onStart,
  onCancel,
}: {
  plugin: DiscoveredPlugin;
  state?: SignInState;
  onStart: (params?: Record<string, unknown>) => void;
  onCancel: () => void;
}) {
  const t = useT();
  const [phone, setPhone] = useState("");
  const method = signInMethod(plugin);
  if (method === null) return null;
  const pairing = method === "pairing_code";
  const busy = isBusy(state);
  const main = state.status === "connected" ? "Reconnect" : busy ? "Waiting…" : "Connect";
  return (
    <div data-slot="sign-in-box" class="flex flex-col gap-2 rounded-md border p-3">
      <div>
        <div class="text-xs font-semibold">{t(pairing ? "Phone pairing" : "QR Login")}</div>
        <p class="text-xs text-muted-foreground">
          {t(
            pairing
              ? "Enter the country code and phone number as digits, without +, to generate a pairing code."
              : "Generate a QR code, scan it with the app, then wait for authorization.",
          )}
        </p>
      </div>
      {pairing && (
        <label class="flex flex-col gap-1 text-xs font-medium">
          <span>{t("Phone number")}</span>
          <Input
            type="tel"
            value={phone}
            disabled={busy}
            placeholder={t("Country code and phone number, digits only")}
            onInput={(e: Event) => setPhone((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
      )}
      <div class="flex items-center gap-2">
        <Button
          size="sm"
          disabled={busy || (pairing && phone.trim() === "")}
          onClick={() => onStart(pairing ? { phoneNumber: phone.trim() } : undefined)}
        >
          {busy && <LoaderIcon class="size-3.5 animate-spin" />}
          {t(main)}
        </Button>
        {busy && (
          <Button size="sm" variant="outline" onClick={onCancel}>
            {t("Cancel")}
          </Button>
        )}
      </div>
      {state.message && (
        <p
          data-slot="sign-in-message"
          class={cn(
            "text-xs",
            state.status === "error" && "text-destructive",
            state.status === "connected" && "text-emerald-600",
          )}
        >
          {t(state.message)}
        </p>
      )}
      {!pairing && state.qrCodeUrl && (
        <div class="flex flex-col items-start gap-1">
          <QrCode value={state.qrCodeUrl} title={t("QR code")} />
          <p class="text-xs text-muted-foreground">{t("Scan with the app and confirm on your phone.")}</p>
        </div>
      )}
      {pairing && state.pairingCode && (
        <div>
          <div class="text-xs text-muted-foreground">{t("Pairing code")}</div>
          <div aria-live="polite" class="font-mono text-2xl font-semibold tracking-widest">
            {state.pairingCode}
          </div>
        </div>
      )}
    </div>
  );
}

export interface ChannelsPanelProps {
  registry: RegistryPlugin[];
  discovered: DiscoveredPlugin[];
  enabled: ReadonlySet<string> | readonly string[];
  configs: Record<string, Record<string, string>>;
  verbose: Record<string, VerboseFlags>;
  installing: ReadonlySet<string> | readonly string[];
  signIn: SignIn;
  onToggle: (id: string, on: boolean) => void;
  onConfigChange: ConfigChange;
  onVerboseChange: (id: string, flag: keyof VerboseFlags, value: boolean) => void;
  onInstall: (id: string) => void;
  switchSize?: "default" | "sm";
  compact?: boolean;
  description?: string;
  focusPluginId?: string | null;
  notice?: ComponentChildren;
}

const has = (set: ReadonlySet<string> | readonly string[], id: string) =>
  Array.isArray(set) ? set.includes(id) : (set as ReadonlySet<string>).has(id);

export function ChannelsPanel(props: ChannelsPanelProps) {
  const t = useT();
  const sections = useRef(new Map<string, HTMLElement>());
  useEffect(() => {
    if (!props.focusPluginId) return;
    const frame = requestAnimationFrame(() => {
      sections.current.get(props.focusPluginId!)?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    });
    return () => cancelAnimationFrame(frame);
  }, [props.focusPluginId, props.registry, props.discovered]);
  return (
    <section data-slot="channels-panel" class="flex flex-col gap-3">
      <div>
        <h3 class="text-sm font-semibold">{t("Messaging apps")}</h3>
        <p class="text-xs text-muted-foreground">
          {t(
            props.description ??
              "Connect messaging apps to vibe code from your phone. Install plugins from the registry, then configure and enable them.",
          )}
        </p>
      </div>
      {props.notice}
      {props.registry.map((plugin) => {
        const found = props.discovered.find((p) => p.id === plugin.id);
        const on = has(props.enabled, plugin.id);
        const schema = found?.configSchema;
        const required = new Set(schema?.required ?? []);
        const config = props.configs[plugin.id] ?? {};
        const flags = props.verbose[plugin.id] ?? { show_thinking: false, show_tool_use: false };
        return (
          <div
            key={plugin.id}
            data-plugin={plugin.id}
            ref={(el) => {
              if (el) sections.current.set(plugin.id, el);
              else sections.current.delete(plugin.id);
            }}
            class="rounded-md border p-3"
          >
            <div class="flex items-start justify-between gap-3">
              <div class="min-w-0">
                <div class="flex items-center gap-2 text-sm font-medium">
                  <span>{plugin.name}</span>
                  {plugin.github && (
                    <a
                      href={plugin.github}
                      target="_blank"
                      rel="noopener noreferrer"
                      title={t("View on GitHub")}
                      aria-label={t("View on GitHub")}
                      class="text-muted-foreground hover:text-foreground"
                    >
                      <ExternalLinkIcon class="size-3.5" />
                    </a>
                  )}
                </div>
                {plugin.description && <p class="text-xs text-muted-foreground">{t(plugin.description)}</p>}
              </div>
              {found ? (
                <Switch
                  size={props.switchSize}
                  checked={on}
                  aria-label={t("Toggle {{name}}", { name: plugin.name })}
                  onCheckedChange={(value) => props.onToggle(plugin.id, value)}
                />
              ) : has(props.installing, plugin.id) ? (
                <Button size="sm" variant="outline" disabled>
                  <LoaderIcon class="size-3.5 animate-spin" />
                  {t("Installing…")}
                </Button>
              ) : (
                <Button size="sm" variant="outline" onClick={() => props.onInstall(plugin.id)}>
                  {t("Install")}
                </Button>
              )}
            </div>
            {found && on && (
              <div class="mt-3 flex flex-col gap-3">
                {Object.entries(schema?.properties ?? {})
                  .filter(([, prop]) => prop?.hidden !== true)
                  .map(([key, prop]) => (
                    <label key={key} class="flex flex-col gap-1 text-xs font-medium">
                      <span>
                        {t(fieldLabel(key, prop?.description))}
                        {required.has(key) && <span class="ml-0.5 text-destructive">*</span>}
                      </span>
                      <Input
                        type={isSecretKey(key) ? "password" : "text"}
                        value={config[key] ?? defaultText(prop?.default)}
                        placeholder={defaultText(prop?.default)}
                        autocomplete="off"
                        spellcheck={false}
                        class={props.compact ? "h-8" : undefined}
                        data-config-key={key}
                        onInput={(e: Event) =>
                          props.onConfigChange(plugin.id, key, (e.currentTarget as HTMLInputElement).value)
                        }
                      />
                    </label>
                  ))}
                <div class="flex flex-col gap-2 rounded-md bg-muted/50 p-3">
                  <div class="text-xs font-semibold">{t("Message detail")}</div>
                  {(
                    [
                      ["show_thinking", "Show thinking"],
                      ["show_tool_use", "Show tool activity"],
                    ] as const
                  ).map(([flag, label]) => (
                    <label key={flag} class="flex items-center justify-between gap-2 text-xs">
                      <span>{t(label)}</span>
                      <Switch
                        size="sm"
                        checked={flags[flag]}
                        aria-label={t(label)}
                        onCheckedChange={(value) => props.onVerboseChange(plugin.id, flag, value)}
                      />
                    </label>
                  ))}
                </div>
                {signInMethod(found) && (
                  <SignInBox
                    plugin={found}
                    state={props.signIn.states[plugin.id]}
                    onStart={(params) => props.signIn.start(plugin.id, params)}
                    onCancel={() => props.signIn.cancel(plugin.id)}
                  />
                )}
              </div>
            )}
          </div>
        );
      })}
    </section>
  );
}

import type { ComponentChildren } from "preact";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { Input } from "../../components/input";
import { CheckIcon } from "../../components/icons";
import { sortByRank, type TunnelFields, type TunnelProvider } from "./wizard-model";

const PANEL_RANK: Record<string, number> = { none: 0, cloudflare: 1, tailscale: 2, localtunnel: 3, ngrok: 4 };

export function panelProviderOrder(providers: TunnelProvider[]): TunnelProvider[] {
  return sortByRank(providers, ({ id }) => PANEL_RANK[id] ?? 99);
}

const TOOLTIPS: Record<string, string> = {
  none: "Local access only; no public tunnel is started.",
  cloudflare: "Stable remote access through a Cloudflare Tunnel token.",
  localtunnel: "Quick public URL through localtunnel, with no API key.",
  ngrok: "Remote access through an Ngrok account token.",
  tailscale: "Public HTTPS access through Tailscale Funnel, with no separate tunnel token.",
};

const NOTES: Record<string, string> = {
  none: "Remote access is disabled. Quillbay stays available on this computer only.",
  localtunnel: "LocalTunnel does not require credentials. Save and restart services to apply this provider.",
  tailscale:
    "Tailscale must be installed and signed in. Funnel publishes the Web Hub to the internet; when approval is required, use the Enable Funnel button in Remote Access.",
};

interface Credential {
  key: Exclude<keyof TunnelFields, "tunnelProvider">;
  label: string;
  placeholder: string;
  secret?: boolean;
}

const CREDENTIALS: Record<string, Credential[]> = {
  ngrok: [
    { key: "ngrokToken", label: "Auth Token", placeholder: "2ab…", secret: true },
    { key: "ngrokDomain", label: "Domain (optional)", placeholder: "quillbay.ngrok.app" },
  ],
  cloudflare: [
    { key: "cloudflareToken", label: "Tunnel Token", placeholder: "eyJ…", secret: true },
    { key: "cloudflareHostname", label: "Hostname (optional)", placeholder: "quillbay.example.com" },
  ],
};

export interface TunnelPanelProps {
  providers: TunnelProvider[];
  fields: TunnelFields;
  onChange: (change: Partial<TunnelFields>) => void;
  showProviderSelect?: boolean;
  compact?: boolean;
  notice?: ComponentChildren;
}

function Field(props: {
  label: string;
  value: string;
  secret?: boolean;
  placeholder: string;
  compact?: boolean;
  onInput: (value: string) => void;
}) {
  return (
    <label class="flex flex-col gap-1 text-xs font-medium">
      <span>{props.label}</span>
      <Input
        type={props.secret ? "password" : "text"}
        value={props.value}
        placeholder={props.placeholder}
        autocomplete="off"
        spellcheck={false}
        class={props.compact ? "h-8" : undefined}
        onInput={(e: Event) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export function TunnelPanel(props: TunnelPanelProps) {
  const t = useT();
  const { fields, onChange } = props;
  const provider = fields.tunnelProvider;
  const selected = props.providers.find((p) => p.id === provider);
  if (!props.showProviderSelect && !selected) return null;
  const note = NOTES[provider];
  const credentials = CREDENTIALS[provider];
  return (
    <section data-slot="tunnel-panel" class="flex flex-col gap-3">
      {props.showProviderSelect ? (
        <>
          <div>
            <h3 class="text-sm font-semibold">{t("Tunnel")}</h3>
            <p class="text-xs text-muted-foreground">{t("Choose how Quillbay exposes this computer for remote access.")}</p>
          </div>
          {props.notice}
          <div class="flex flex-wrap gap-2" role="radiogroup" aria-label={t("Tunnel")}>
            {panelProviderOrder(props.providers).map((p) => {
              const on = p.id === provider;
              return (
                <button
                  key={p.id}
                  type="button"
                  role="radio"
                  aria-checked={on}
                  title={t(TOOLTIPS[p.id] ?? "Remote access provider.")}
                  data-provider={p.id}
                  class={cn(
                    "flex items-center gap-2 rounded-md border px-3 py-2 text-xs",
                    on ? "border-primary bg-primary/5" : "border-border hover:bg-accent",
                  )}
                  onClick={() => onChange({ tunnelProvider: p.id })}
                >
                  <span class="flex size-5 items-center justify-center rounded bg-muted text-[10px] font-semibold">
                    {(p.display_name || p.id).slice(0, 1).toUpperCase()}
                  </span>
                  <span>{p.display_name}</span>
                  {on && <CheckIcon class="size-3.5 text-primary" />}
                </button>
              );
            })}
          </div>
          {provider === "cloudflare" && (
            <p class="text-xs text-muted-foreground">{t("Cloudflare Tunnel is recommended for stable remote access.")}</p>
          )}
        </>
      ) : (
        <>
          {props.notice}
          <div class="flex items-center gap-2 rounded-md border border-primary bg-primary/5 px-3 py-2 text-sm font-medium">
            <span>{selected?.display_name}</span>
            {provider === "cloudflare" && (
              <span class="rounded-full bg-primary px-2 py-0.5 text-[10px] text-primary-foreground">{t("Recommended")}</span>
            )}
          </div>
        </>
      )}
      {note && <p class="text-xs text-muted-foreground">{t(note)}</p>}
      {credentials && (
        <div class="grid gap-3 sm:grid-cols-2">
          {credentials.map((field) => (
            <Field
              key={field.key}
              label={t(field.label)}
              secret={field.secret}
              value={fields[field.key]}
              placeholder={field.placeholder}
              compact={props.compact}
              onInput={(value) => onChange({ [field.key]: value })}
            />
          ))}
        </div>
      )}
    </section>
  );
}

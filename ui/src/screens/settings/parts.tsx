// Small pieces the settings tabs share: the tab header with its notice, a labelled row, a select.

import type { ComponentChildren } from "preact";
import { StatusMessage } from "../../components/page";
import { cn } from "../../lib/cn";
import { Select as KitSelect, SelectContent, SelectItem, SelectTrigger } from "../../components/select";
import type { Notice } from "./context";

export function NoticeLine({ notice, t }: { notice: Notice | null; t: (key: string) => string }) {
  if (!notice) return null;
  return (
    <StatusMessage data-slot="settings-notice" variant={notice.variant}>
      {t(notice.message)}
    </StatusMessage>
  );
}

export function TabHeader({ title, description }: { title: string; description?: string }) {
  return (
    <header class="space-y-1">
      <h3 class="text-base font-semibold">{title}</h3>
      {description && <p class="text-sm text-muted-foreground">{description}</p>}
    </header>
  );
}

export function Row({ label, hint, children }: { label: string; hint?: string; children?: ComponentChildren }) {
  return (
    <div data-slot="settings-row" class="flex flex-wrap items-center justify-between gap-3 border-b py-3 last:border-b-0">
      <div class="min-w-0 flex-1 space-y-0.5">
        <div class="text-sm font-medium">{label}</div>
        {hint && <div class="text-xs text-muted-foreground">{hint}</div>}
      </div>
      <div class="flex items-center gap-2">{children}</div>
    </div>
  );
}

export function Warning({ children }: { children?: ComponentChildren }) {
  return (
    <div role="status" class="rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-800">
      {children}
    </div>
  );
}

export interface SelectProps {
  value: string;
  options: { value: string; label: string }[];
  placeholder?: string;
  disabled?: boolean;
  "aria-label"?: string;
  onValueChange: (value: string) => void;
}

export function Select({ value, options, placeholder, disabled, onValueChange, ...rest }: SelectProps) {
  // The label comes from the options here: the kit's value label is known only once its items
  // have rendered, which the first drawing of a closed select has not done yet.
  const chosen = options.find((option) => option.value === value);
  return (
    <KitSelect value={value} disabled={disabled} onValueChange={onValueChange}>
      <SelectTrigger size="sm" aria-label={rest["aria-label"]} class="min-w-36">
        <span data-slot="select-value" class={chosen ? "line-clamp-1" : "line-clamp-1 text-muted-foreground"}>
          {chosen ? chosen.label : placeholder}
        </span>
      </SelectTrigger>
      <SelectContent>
        {options.map((option) => (
          <SelectItem key={option.value} value={option.value}>
            {option.label}
          </SelectItem>
        ))}
      </SelectContent>
    </KitSelect>
  );
}

// A pressed-or-not choice in a row of choices (filters, agents).
export function Chip({
  active,
  onClick,
  children,
  ...rest
}: { active: boolean; onClick: () => void; children?: ComponentChildren } & Record<`data-${string}`, string>) {
  return (
    <button
      type="button"
      aria-pressed={active}
      class={cn("rounded-full border px-3 py-1 text-sm", active ? "border-primary bg-primary/10 text-primary" : "hover:bg-accent")}
      onClick={onClick}
      {...rest}
    >
      {children}
    </button>
  );
}

export function Spinner() {
  return <span aria-hidden="true" class="inline-block size-3 animate-spin rounded-full border-2 border-current border-t-transparent" />;
}

// The token shown with its middle hidden.
export function maskSecret(secret: string): string {
  if (secret.length <= 8) return "•".repeat(secret.length);
  return `${secret.slice(0, 4)}${"•".repeat(8)}${secret.slice(-4)}`;
}

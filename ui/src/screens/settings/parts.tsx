// Small pieces the settings tabs share: the tab header with its notice, a labelled row, a select.

import type { ComponentChildren, JSX } from "preact";
import { cn } from "../../lib/cn";
import type { Notice } from "./context";

export function NoticeLine({ notice, t }: { notice: Notice | null; t: (key: string) => string }) {
  if (!notice) return null;
  const tone = {
    success: "border-emerald-300 bg-emerald-50 text-emerald-800",
    error: "border-red-300 bg-red-50 text-red-700",
    warning: "border-amber-300 bg-amber-50 text-amber-800",
  }[notice.variant];
  return (
    <div
      data-slot="settings-notice"
      data-variant={notice.variant}
      role={notice.variant === "error" ? "alert" : "status"}
      class={cn("rounded-md border px-3 py-2 text-sm", tone)}
    >
      {t(notice.message)}
    </div>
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

export interface SelectProps extends Omit<JSX.HTMLAttributes<HTMLSelectElement>, "onChange" | "value"> {
  value: string;
  options: { value: string; label: string }[];
  placeholder?: string;
  onValueChange: (value: string) => void;
}

export function Select({ value, options, placeholder, onValueChange, class: cls, ...rest }: SelectProps) {
  return (
    <select
      data-slot="select"
      class={cn(
        "h-9 rounded-md border border-input bg-transparent px-2 text-sm shadow-xs outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50",
        cls as string,
      )}
      value={value}
      onChange={(event) => onValueChange((event.currentTarget as HTMLSelectElement).value)}
      {...rest}
    >
      {placeholder !== undefined && (
        <option value="" disabled>
          {placeholder}
        </option>
      )}
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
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

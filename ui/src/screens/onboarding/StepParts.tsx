// Pieces the wizard's choice steps share: the step's section with its title, the choice card and
// the colours of a status line.

import type { ComponentChildren } from "preact";
import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { Checkbox } from "../../components/checkbox";
import type { Tone } from "./reports";

export const TONE_TEXT: Record<Tone, string> = {
  good: "text-emerald-600",
  primary: "text-primary",
  warning: "text-amber-600",
  danger: "text-destructive",
  muted: "text-muted-foreground",
};

/** A step's body under its title and one line that says what to do there. */
export function StepSection({ title, text, children }: { title: string; text: string; children: ComponentChildren }) {
  const t = useT();
  return (
    <section class="flex flex-col gap-3">
      <div>
        <h2 class="text-base font-semibold">{t(title)}</h2>
        <p class="text-xs text-muted-foreground">{t(text)}</p>
      </div>
      {children}
    </section>
  );
}

/** A choice card: the whole card toggles, by pointer or by Space and Enter. */
export function SelectCard({
  on,
  label,
  onToggle,
  children,
  ...data
}: {
  on: boolean;
  label: string;
  onToggle: () => void;
  children: ComponentChildren;
  [attribute: `data-${string}`]: string;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-pressed={on}
      {...data}
      class={cn("flex cursor-pointer items-center gap-3 rounded-md border p-3", on ? "border-primary bg-primary/5" : "hover:bg-accent")}
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onToggle();
        }
      }}
    >
      {children}
      <Checkbox checked={on} tabIndex={-1} aria-label={label} />
    </div>
  );
}

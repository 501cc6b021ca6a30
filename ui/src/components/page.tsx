import type { ComponentChildren, JSX } from "preact";
import { cn } from "../lib/cn";

type DivProps = JSX.HTMLAttributes<HTMLDivElement>;

export function Page({ class: cls, className, ...rest }: DivProps) {
  return <div class={cn("flex flex-col gap-3 p-3", cls as string, className as string)} {...rest} />;
}

export function PageHeader({
  icon,
  title,
  description,
  actions,
}: {
  icon?: ComponentChildren;
  title: ComponentChildren;
  description?: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <div class="flex items-start justify-between gap-3">
      <div class="min-w-0">
        <div class="flex items-center gap-2 text-[13px] font-semibold">
          {icon}
          <span>{title}</span>
        </div>
        {description != null && <p class="mt-0.5 max-w-[42rem] text-[11px] text-muted-foreground">{description}</p>}
      </div>
      {actions != null && <div class="flex shrink-0 items-center gap-2">{actions}</div>}
    </div>
  );
}

const STATUS_CLASSES: Record<string, string> = {
  success: "bg-emerald-500/10 text-emerald-600",
  warning: "bg-amber-500/10 text-amber-700",
};

export function StatusMessage({
  variant = "error",
  class: cls,
  className,
  ...rest
}: DivProps & { variant?: "success" | "warning" | "error" | (string & {}) }) {
  return (
    <div
      role={variant === "success" ? "status" : "alert"}
      class={cn(
        "rounded-md px-2.5 py-1.5 text-xs",
        STATUS_CLASSES[variant] ?? "bg-destructive/10 text-destructive",
        cls as string,
        className as string,
      )}
      {...rest}
    />
  );
}

export function EmptyState({ class: cls, className, ...rest }: DivProps) {
  return <div class={cn("px-3 py-4 text-center text-xs text-muted-foreground", cls as string, className as string)} {...rest} />;
}

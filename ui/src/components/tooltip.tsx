import { createContext, type ComponentChildren, type JSX } from "preact";
import { useContext, useState } from "preact/hooks";
import { cn } from "../lib/cn";

interface TooltipState {
  open: boolean;
  setOpen: (open: boolean) => void;
}

const TooltipContext = createContext<TooltipState | null>(null);

/** Tooltips open at once; the provider is kept for the shape of the component kit. */
export function TooltipProvider({ children }: { children?: ComponentChildren; delayDuration?: number }) {
  return <>{children}</>;
}

export function Tooltip({ children }: { children?: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  return (
    <TooltipContext.Provider value={{ open, setOpen }}>
      <span data-slot="tooltip" class="relative inline-flex">
        {children}
      </span>
    </TooltipContext.Provider>
  );
}

export function TooltipTrigger({ class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLSpanElement>) {
  const state = useContext(TooltipContext);
  return (
    <span
      data-slot="tooltip-trigger"
      class={cn("inline-flex", cls as string, className as string)}
      onMouseEnter={() => state?.setOpen(true)}
      onMouseLeave={() => state?.setOpen(false)}
      onFocusIn={() => state?.setOpen(true)}
      onFocusOut={() => state?.setOpen(false)}
      {...rest}
    />
  );
}

export function TooltipContent({
  side = "bottom",
  class: cls,
  className,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLDivElement> & { side?: "top" | "bottom" }) {
  const state = useContext(TooltipContext);
  if (!state?.open) return null;
  return (
    <div
      role="tooltip"
      data-slot="tooltip-content"
      class={cn(
        "pointer-events-none absolute left-1/2 z-50 w-max max-w-xs -translate-x-1/2 rounded-md bg-foreground px-3 py-1.5 text-xs text-background",
        side === "bottom" ? "top-full mt-1.5" : "bottom-full mb-1.5",
        cls as string,
        className as string,
      )}
      {...rest}
    >
      {children}
      <span
        data-slot="tooltip-arrow"
        class={cn(
          "absolute left-1/2 size-2 -translate-x-1/2 rotate-45 bg-foreground",
          side === "bottom" ? "-top-1" : "-bottom-1",
        )}
      />
    </div>
  );
}

import { createContext, type ComponentChildren, type JSX } from "preact";
import { useCallback, useRef, useState } from "preact/hooks";
import { cn } from "../lib/cn";
import { useRequiredContext } from "./context";
import { CheckIcon, ChevronDownIcon } from "./icons";
import { useDismiss } from "./popup";

interface SelectState {
  value: string;
  choose: (value: string) => void;
  open: boolean;
  setOpen: (open: boolean) => void;
  labels: Map<string, ComponentChildren>;
  disabled: boolean;
}

const SelectContext = createContext<SelectState | null>(null);

function useSelect(): SelectState {
  return useRequiredContext(SelectContext, "Select");
}

export function Select({
  value,
  defaultValue = "",
  onValueChange,
  disabled = false,
  children,
}: {
  value?: string;
  defaultValue?: string;
  onValueChange?: (value: string) => void;
  disabled?: boolean;
  children?: ComponentChildren;
}) {
  const [own, setOwn] = useState(defaultValue);
  const [open, setOpen] = useState(false);
  const labels = useRef(new Map<string, ComponentChildren>()).current;
  const rootRef = useRef<HTMLSpanElement>(null);
  const current = value ?? own;
  const choose = (next: string) => {
    if (value === undefined) setOwn(next);
    setOpen(false);
    if (next !== current) onValueChange?.(next);
  };
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, [rootRef as { current: HTMLElement | null }], close);
  return (
    <SelectContext.Provider value={{ value: current, choose, open, setOpen, labels, disabled }}>
      <span ref={rootRef} data-slot="select" class="relative inline-flex w-full flex-col">
        {children}
      </span>
    </SelectContext.Provider>
  );
}

export function SelectTrigger({
  size = "default",
  class: cls,
  className,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLButtonElement> & { size?: "default" | "sm" }) {
  const select = useSelect();
  return (
    <button
      type="button"
      role="combobox"
      aria-expanded={select.open}
      data-slot="select-trigger"
      data-size={size}
      disabled={select.disabled}
      class={cn(
        "flex w-fit items-center justify-between gap-2 whitespace-nowrap rounded-md border border-input bg-transparent px-3 py-2 text-sm shadow-xs outline-none transition-[color,box-shadow] focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive [&_svg]:shrink-0",
        size === "sm" ? "h-8" : "h-9",
        cls as string,
        className as string,
      )}
      onClick={() => select.setOpen(!select.open)}
      {...rest}
    >
      {children}
      <ChevronDownIcon class="size-4 opacity-50" />
    </button>
  );
}

export function SelectValue({ placeholder }: { placeholder?: ComponentChildren }) {
  const select = useSelect();
  const label = select.labels.get(select.value);
  const empty = label === undefined && select.value === "";
  return (
    <span data-slot="select-value" data-placeholder={empty || undefined} class={cn("line-clamp-1 flex items-center gap-2", empty && "text-muted-foreground")}>
      {label ?? (select.value === "" ? placeholder : select.value)}
    </span>
  );
}

export function SelectContent({
  position = "item-aligned",
  class: cls,
  className,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLDivElement> & { position?: "item-aligned" | "popper"; align?: "center" | "start" | "end" }) {
  const select = useSelect();
  // Closed items stay rendered (hidden) so that the value's label is known to SelectValue.
  return (
    <div
      role="listbox"
      data-slot="select-content"
      data-position={position}
      hidden={!select.open}
      class={cn(
        "absolute top-full left-0 z-50 mt-1 max-h-72 min-w-[8rem] overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md",
        position === "popper" && "w-full",
        cls as string,
        className as string,
      )}
      {...rest}
    >
      {children}
    </div>
  );
}

export function SelectItem({
  value,
  disabled,
  class: cls,
  className,
  children,
}: {
  value: string;
  disabled?: boolean;
  class?: string;
  className?: string;
  children?: ComponentChildren;
}) {
  const select = useSelect();
  select.labels.set(value, children);
  const selected = select.value === value;
  return (
    <div
      role="option"
      aria-selected={selected}
      aria-disabled={disabled || undefined}
      tabIndex={-1}
      data-slot="select-item"
      data-value={value}
      class={cn(
        "relative flex w-full cursor-default items-center gap-2 rounded-sm py-1.5 pr-8 pl-2 text-sm outline-none select-none hover:bg-accent hover:text-accent-foreground aria-disabled:pointer-events-none aria-disabled:opacity-50",
        cls,
        className,
      )}
      onClick={() => !disabled && select.choose(value)}
      onKeyDown={(event) => {
        if (!disabled && (event.key === "Enter" || event.key === " ")) select.choose(value);
      }}
    >
      <span data-slot="select-item-indicator" class="absolute right-2 flex size-3.5 items-center justify-center">
        {selected && <CheckIcon class="size-4" />}
      </span>
      {children}
    </div>
  );
}

import { createContext, type ComponentChildren, type JSX } from "preact";
import { useCallback, useContext, useRef, useState } from "preact/hooks";
import { cn } from "../lib/cn";
import { useRequiredContext } from "./context";
import { CheckIcon } from "./icons";
import { useDismiss } from "./popup";
import { Slot } from "./slot";

interface MenuState {
  open: boolean;
  setOpen: (open: boolean) => void;
  rootRef: { current: HTMLSpanElement | null };
}

const MenuContext = createContext<MenuState | null>(null);
const RadioContext = createContext<{ value: string; onValueChange?: (value: string) => void } | null>(null);

function useMenu(): MenuState {
  return useRequiredContext(MenuContext, "DropdownMenu");
}

export function DropdownMenu({
  children,
  open: controlled,
  onOpenChange,
}: {
  children?: ComponentChildren;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}) {
  const [own, setOwn] = useState(false);
  const open = controlled ?? own;
  const rootRef = useRef<HTMLSpanElement>(null);
  const setOpen = useCallback(
    (next: boolean) => {
      if (controlled === undefined) setOwn(next);
      onOpenChange?.(next);
    },
    [controlled, onOpenChange],
  );
  const close = useCallback(() => setOpen(false), [setOpen]);
  useDismiss(open, [rootRef as { current: HTMLElement | null }], close);
  return (
    <MenuContext.Provider value={{ open, setOpen, rootRef }}>
      <span ref={rootRef} data-slot="dropdown-menu" class="relative inline-flex">
        {children}
      </span>
    </MenuContext.Provider>
  );
}

export function DropdownMenuTrigger({
  asChild = false,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLButtonElement> & { asChild?: boolean }) {
  const menu = useMenu();
  const props = {
    "data-slot": "dropdown-menu-trigger",
    "aria-haspopup": "menu" as const,
    "aria-expanded": menu.open,
    "data-state": menu.open ? "open" : "closed",
    onClick: () => menu.setOpen(!menu.open),
    ...rest,
  };
  if (asChild) return <Slot {...(props as Record<string, unknown>)}>{children}</Slot>;
  return (
    <button type="button" {...props}>
      {children}
    </button>
  );
}

export function DropdownMenuContent({
  align = "start",
  class: cls,
  className,
  ...rest
}: JSX.HTMLAttributes<HTMLDivElement> & { align?: "start" | "center" | "end"; sideOffset?: number }) {
  const menu = useMenu();
  if (!menu.open) return null;
  return (
    <div
      role="menu"
      data-slot="dropdown-menu-content"
      class={cn(
        "absolute top-full z-50 mt-1 min-w-[8rem] overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md",
        align === "end" ? "right-0" : align === "center" ? "left-1/2 -translate-x-1/2" : "left-0",
        cls as string,
        className as string,
      )}
      {...rest}
    />
  );
}

const itemClasses =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none hover:bg-accent hover:text-accent-foreground focus:bg-accent data-[disabled=true]:pointer-events-none data-[disabled=true]:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0";

export function DropdownMenuItem({
  variant = "default",
  inset,
  disabled,
  onSelect,
  class: cls,
  className,
  ...rest
}: JSX.HTMLAttributes<HTMLDivElement> & {
  variant?: "default" | "destructive";
  inset?: boolean;
  disabled?: boolean;
  onSelect?: () => void;
}) {
  const menu = useMenu();
  const choose = () => {
    if (disabled) return;
    onSelect?.();
    menu.setOpen(false);
  };
  return (
    <div
      role="menuitem"
      tabIndex={-1}
      data-slot="dropdown-menu-item"
      data-variant={variant}
      data-inset={inset || undefined}
      data-disabled={disabled || undefined}
      class={cn(itemClasses, inset && "pl-8", variant === "destructive" && "text-destructive", cls as string, className as string)}
      onClick={choose}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") choose();
      }}
      {...rest}
    />
  );
}

export function DropdownMenuRadioGroup({
  value,
  onValueChange,
  children,
}: {
  value: string;
  onValueChange?: (value: string) => void;
  children?: ComponentChildren;
}) {
  return (
    <RadioContext.Provider value={{ value, onValueChange }}>
      <div role="group" data-slot="dropdown-menu-radio-group">
        {children}
      </div>
    </RadioContext.Provider>
  );
}

export function DropdownMenuRadioItem({
  value,
  children,
  class: cls,
  className,
}: {
  value: string;
  children?: ComponentChildren;
  class?: string;
  className?: string;
}) {
  const menu = useMenu();
  const group = useContext(RadioContext);
  const checked = group?.value === value;
  const choose = () => {
    group?.onValueChange?.(value);
    menu.setOpen(false);
  };
  return (
    <div
      role="menuitemradio"
      aria-checked={checked}
      tabIndex={-1}
      data-slot="dropdown-menu-radio-item"
      data-state={checked ? "checked" : "unchecked"}
      class={cn(itemClasses, "pl-8", cls, className)}
      onClick={choose}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") choose();
      }}
    >
      <span class="absolute left-2 flex size-3.5 items-center justify-center">{checked && <CheckIcon />}</span>
      {children}
    </div>
  );
}

export function DropdownMenuLabel({ inset, class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLDivElement> & { inset?: boolean }) {
  return (
    <div
      data-slot="dropdown-menu-label"
      class={cn("px-2 py-1.5 text-sm font-medium", inset && "pl-8", cls as string, className as string)}
      {...rest}
    />
  );
}

export function DropdownMenuSeparator({ class: cls, className }: { class?: string; className?: string }) {
  return <div role="separator" data-slot="dropdown-menu-separator" class={cn("-mx-1 my-1 h-px bg-border", cls, className)} />;
}

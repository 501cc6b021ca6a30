import { createContext, type JSX } from "preact";
import { useContext, useState } from "preact/hooks";
import { cn } from "../lib/cn";
import { useRequiredContext } from "./context";

interface TabsState {
  value: string;
  select: (value: string) => void;
  orientation: "horizontal" | "vertical";
  variant: "default" | "line";
}

const TabsContext = createContext<TabsState | null>(null);
const ListVariantContext = createContext<"default" | "line">("default");

function useTabs(): TabsState {
  return useRequiredContext(TabsContext, "Tabs");
}

type DivProps = JSX.HTMLAttributes<HTMLDivElement>;

export function Tabs({
  value,
  defaultValue = "",
  onValueChange,
  orientation = "horizontal",
  class: cls,
  className,
  ...rest
}: Omit<DivProps, "value"> & {
  value?: string;
  defaultValue?: string;
  onValueChange?: (value: string) => void;
  orientation?: "horizontal" | "vertical";
}) {
  const [own, setOwn] = useState(defaultValue);
  const current = value ?? own;
  const select = (next: string) => {
    if (value === undefined) setOwn(next);
    onValueChange?.(next);
  };
  return (
    <TabsContext.Provider value={{ value: current, select, orientation, variant: "default" }}>
      <div
        data-slot="tabs"
        data-orientation={orientation}
        class={cn("flex gap-2", orientation === "horizontal" ? "flex-col" : "flex-row", cls as string, className as string)}
        {...rest}
      />
    </TabsContext.Provider>
  );
}

export function TabsList({ variant = "default", class: cls, className, ...rest }: DivProps & { variant?: "default" | "line" }) {
  const { orientation } = useTabs();
  return (
    <ListVariantContext.Provider value={variant}>
      <div
        role="tablist"
        aria-orientation={orientation}
        data-slot="tabs-list"
        data-variant={variant}
        class={cn(
          "inline-flex w-fit items-center justify-center text-muted-foreground",
          orientation === "vertical" && "flex-col",
          variant === "default" ? "h-8 rounded-lg bg-muted p-[3px]" : "gap-1 bg-transparent",
          cls as string,
          className as string,
        )}
        {...rest}
      />
    </ListVariantContext.Provider>
  );
}

export function TabsTrigger({
  value,
  disabled,
  class: cls,
  className,
  onClick,
  ...rest
}: Omit<JSX.HTMLAttributes<HTMLButtonElement>, "value"> & { value: string; disabled?: boolean }) {
  const tabs = useTabs();
  const variant = useContext(ListVariantContext);
  const active = tabs.value === value;
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      data-slot="tabs-trigger"
      data-state={active ? "active" : "inactive"}
      data-value={value}
      disabled={disabled}
      class={cn(
        "inline-flex h-full flex-1 items-center justify-center gap-1.5 whitespace-nowrap rounded-md border border-transparent px-2 py-1 text-sm font-medium text-foreground/70 transition-[color,box-shadow] hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 outline-none disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0 cursor-pointer",
        variant === "default"
          ? "data-[state=active]:bg-background data-[state=active]:text-foreground data-[state=active]:shadow-sm"
          : "data-[state=active]:text-foreground data-[state=active]:border-b-primary rounded-none",
        cls as string,
        className as string,
      )}
      onClick={(event) => {
        onClick?.(event);
        if (!disabled && !event.defaultPrevented) tabs.select(value);
      }}
      {...rest}
    />
  );
}

export function TabsContent({ value, class: cls, className, ...rest }: Omit<DivProps, "value"> & { value: string }) {
  const tabs = useTabs();
  if (tabs.value !== value) return null;
  return <div role="tabpanel" data-slot="tabs-content" class={cn("flex-1 outline-none", cls as string, className as string)} {...rest} />;
}

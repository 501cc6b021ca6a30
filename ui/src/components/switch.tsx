import type { JSX } from "preact";
import { cn } from "../lib/cn";

export type SwitchProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "onChange" | "size"> & {
  checked?: boolean;
  onCheckedChange?: (checked: boolean) => void;
  disabled?: boolean;
  size?: "default" | "sm";
};

export function Switch({ checked = false, onCheckedChange, disabled, size = "default", class: cls, className, ...rest }: SwitchProps) {
  const state = checked ? "checked" : "unchecked";
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      data-slot="switch"
      data-state={state}
      data-size={size}
      disabled={disabled}
      class={cn(
        "peer inline-flex shrink-0 items-center rounded-full border border-transparent shadow-xs outline-none transition-all focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary data-[state=unchecked]:bg-input",
        size === "sm" ? "h-3.5 w-6" : "h-[1.15rem] w-8",
        cls as string,
        className as string,
      )}
      onClick={() => onCheckedChange?.(!checked)}
      {...rest}
    >
      <span
        data-slot="switch-thumb"
        data-state={state}
        class={cn(
          "pointer-events-none block rounded-full bg-background ring-0 transition-transform data-[state=unchecked]:translate-x-0 data-[state=checked]:translate-x-[calc(100%-2px)]",
          size === "sm" ? "size-3" : "size-4",
        )}
      />
    </button>
  );
}

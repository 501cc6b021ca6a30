import type { JSX } from "preact";
import { cn } from "../lib/cn";
import { CheckIcon } from "./icons";

export type CheckboxProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "onChange"> & {
  checked?: boolean;
  onCheckedChange?: (checked: boolean) => void;
  disabled?: boolean;
};

export function Checkbox({ checked = false, onCheckedChange, disabled, class: cls, className, ...rest }: CheckboxProps) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      data-slot="checkbox"
      data-state={checked ? "checked" : "unchecked"}
      disabled={disabled}
      class={cn(
        "peer inline-flex size-4 shrink-0 items-center justify-center rounded-[4px] border border-input shadow-xs outline-none transition-shadow focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground",
        cls as string,
        className as string,
      )}
      onClick={() => onCheckedChange?.(!checked)}
      {...rest}
    >
      {checked && (
        <span data-slot="checkbox-indicator" class="flex items-center justify-center text-current">
          <CheckIcon size="0.875rem" />
        </span>
      )}
    </button>
  );
}

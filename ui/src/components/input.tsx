import type { JSX } from "preact";
import { forwardRef } from "preact/compat";
import { cn } from "../lib/cn";

export const inputClasses =
  "h-9 w-full min-w-0 rounded-md border border-input bg-transparent px-3 py-1 text-base shadow-xs outline-none transition-[color,box-shadow] selection:bg-primary selection:text-primary-foreground placeholder:text-muted-foreground disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50 md:text-sm focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 aria-invalid:border-destructive aria-invalid:ring-destructive/20";

export const Input = forwardRef<HTMLInputElement, JSX.HTMLAttributes<HTMLInputElement> & Record<string, unknown>>(
  function Input({ class: cls, className, type, ...rest }, ref) {
    return (
      <input
        ref={ref}
        type={(type as string) ?? "text"}
        data-slot="input"
        class={cn(inputClasses, cls as string, className as string)}
        {...rest}
      />
    );
  },
);

export function Textarea({ class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLTextAreaElement> & Record<string, unknown>) {
  return (
    <textarea
      data-slot="textarea"
      class={cn(inputClasses, "h-auto min-h-16 py-2", cls as string, className as string)}
      {...rest}
    />
  );
}

import type { JSX } from "preact";
import { cn, cva } from "../lib/cn";
import { Slot } from "./slot";

export const badgeVariants = cva(
  "inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-full border border-transparent px-2 py-0.5 text-xs font-medium [&>svg]:pointer-events-none [&>svg]:size-3",
  {
    variants: {
      variant: {
        default: "bg-primary text-primary-foreground",
        secondary: "bg-secondary text-secondary-foreground",
        destructive: "bg-destructive text-white",
        outline: "border-border text-foreground",
        ghost: "",
        link: "text-primary underline-offset-4 hover:underline",
      },
    },
    defaultVariants: { variant: "default" },
  },
);

export type BadgeVariant = "default" | "secondary" | "destructive" | "outline" | "ghost" | "link";

export function Badge({
  variant = "default",
  asChild = false,
  class: cls,
  className,
  ...rest
}: JSX.HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant; asChild?: boolean }) {
  const common = {
    "data-slot": "badge",
    "data-variant": variant,
    class: cn(badgeVariants({ variant }), cls as string, className as string),
  };
  if (asChild) return <Slot {...common} {...(rest as Record<string, unknown>)} />;
  return <span {...common} {...rest} />;
}

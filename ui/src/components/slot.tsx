import { cloneElement, isValidElement, toChildArray, type ComponentChildren, type VNode } from "preact";
import { cn } from "../lib/cn";

/**
 * Renders its one child element with the given attributes merged in (classes joined, the
 * child's own handlers kept after the given ones); used by components that can render their
 * child in place of their own element.
 */
export function Slot({ children, ...props }: { children?: ComponentChildren } & Record<string, unknown>) {
  const child = toChildArray(children).find(isValidElement) as VNode<Record<string, unknown>> | undefined;
  if (!child) return null;
  const own = child.props;
  const merged: Record<string, unknown> = { ...props, ...own };
  merged.class = cn(props.class as string, props.className as string, own.class as string, own.className as string);
  delete merged.className;
  for (const [key, value] of Object.entries(props)) {
    const mine = own[key];
    if (/^on[A-Z]/.test(key) && typeof value === "function" && typeof mine === "function") {
      merged[key] = (...args: unknown[]) => {
        (mine as (...a: unknown[]) => void)(...args);
        (value as (...a: unknown[]) => void)(...args);
      };
    }
  }
  return cloneElement(child, merged);
}

import { useEffect } from "preact/hooks";
import type { RefObject } from "preact";

/** Calls `onDismiss` on a press outside every given element, and on Escape, while `active`. */
export function useDismiss(active: boolean, refs: RefObject<HTMLElement>[], onDismiss: () => void): void {
  useEffect(() => {
    if (!active) return;
    const onPointer = (event: Event) => {
      const target = event.target as Node | null;
      if (refs.some((ref) => ref.current && target && ref.current.contains(target))) return;
      onDismiss();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onDismiss();
    };
    document.addEventListener("mousedown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [active, onDismiss, ...refs]);
}

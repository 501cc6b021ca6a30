import { useEffect, useState } from "preact/hooks";
import { cn } from "../lib/cn";

export const TOAST_MS = 2500;

type ToastEntry = { id: number; text: string; variant: "success" | "error" };
type Listener = (entries: ToastEntry[]) => void;

let entries: ToastEntry[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

function publish(): void {
  for (const listener of listeners) listener(entries);
}

/** Shows a short notice at the bottom of the window for 2500 ms. */
export function toast(text: string, variant: "success" | "error" = "success"): void {
  const id = nextId++;
  entries = [...entries, { id, text, variant }];
  publish();
  setTimeout(() => {
    entries = entries.filter((entry) => entry.id !== id);
    publish();
  }, TOAST_MS);
}

/** Where toasts show; mounted once by the shell. */
export function Toaster() {
  const [shown, setShown] = useState<ToastEntry[]>(entries);
  useEffect(() => {
    listeners.add(setShown);
    return () => {
      listeners.delete(setShown);
    };
  }, []);
  if (shown.length === 0) return null;
  return (
    <div data-slot="toaster" class="pointer-events-none fixed right-4 bottom-4 z-[100] flex flex-col items-end gap-2">
      {shown.map((entry) => (
        <div
          key={entry.id}
          role="status"
          data-slot="toast"
          data-variant={entry.variant}
          class={cn(
            "pointer-events-auto rounded-md border bg-popover px-3 py-2 text-xs shadow-md",
            entry.variant === "error" ? "text-destructive" : "text-foreground",
          )}
        >
          {entry.text}
        </div>
      ))}
    </div>
  );
}

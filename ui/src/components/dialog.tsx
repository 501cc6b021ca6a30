import { createContext, type ComponentChildren, type JSX } from "preact";
import { createPortal } from "preact/compat";
import { useEffect } from "preact/hooks";
import { cn } from "../lib/cn";
import { useRequiredContext } from "./context";
import { Button } from "./button";
import { XIcon } from "./icons";
import { useT } from "../lib/i18n";

interface DialogState {
  open: boolean;
  setOpen: (open: boolean) => void;
}

const DialogContext = createContext<DialogState | null>(null);

function useDialog(): DialogState {
  return useRequiredContext(DialogContext, "Dialog");
}

export function Dialog({
  open = false,
  onOpenChange,
  children,
}: {
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children?: ComponentChildren;
}) {
  const setOpen = (next: boolean) => onOpenChange?.(next);
  return (
    <DialogContext.Provider value={{ open, setOpen }}>
      {children}
    </DialogContext.Provider>
  );
}

export function DialogPortal({ children }: { children?: ComponentChildren }) {
  const { open } = useDialog();
  if (!open) return null;
  return createPortal(<div data-slot="dialog-portal">{children}</div>, document.body);
}

export function DialogOverlay({ class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLDivElement>) {
  const { setOpen } = useDialog();
  return (
    <div
      data-slot="dialog-overlay"
      class={cn("fixed inset-0 z-50 bg-black/50", cls as string, className as string)}
      onClick={() => setOpen(false)}
      {...rest}
    />
  );
}

export function DialogClose({ children, class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLButtonElement>) {
  const { setOpen } = useDialog();
  return (
    <button type="button" data-slot="dialog-close" class={cn(cls as string, className as string)} onClick={() => setOpen(false)} {...rest}>
      {children}
    </button>
  );
}

export function DialogContent({
  showCloseButton = true,
  class: cls,
  className,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLDivElement> & { showCloseButton?: boolean }) {
  const { open, setOpen } = useDialog();
  const t = useT();
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);
  return (
    <DialogPortal>
      <DialogOverlay />
      <div
        role="dialog"
        aria-modal="true"
        data-slot="dialog-content"
        data-state={open ? "open" : "closed"}
        class={cn(
          "fixed top-1/2 left-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg",
          cls as string,
          className as string,
        )}
        {...rest}
      >
        {children}
        {showCloseButton && (
          <DialogClose class="absolute top-4 right-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 [&_svg]:size-4">
            <XIcon />
            <span class="sr-only">{t("Close")}</span>
          </DialogClose>
        )}
      </div>
    </DialogPortal>
  );
}

type DivProps = JSX.HTMLAttributes<HTMLDivElement>;

export function DialogHeader({ class: cls, className, ...rest }: DivProps) {
  return <div data-slot="dialog-header" class={cn("flex flex-col gap-2 text-center sm:text-left", cls as string, className as string)} {...rest} />;
}

export function DialogFooter({
  showCloseButton = false,
  class: cls,
  className,
  children,
  ...rest
}: DivProps & { showCloseButton?: boolean }) {
  const { setOpen } = useDialog();
  const t = useT();
  return (
    <div
      data-slot="dialog-footer"
      class={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", cls as string, className as string)}
      {...rest}
    >
      {children}
      {showCloseButton && (
        <Button variant="outline" onClick={() => setOpen(false)}>
          {t("Close")}
        </Button>
      )}
    </div>
  );
}

export function DialogTitle({ class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLHeadingElement>) {
  return <h2 data-slot="dialog-title" class={cn("text-lg leading-none font-semibold", cls as string, className as string)} {...rest} />;
}

export function DialogDescription({ class: cls, className, ...rest }: JSX.HTMLAttributes<HTMLParagraphElement>) {
  return <p data-slot="dialog-description" class={cn("text-sm text-muted-foreground", cls as string, className as string)} {...rest} />;
}

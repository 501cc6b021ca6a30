// Building blocks of the Launch screen's grid and popups: selectable cards,
// sortable items with drag handles, menus, badges and agent tiles.
import type { ComponentChildren, JSX } from "preact";
import { createContext } from "preact";
import { useContext, useRef, useState } from "preact/hooks";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { BrandIcon } from "../../components/BrandIcon";
import { Button } from "../../components/button";
import { MonitorIcon, TerminalIcon } from "../../components/icons";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../components/dropdown-menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/tooltip";

export const POPUP_WIDTHS = { profile: 680, terminal: 300, workspace: 400, session: 420 } as const;

// Where a selector popup opens: 8 px under its trigger, left-aligned, kept 8 px inside the window.
export function popupPosition(
  trigger: { left: number; bottom: number },
  measuredWidth: number | undefined,
  nominalWidth: number,
  windowWidth: number,
): { left: number; top: number; width: number } {
  const width = Math.min(measuredWidth && measuredWidth > 0 ? measuredWidth : nominalWidth, windowWidth - 16);
  const left = Math.max(8, Math.min(trigger.left, windowWidth - width - 8));
  return { left, top: trigger.bottom + 8, width };
}

export function TooltipButton({
  reason,
  disabled,
  children,
  ...rest
}: JSX.HTMLAttributes<HTMLButtonElement> & { reason?: string; disabled?: boolean } & Record<string, unknown>) {
  const button = (
    <Button disabled={disabled} {...(rest as object)}>
      {children}
    </Button>
  );
  if (!disabled || !reason) return button;
  return (
    <Tooltip>
      <TooltipTrigger title={reason}>{button}</TooltipTrigger>
      <TooltipContent>{reason}</TooltipContent>
    </Tooltip>
  );
}

export function SelectableCard({
  active,
  disabled,
  dragging,
  onSelect,
  class: cls,
  children,
  ...rest
}: Omit<JSX.HTMLAttributes<HTMLDivElement>, "onSelect"> & {
  active?: boolean;
  disabled?: boolean;
  dragging?: boolean;
  onSelect?: () => void;
}) {
  return (
    <div
      role="button"
      data-slot="selectable-card"
      data-active={active || undefined}
      data-disabled={disabled || undefined}
      aria-disabled={disabled || undefined}
      aria-pressed={active || undefined}
      tabIndex={disabled ? -1 : 0}
      class={cn(
        "relative flex min-h-16 cursor-pointer flex-col gap-1 rounded-lg border bg-card p-2.5 text-left outline-none transition-colors hover:border-primary/50 focus-visible:ring-[3px] focus-visible:ring-ring/50",
        active && "border-primary ring-1 ring-primary",
        disabled && "cursor-not-allowed opacity-50 hover:border-border",
        dragging && "opacity-60",
        cls as string,
      )}
      onClick={() => {
        if (!disabled) onSelect?.();
      }}
      onKeyDown={(event) => {
        if (disabled) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onSelect?.();
        }
      }}
      {...rest}
    >
      {children}
    </div>
  );
}

// Drag-and-drop sorting of one list. A drop hands (from id, to id) to `onMove`.
interface SortState {
  dragId: string | null;
  isDragging: () => boolean;
  overId: string | null;
  start: (id: string) => void;
  over: (id: string | null) => void;
  drop: (id: string) => void;
  end: () => void;
}

const SortContext = createContext<SortState | null>(null);

export function SortableList({
  ids,
  disabled,
  onMove,
  children,
}: {
  ids: string[];
  disabled?: boolean;
  onMove: (fromId: string, toId: string) => void;
  children?: ComponentChildren;
}) {
  const [dragId, setDragId] = useState<string | null>(null);
  const [overId, setOverId] = useState<string | null>(null);
  // The dragged id is also kept outside the render, since drag events can outrun it.
  const dragging = useRef<string | null>(null);
  const state: SortState = {
    dragId,
    isDragging: () => dragging.current !== null,
    overId,
    start: (id) => {
      dragging.current = id;
      setDragId(id);
    },
    over: (id) => setOverId(id),
    drop: (id) => {
      const from = dragging.current;
      dragging.current = null;
      setDragId(null);
      setOverId(null);
      if (!from || disabled) return;
      const fromIndex = ids.indexOf(from);
      const toIndex = ids.indexOf(id);
      if (fromIndex < 0 || toIndex < 0 || fromIndex === toIndex) return;
      onMove(from, id);
    },
    end: () => {
      dragging.current = null;
      setDragId(null);
      setOverId(null);
    },
  };
  return <SortContext.Provider value={state}>{children}</SortContext.Provider>;
}

export interface SortableHandle {
  handleProps: JSX.HTMLAttributes<HTMLButtonElement>;
  dragging: boolean;
}

export function SortableItem({
  id,
  disabled,
  class: cls,
  children,
}: {
  id: string;
  disabled?: boolean;
  class?: string;
  children: (handle: SortableHandle) => ComponentChildren;
}) {
  const sort = useContext(SortContext);
  const armed = useRef(false);
  const dragging = sort?.dragId === id;
  const target = sort !== null && sort.overId === id && sort.dragId !== null && sort.dragId !== id;
  const handleProps: JSX.HTMLAttributes<HTMLButtonElement> = {
    onMouseDown: () => {
      armed.current = !disabled;
    },
  };
  return (
    <div
      data-slot="sortable-item"
      data-sort-id={id}
      draggable={!disabled}
      class={cn("rounded-lg", target && "ring-2 ring-primary/60", cls)}
      onDragStart={(event) => {
        if (disabled || !armed.current || !sort) {
          event.preventDefault();
          return;
        }
        event.dataTransfer?.setData("text/plain", id);
        sort.start(id);
      }}
      onDragOver={(event) => {
        if (!sort?.isDragging()) return;
        event.preventDefault();
        sort.over(id);
      }}
      onDrop={(event) => {
        event.preventDefault();
        armed.current = false;
        sort?.drop(id);
      }}
      onDragEnd={() => {
        armed.current = false;
        sort?.end();
      }}
    >
      {children({ handleProps, dragging })}
    </div>
  );
}

export function DragHandle({
  label,
  disabled,
  reason,
  handleProps,
}: {
  label: string;
  disabled?: boolean;
  reason?: string;
  handleProps?: JSX.HTMLAttributes<HTMLButtonElement>;
}) {
  const t = useT();
  const shownReason = reason ?? t("This item cannot be reordered");
  return (
    <button
      type="button"
      data-slot="drag-handle"
      aria-label={label}
      title={disabled ? shownReason : label}
      disabled={disabled}
      tabIndex={disabled ? -1 : 0}
      class={cn(
        "inline-flex size-5 items-center justify-center rounded text-muted-foreground",
        disabled ? "cursor-not-allowed opacity-40" : "cursor-grab hover:bg-accent",
      )}
      onClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => event.stopPropagation()}
      {...(disabled ? {} : handleProps)}
    >
      <svg viewBox="0 0 10 16" width="8" height="12" aria-hidden="true" fill="currentColor">
        <circle cx="2" cy="3" r="1.3" />
        <circle cx="8" cy="3" r="1.3" />
        <circle cx="2" cy="8" r="1.3" />
        <circle cx="8" cy="8" r="1.3" />
        <circle cx="2" cy="13" r="1.3" />
        <circle cx="8" cy="13" r="1.3" />
      </svg>
    </button>
  );
}

function MoreIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="currentColor">
      <circle cx="3" cy="8" r="1.4" />
      <circle cx="8" cy="8" r="1.4" />
      <circle cx="13" cy="8" r="1.4" />
    </svg>
  );
}

export function DisabledActionsButton({ reason }: { reason?: string }) {
  const t = useT();
  const text = reason ?? t("No actions available");
  return (
    <span data-slot="disabled-actions" title={text}>
      <Button variant="ghost" size="icon-xs" disabled aria-label={t("More")}>
        <MoreIcon />
      </Button>
    </span>
  );
}

function stop(event: Event) {
  event.stopPropagation();
}

function MoreMenu({ slot, disabled, children }: { slot: string; disabled?: boolean; children: ComponentChildren }) {
  const t = useT();
  return (
    <span data-slot={slot} onClick={stop} onKeyDown={stop}>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="icon-xs" aria-label={t("More")} disabled={disabled}>
            <MoreIcon />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end">{children}</DropdownMenuContent>
      </DropdownMenu>
    </span>
  );
}

export function ProfileMenu({
  disabled,
  onBridge,
  onEdit,
  onDuplicate,
  onDelete,
}: {
  disabled?: boolean;
  onBridge?: () => void;
  onEdit: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
}) {
  const t = useT();
  return (
    <MoreMenu slot="profile-menu" disabled={disabled}>
      {onBridge && <DropdownMenuItem onSelect={onBridge}>{t("API bridge")}</DropdownMenuItem>}
      <DropdownMenuItem onSelect={onEdit}>{t("Edit")}</DropdownMenuItem>
      <DropdownMenuItem onSelect={onDuplicate}>{t("Duplicate")}</DropdownMenuItem>
      <DropdownMenuSeparator />
      <DropdownMenuItem variant="destructive" onSelect={onDelete}>
        {t("Delete")}
      </DropdownMenuItem>
    </MoreMenu>
  );
}

export function WorkspaceMenu({ disabled, onRemove }: { disabled?: boolean; onRemove: () => void }) {
  const t = useT();
  return (
    <MoreMenu slot="workspace-menu" disabled={disabled}>
      <DropdownMenuItem variant="destructive" onSelect={onRemove}>
        {t("Remove workspace")}
      </DropdownMenuItem>
    </MoreMenu>
  );
}

export function DefaultBadge() {
  const t = useT();
  return (
    <span data-slot="default-badge" class="rounded-full bg-secondary px-1.5 text-[10px] font-medium text-secondary-foreground">
      {t("Default")}
    </span>
  );
}

export function BridgeBadge({ label }: { label?: string }) {
  const t = useT();
  return (
    <span data-slot="bridge-badge" class="rounded-full bg-primary/10 px-1.5 text-[10px] font-medium text-primary">
      {label ?? t("API bridge on")}
    </span>
  );
}

export function AgentTile({
  id,
  name,
  desktop,
  active,
  onClick,
}: {
  id: string;
  name: string;
  desktop?: boolean;
  active?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      data-slot="agent-tile"
      data-agent={id}
      data-active={active || undefined}
      aria-pressed={active}
      aria-label={name}
      title={name}
      class={cn(
        "relative flex size-11 items-center justify-center rounded-lg border bg-card outline-none transition-colors hover:border-primary/50 focus-visible:ring-[3px] focus-visible:ring-ring/50",
        active && "border-primary ring-1 ring-primary",
      )}
      onClick={onClick}
    >
      <BrandIcon kind="cli" id={id} label={name} framed={false} class="size-7" />
      {/* The kind of agent (terminal CLI or desktop app), in neutral colours: it says nothing of
          whether the agent is installed. */}
      <span
        aria-hidden="true"
        data-slot="agent-kind"
        data-kind={desktop ? "desktop" : "cli"}
        class="absolute right-0 bottom-0 flex size-3.5 items-center justify-center rounded-tl-sm rounded-br-lg border-t border-l bg-background text-muted-foreground"
      >
        {desktop ? <MonitorIcon size="0.5rem" /> : <TerminalIcon size="0.5rem" />}
      </span>
    </button>
  );
}

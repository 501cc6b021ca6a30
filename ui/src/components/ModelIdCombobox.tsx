import { useEffect, useRef, useState } from "preact/hooks";
import { cn } from "../lib/cn";
import { Input } from "./input";

export interface ModelIdOption {
  id: string;
  label?: string;
  contextText?: string;
  inputText?: string;
  aliases?: string[];
}

/** The options offered for a typed value, in option order, at most `max`. */
export function modelIdSuggestions(value: string, options: readonly ModelIdOption[], max = 8): ModelIdOption[] {
  const query = value.trim();
  const lower = query.toLowerCase();
  let list: readonly ModelIdOption[];
  if (lower === "" || options.some((option) => option.id === query)) {
    list = options;
  } else {
    const hit = (text?: string) => text !== undefined && text.toLowerCase().includes(lower);
    list = options.filter(
      (option) =>
        hit(option.id) || hit(option.label) || hit(option.contextText) || hit(option.inputText) || (option.aliases ?? []).some(hit),
    );
  }
  return list.slice(0, max);
}

const CLOSE_DELAY_MS = 120;

export function ModelIdCombobox({
  value,
  options,
  onValueChange,
  placeholder,
  inputClassName = "h-7 w-full font-mono text-xs",
  dropdownClassName,
  maxSuggestions = 8,
  disabled = false,
}: {
  value: string;
  options: readonly ModelIdOption[];
  onValueChange: (value: string) => void;
  placeholder?: string;
  inputClassName?: string;
  dropdownClassName?: string;
  maxSuggestions?: number;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);
  const suggestions = disabled ? [] : modelIdSuggestions(value, options, maxSuggestions);
  return (
    <div class="relative" data-slot="model-id-combobox">
      <Input
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        class={inputClassName}
        role="combobox"
        aria-expanded={open && suggestions.length > 0}
        autoComplete="off"
        spellcheck={false}
        onInput={(event: Event) => onValueChange((event.currentTarget as HTMLInputElement).value)}
        onFocus={() => {
          if (closeTimer.current) clearTimeout(closeTimer.current);
          setOpen(true);
        }}
        onBlur={() => {
          closeTimer.current = setTimeout(() => setOpen(false), CLOSE_DELAY_MS);
        }}
      />
      {open && suggestions.length > 0 && (
        <div
          role="listbox"
          class={cn(
            "absolute top-full left-0 z-40 mt-1 max-h-64 w-full overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md",
            dropdownClassName,
          )}
        >
          {suggestions.map((option) => (
            <button
              key={option.id}
              type="button"
              role="option"
              aria-selected={option.id === value}
              class="flex w-full flex-col items-start rounded-sm px-2 py-1 text-left hover:bg-accent"
              onMouseDown={(event) => {
                event.preventDefault();
                onValueChange(option.id);
                setOpen(false);
              }}
            >
              <span class="flex items-baseline gap-2">
                <span class="font-mono text-xs">{option.id}</span>
                {option.label && option.label !== option.id && (
                  <span class="text-[11px] text-muted-foreground">{option.label}</span>
                )}
              </span>
              {option.contextText && <span class="text-[11px] text-muted-foreground">{option.contextText}</span>}
              {option.inputText && <span class="text-[11px] text-muted-foreground">{option.inputText}</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

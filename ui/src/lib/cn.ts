import { twMerge } from "tailwind-merge";

export type ClassValue = string | number | null | undefined | false | ClassValue[] | Record<string, unknown>;

function collect(value: ClassValue, out: string[]): void {
  if (!value && value !== 0) return;
  if (typeof value === "string" || typeof value === "number") {
    out.push(String(value));
  } else if (Array.isArray(value)) {
    for (const item of value) collect(item, out);
  } else if (typeof value === "object") {
    for (const [name, on] of Object.entries(value)) if (on) out.push(name);
  }
}

/** Joins conditional class names; of two conflicting utility classes the later one wins. */
export function cn(...values: ClassValue[]): string {
  const out: string[] = [];
  collect(values, out);
  return twMerge(out.join(" "));
}

type VariantTable = Record<string, Record<string, string>>;
type VariantChoice<V extends VariantTable> = { [K in keyof V]?: keyof V[K] | null };

export interface VariantConfig<V extends VariantTable> {
  variants: V;
  defaultVariants?: VariantChoice<V>;
  compoundVariants?: Array<VariantChoice<V> & { class: string }>;
}

/** Builds the class list of a component from its base classes and chosen variants. */
export function cva<V extends VariantTable>(base: string, config: VariantConfig<V>) {
  return (choice: VariantChoice<V> & { class?: string; className?: string } = {}): string => {
    const picked: Record<string, unknown> = {};
    const parts: ClassValue[] = [base];
    for (const name of Object.keys(config.variants)) {
      const value = choice[name] ?? config.defaultVariants?.[name];
      picked[name] = value;
      if (value != null) parts.push(config.variants[name]?.[value as string]);
    }
    for (const compound of config.compoundVariants ?? []) {
      const { class: classes, ...conditions } = compound;
      if (Object.entries(conditions).every(([name, value]) => picked[name] === value)) parts.push(classes);
    }
    parts.push(choice.class, choice.className);
    return cn(parts);
  };
}

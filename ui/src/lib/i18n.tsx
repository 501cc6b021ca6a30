// The UI's two languages: English texts are the keys, and the Chinese dictionary is merged from
// every file of src/i18n/zh/ (one per screen area, in file-name order; a later file's entry
// replaces an earlier one with the same key).

import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useMemo, useState } from "preact/hooks";

export type Locale = "en" | "zh-CN";
export const LOCALES: readonly Locale[] = ["en", "zh-CN"];
export const LOCALE_NAMES: Record<Locale, string> = { en: "English", "zh-CN": "简体中文" };
export const LOCALE_STORAGE_KEY = "quillbay.locale";

export type Dictionary = Record<string, string>;
export type Vars = Record<string, unknown>;

/** Merges dictionary modules in the order of their file names. */
export function mergeDictionaries(modules: Record<string, { default: Dictionary }>): Dictionary {
  const merged: Dictionary = {};
  for (const name of Object.keys(modules).sort()) Object.assign(merged, modules[name]?.default ?? {});
  return merged;
}

const zhModules = import.meta.glob<{ default: Dictionary }>("../i18n/zh/*.ts", { eager: true });
export const zhDictionary: Dictionary = mergeDictionaries(zhModules);

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

/** Fills every placeholder of a text from `vars`; a missing, null or undefined value gives "". */
export function interpolate(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(PLACEHOLDER, (_, name: string) => {
    const value = vars[name];
    return value === null || value === undefined ? "" : String(value);
  });
}

/** The text of `key` in `locale`; a key the dictionary lacks falls back to the English key. */
export function translate(locale: Locale, key: string, vars?: Vars, dictionary: Dictionary = zhDictionary): string {
  const text = locale === "zh-CN" && Object.hasOwn(dictionary, key) ? dictionary[key]! : key;
  return interpolate(text, vars);
}

export function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "zh-CN";
}

function mapLanguage(language: string): Locale | null {
  const lower = language.toLowerCase();
  if (lower === "zh-cn" || lower === "zh-hans" || lower.startsWith("zh")) return "zh-CN";
  if (lower.startsWith("en")) return "en";
  return null;
}

/** The locale from a stored choice, else the first browser language that maps, else English. */
export function detectLocale(stored: string | null, languages: readonly string[], language?: string): Locale {
  if (isLocale(stored)) return stored;
  const list = languages.length > 0 ? languages : language ? [language] : [];
  for (const item of list) {
    const mapped = mapLanguage(item);
    if (mapped) return mapped;
  }
  return "en";
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function initialLocale(): Locale {
  return detectLocale(readStoredLocale(), navigator.languages ?? [], navigator.language);
}

// The locale in force, for code outside components (the module-level `t`).
let activeLocale: Locale = "en";

/** Translates with the locale in force; components use `useI18n().t`, which re-renders. */
export function t(key: string, vars?: Vars): string {
  return translate(activeLocale, key, vars);
}

export interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: (key: string, vars?: Vars) => string;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children, initial }: { children?: ComponentChildren; initial?: Locale }) {
  const [locale, setLocaleState] = useState<Locale>(() => initial ?? initialLocale());
  activeLocale = locale;
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  const setLocale = useCallback((next: Locale) => {
    setLocaleState(next);
    try {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, next);
    } catch {
      // Storage refused: the choice lasts for this page.
    }
  }, []);
  const value = useMemo<I18nValue>(
    () => ({ locale, setLocale, t: (key, vars) => translate(locale, key, vars) }),
    [locale, setLocale],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used inside I18nProvider");
  return value;
}

/** The translation function, or the English texts when used outside the provider. */
export function useT(): (key: string, vars?: Vars) => string {
  const value = useContext(I18nContext);
  return value ? value.t : (key, vars) => interpolate(key, vars);
}

import { useEffect } from "preact/hooks";
import { invoke } from "../lib/bridge";
import { LOCALE_NAMES, LOCALES, isLocale, useI18n } from "../lib/i18n";
import { Button } from "./button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "./dropdown-menu";
import { GlobeIcon } from "./icons";

/**
 * The language menu of the headers. While mounted it tells the desktop program the locale in
 * force (at mount and on every change), which labels its tray menu from it.
 */
export function LanguageMenu() {
  const { locale, setLocale, t } = useI18n();
  useEffect(() => {
    invoke("set_ui_locale", { locale }).catch((error: unknown) => {
      console.error("[desktop-ui] set_ui_locale failed:", error);
    });
  }, [locale]);
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon-sm" title={t("Language")} aria-label={t("Language")} data-testid="language-menu">
          <GlobeIcon />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" class="w-40">
        <DropdownMenuLabel>{t("Language")}</DropdownMenuLabel>
        <DropdownMenuSeparator />
        <DropdownMenuRadioGroup value={locale} onValueChange={(value) => isLocale(value) && setLocale(value)}>
          {LOCALES.map((code) => (
            <DropdownMenuRadioItem key={code} value={code}>
              {LOCALE_NAMES[code]}
            </DropdownMenuRadioItem>
          ))}
        </DropdownMenuRadioGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

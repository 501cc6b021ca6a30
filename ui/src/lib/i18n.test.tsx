import { render, screen, fireEvent, cleanup } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider, detectLocale, interpolate, mergeDictionaries, translate, useI18n, zhDictionary } from "./i18n";

const dict = {
  "Plugin updates {{count}}": "{{count}} 个插件更新",
  "Server failed to start": "服务器启动失败",
  "Update to Quillbay {{version}}": "更新到 Quillbay {{version}}",
};

describe("translate", () => {
  it.each<[string, "en" | "zh-CN", string, Record<string, unknown> | undefined, string]>([
    ["English is the key itself", "en", "Server failed to start", undefined, "Server failed to start"],
    ["Chinese from the dictionary", "zh-CN", "Server failed to start", undefined, "服务器启动失败"],
    ["a missing Chinese entry falls back to English", "zh-CN", "Nothing here", undefined, "Nothing here"],
    ["variables fill English", "en", "Plugin updates {{count}}", { count: 3 }, "Plugin updates 3"],
    ["variables fill Chinese in its own order", "zh-CN", "Plugin updates {{count}}", { count: 3 }, "3 个插件更新"],
    ["a null variable gives an empty text", "en", "Plugin updates {{count}}", { count: null }, "Plugin updates "],
    ["a missing variable gives an empty text", "zh-CN", "Plugin updates {{count}}", {}, " 个插件更新"],
    ["without variables placeholders stay", "en", "Plugin updates {{count}}", undefined, "Plugin updates {{count}}"],
    ["zero is a value", "en", "Plugin updates {{count}}", { count: 0 }, "Plugin updates 0"],
  ])("%s", (_name, locale, key, vars, expected) => {
    expect(translate(locale, key, vars, dict)).toBe(expected);
  });

  it.each<[string, string]>([
    ["{{ name }}", "x"],
    ["{{name}}", "x"],
    ["{{\tname  }}", "x"],
    ["{{na me}}", "{{na me}}"],
    ["{name}", "{name}"],
    ["{{name}} and {{name}}", "x and x"],
  ])("placeholder %s", (text, expected) => {
    expect(interpolate(text, { name: "x" })).toBe(expected);
  });
});

describe("detectLocale", () => {
  it.each<[string | null, string[], string | undefined, string]>([
    ["zh-CN", ["en"], undefined, "zh-CN"],
    ["en", ["zh-CN"], undefined, "en"],
    ["zh-cn", ["en-US"], undefined, "en"],
    ["fr", ["zh-TW", "en"], undefined, "zh-CN"],
    [null, ["zh-TW", "en"], undefined, "zh-CN"],
    [null, ["zh-Hans"], undefined, "zh-CN"],
    [null, ["fr", "en-GB"], undefined, "en"],
    [null, ["fr"], undefined, "en"],
    [null, [], "zh-HK", "zh-CN"],
    [null, [], undefined, "en"],
  ])("stored %s, languages %j, language %s", (stored, languages, language, expected) => {
    expect(detectLocale(stored, languages, language)).toBe(expected);
  });
});

describe("dictionaries", () => {
  it("merge in file-name order, a later file winning", () => {
    const merged = mergeDictionaries({
      "./b.ts": { default: { Stopped: "已关闭" } },
      "./a.ts": { default: { Stopped: "已停止", Agents: "Agent" } },
    });
    expect(merged).toEqual({ Stopped: "已关闭", Agents: "Agent" });
  });

  it("every Chinese text uses exactly the placeholders of its key", () => {
    const names = (text: string) => [...text.matchAll(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g)].map((m) => m[1]).sort();
    const broken = Object.entries(zhDictionary).filter(([key, text]) => names(key).join() !== names(text).join());
    expect(broken).toEqual([]);
  });
});

function Probe() {
  const { locale, setLocale, t } = useI18n();
  return (
    <div>
      <span data-testid="text">{t("Server failed to start")}</span>
      <button onClick={() => setLocale(locale === "en" ? "zh-CN" : "en")}>switch</button>
    </div>
  );
}

describe("I18nProvider", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it("reads the stored choice, stores a change and sets the document language", () => {
    localStorage.setItem("quillbay.locale", "zh-CN");
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId("text").textContent).toBe("服务器启动失败");
    expect(document.documentElement.lang).toBe("zh-CN");
    fireEvent.click(screen.getByText("switch"));
    expect(screen.getByTestId("text").textContent).toBe("Server failed to start");
    expect(localStorage.getItem("quillbay.locale")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
  });

  it("refuses to run outside the provider", () => {
    expect(() => render(<Probe />)).toThrow("useI18n must be used inside I18nProvider");
  });
});

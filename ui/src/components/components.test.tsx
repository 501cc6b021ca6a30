import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BrandIcon, brandLogoKey } from "./BrandIcon";
import { Dialog, DialogContent, DialogFooter } from "./dialog";
import { ModelIdCombobox, modelIdSuggestions, type ModelIdOption } from "./ModelIdCombobox";
import { StatusMessage } from "./page";
import { apiTypeLabel, apiTypeShortName, apiTypeTag, isApiType } from "./types";
import { cn } from "../lib/cn";

afterEach(cleanup);

describe("api kinds", () => {
  it.each<[string, string, string, string, boolean]>([
    ["anthropic", "Anthropic API", "anthropic", "anthropic", true],
    ["openai-chat", "OpenAI-compatible Chat", "openai-chat", "chat", true],
    ["openai-responses", "OpenAI Responses", "responses", "responses", true],
    ["gemini", "Gemini GenerateContent", "gemini", "gemini", true],
    ["ollama", "ollama", "ollama", "ollama", false],
    ["", "", "", "", false],
  ])("%s", (kind, label, tag, short, known) => {
    expect([apiTypeLabel(kind), apiTypeTag(kind), apiTypeShortName(kind), isApiType(kind)]).toEqual([label, tag, short, known]);
  });
});

describe("brand icons", () => {
  it.each<[string, string, string | null]>([
    ["cli", "claude-desktop", "cli-claude.svg"],
    ["cli", "codex", "cli-openai.svg"],
    ["cli", "qwen-code", "cli-qwen.svg"],
    ["provider", "deepseek", "provider-deepseek-color.svg"],
    ["provider", "moonshot", "provider-moonshot.webp"],
    ["anything", "gemini", "provider-gemini-color.svg"],
    ["cli", "deepseek", null],
    ["provider", "claude", null],
    ["cli", "toString", null],
  ])("%s %s", (kind, id, key) => {
    expect(brandLogoKey(kind, id)).toBe(key);
  });

  it("draws the fallback, else the generic mark, since outside logos are not shipped", () => {
    const { container, rerender } = render(<BrandIcon kind="cli" id="claude" label="Claude" fallback="C" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("C");
    rerender(<BrandIcon kind="cli" id="unknown-agent" />);
    expect(container.querySelector("[data-brand-fallback]")?.getAttribute("data-brand-fallback")).toBe("bot");
    rerender(<BrandIcon kind="provider" id="unknown" framed={false} />);
    expect(container.querySelector("[data-brand-fallback]")?.getAttribute("data-brand-fallback")).toBe("sparkles");
    expect(container.firstElementChild?.className).not.toContain("border");
  });
});

describe("model id field", () => {
  const options: ModelIdOption[] = Array.from({ length: 10 }, (_, i) => ({ id: `model-${i}` }));
  options.push(
    { id: "gpt-x", label: "GPT X", aliases: ["Turbo"] },
    { id: "claude-y", contextText: "200K context" },
    { id: "gemini-z", inputText: "text, IMAGE" },
  );
  const ids = (value: string, max?: number) => modelIdSuggestions(value, options, max).map((o) => o.id);

  it.each<[string, string[]]>([
    ["", options.slice(0, 8).map((o) => o.id)],
    ["  ", options.slice(0, 8).map((o) => o.id)],
    ["turbo", ["gpt-x"]],
    ["gpt X", ["gpt-x"]],
    ["200k", ["claude-y"]],
    ["image", ["gemini-z"]],
    ["nothing", []],
    ["odel-1", ["model-1"]],
    // An exact id brings every option back.
    ["gemini-z", options.slice(0, 8).map((o) => o.id)],
    ["odel-", options.slice(0, 8).map((o) => o.id)],
  ])("suggests for %j", (value, expected) => {
    expect(ids(value)).toEqual(expected);
  });

  it("takes a pressed suggestion before the list closes", async () => {
    const changes: string[] = [];
    function Field() {
      const [value, setValue] = useState("tur");
      return (
        <ModelIdCombobox
          value={value}
          options={options}
          onValueChange={(v) => {
            changes.push(v);
            setValue(v);
          }}
        />
      );
    }
    render(<Field />);
    const input = screen.getByRole("combobox") as HTMLInputElement;
    await act(async () => input.focus());
    const option = screen.getByRole("option");
    await act(async () => input.blur());
    // The list stays for a moment after the field loses focus, so the press lands.
    expect(option.isConnected).toBe(true);
    fireEvent.mouseDown(option);
    expect(changes).toEqual(["gpt-x"]);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("offers nothing while disabled", () => {
    render(<ModelIdCombobox value="" options={options} onValueChange={vi.fn()} disabled />);
    (screen.getByRole("combobox") as HTMLInputElement).focus();
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("primitives", () => {
  it("a status message without a variant is an error", () => {
    render(<StatusMessage>failed</StatusMessage>);
    expect(screen.getByRole("alert").className).toContain("text-destructive");
  });

  it("dialog content shows its close button unless told not to; the footer only when told to", () => {
    const onOpenChange = vi.fn();
    const { rerender } = render(
      <Dialog open onOpenChange={onOpenChange}>
        <DialogContent>
          <DialogFooter />
        </DialogContent>
      </Dialog>,
    );
    expect(document.querySelectorAll('[data-slot="dialog-close"]')).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Close" })).not.toBeNull();
    fireEvent.click(document.querySelector('[data-slot="dialog-close"]')!);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    rerender(
      <Dialog open onOpenChange={onOpenChange}>
        <DialogContent showCloseButton={false}>
          <DialogFooter showCloseButton />
        </DialogContent>
      </Dialog>,
    );
    expect(document.querySelectorAll('[data-slot="dialog-close"]')).toHaveLength(0);
    expect(screen.getAllByRole("button", { name: "Close" })).toHaveLength(1);
  });

  it("the class list lets a later conflicting utility win", () => {
    expect(cn("px-2 text-sm", { "px-4": true, hidden: false }, ["text-lg"])).toBe("px-4 text-lg");
  });
});

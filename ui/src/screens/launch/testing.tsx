// Helpers for the Launch screen's component tests: a fake command table and
// rendering inside the localisation provider.
import type { ComponentChildren } from "preact";
import { render } from "preact";
import { act } from "preact/test-utils";
import { I18nProvider } from "../../lib/i18n";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCommands {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  callsOf: (command: string) => Record<string, unknown>[];
}

export function fakeCommands(handlers: Record<string, Handler>): FakeCommands {
  const fake: FakeCommands = {
    calls: [],
    handlers,
    invoke: async (command, args = {}) => {
      fake.calls.push({ command, args });
      const handler = fake.handlers[command];
      if (!handler) throw `unexpected command ${command}`;
      return structuredClone(await handler(args));
    },
    callsOf: (command) => fake.calls.filter((call) => call.command === command).map((call) => call.args),
  };
  return fake;
}

export async function flush(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

export async function mount(node: ComponentChildren): Promise<{ root: HTMLElement; unmount: () => void }> {
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<I18nProvider initial="en">{node}</I18nProvider>, root);
  });
  await flush();
  return {
    root,
    unmount: () => {
      render(null, root);
      root.remove();
    },
  };
}

export async function click(element: Element | null | undefined): Promise<void> {
  if (!element) throw new Error("nothing to click");
  await act(async () => {
    (element as HTMLElement).click();
  });
  await flush();
}

export async function type(element: Element | null | undefined, value: string): Promise<void> {
  if (!element) throw new Error("nothing to type into");
  await act(async () => {
    const input = element as HTMLInputElement;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await flush();
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.trim() === text);
}

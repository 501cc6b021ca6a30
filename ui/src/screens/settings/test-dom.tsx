// What the screens' page tests share: mounting a screen inside the locale provider, letting its
// pending answers land, and finding buttons by their text.

import { render, type ComponentChildren } from "preact";
import { act } from "preact/test-utils";
import { I18nProvider } from "../../lib/i18n";

export async function settle(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

export async function mount(host: HTMLElement, screen: ComponentChildren): Promise<void> {
  await act(async () => {
    render(<I18nProvider initial="en">{screen}</I18nProvider>, host);
  });
}

export function newHost(): HTMLDivElement {
  const host = document.createElement("div");
  document.body.appendChild(host);
  return host;
}

export function unmount(host: HTMLElement): void {
  render(null, host);
  host.remove();
}

export function buttonIn(root: ParentNode, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

export async function click(element: HTMLElement): Promise<void> {
  await act(async () => {
    element.click();
  });
  await settle();
}

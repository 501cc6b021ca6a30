// A render root for screen tests: mounted before each test, emptied and removed after it.

import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach } from "vitest";

export function useTestRoot(): { readonly current: HTMLElement } {
  const ref = { current: null as unknown as HTMLElement };
  beforeEach(() => {
    ref.current = document.createElement("div");
    document.body.appendChild(ref.current);
  });
  afterEach(() => {
    render(null, ref.current);
    ref.current.remove();
  });
  return ref;
}

/** Lets pending answers, effects and re-renders run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

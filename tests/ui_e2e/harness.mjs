// The web UI end to end: the built quillbay_desktop started headless on a temporary data folder,
// and the page opened in headless Chromium (Debian's, driven by playwright-core) at the printed
// address with its "#token=" fragment. Every request the page makes, every console error and every
// content-policy violation is recorded, so a case can assert that none carries the token or
// breaks the policy. Reused by each screen's own end-to-end cases.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { Daemon, eventually, within } from "../integration/daemon_clients.mjs";

export { eventually, within };

const CHROMIUM_CANDIDATES = [process.env.QB_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"];

/** The Chromium program, or null when the machine has none (the case is then skipped). */
export function chromiumPath() {
  return CHROMIUM_CANDIDATES.find((path) => path && existsSync(path)) ?? null;
}

/**
 * Starts the program on a fresh data folder. `settings` is written as settings.json (by default
 * {"onboarded": true}: pass {} for a first run); `env` is added to the program's environment.
 * Resolves with {base, port, token, data, root, daemon, stop()}.
 */
export async function startDesktop({ settings = { onboarded: true }, env = {} } = {}) {
  const program = process.env.QB_DESKTOP_PROGRAM;
  assert.ok(program, "QB_DESKTOP_PROGRAM names the built quillbay_desktop");
  const root = mkdtempSync(join(tmpdir(), "qb-ui-e2e-"));
  const data = join(root, "data");
  const home = join(root, "home");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(home, { recursive: true });
  writeFileSync(join(data, "settings.json"), `${JSON.stringify(settings)}\n`, { mode: 0o600 });
  const daemon = new Daemon(program, { QUILLBAY_DATA_DIR: data, HOME: home, SHELL: "/bin/sh", ...env });
  const { port, after } = await daemon.address;
  const token = await eventually("auth.json holds the run's token", () => {
    try {
      return JSON.parse(readFileSync(join(data, "auth.json"), "utf8")).token;
    } catch {
      return null;
    }
  });
  return {
    base: `http://127.0.0.1:${port}`,
    port,
    token,
    data,
    root,
    daemon,
    startedAfterMs: after,
    async stop() {
      try {
        await daemon.stop("SIGTERM");
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    },
  };
}

/**
 * Opens `path` of the running program in headless Chromium with the token fragment, the way the
 * window and the browser link do. Resolves with {browser, page, requests, sockets, violations,
 * consoleErrors, close()}.
 */
export async function openUi(app, { path = "/qb/", locale = "en-US", storage = {} } = {}) {
  const executablePath = chromiumPath();
  assert.ok(executablePath, "a Chromium program is installed");
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const context = await browser.newContext({ locale, viewport: { width: 1024, height: 720 } });
  // Violations are gathered in the page; console errors and requests by the browser's side.
  await context.addInitScript((seed) => {
    window.__qbViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__qbViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    for (const [key, value] of Object.entries(seed)) {
      if (window.localStorage.getItem(key) === null) window.localStorage.setItem(key, value);
    }
  }, storage);
  const page = await context.newPage();
  const requests = [];
  const sockets = [];
  const consoleErrors = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("websocket", (socket) => sockets.push(socket.url()));
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  await page.goto(`${app.base}${path}#token=${encodeURIComponent(app.token)}`, { waitUntil: "load" });
  return {
    browser,
    page,
    requests,
    sockets,
    consoleErrors,
    async violations() {
      return page.evaluate(() => window.__qbViolations ?? []);
    },
    async close() {
      await browser.close();
    },
  };
}

/** Waits until the main shell shows (the splash gone and the tab list there). */
export async function waitForShell(ui, ms = 30000) {
  await ui.page.getByRole("tablist").waitFor({ state: "visible", timeout: ms });
  await ui.page.locator('[data-slot="splash-overlay"]').waitFor({ state: "detached", timeout: ms });
}

/**
 * Walks the first-run wizard from its first step to the main shell: the preselected agents kept,
 * "Continue" through the messaging and remote steps (`onRemote(page)` runs on the remote step
 * first), the environment check ended whatever this computer has (what it could not settle is
 * skipped), and "Launch Quillbay" on the last step.
 */
export async function finishWizard(ui, { onRemote } = {}) {
  const page = ui.page;
  const primary = page.getByTestId("wizard-primary");
  await page.locator("[data-agent]").first().waitFor({ timeout: 15000 });
  for (const step of ["im", "remote", "install"]) {
    if (step === "install" && onRemote) await onRemote(page);
    await primary.click();
    await page.locator(`[data-step="${step}"][aria-current="step"]`).waitFor({ timeout: 10000 });
  }
  // A check that answers late can bring the step back to checking, so each look acts on what
  // the step shows then.
  const configure = page.locator('[data-step="configure"][aria-current="step"]');
  const skipRemaining = page.getByRole("button", { name: "Skip remaining" });
  await eventually(
    "the install step goes on",
    async () => {
      if (await configure.isVisible()) return true;
      if (await primary.isDisabled()) return false;
      if ((await primary.textContent())?.trim() === "Continue") await primary.click({ timeout: 2000 }).catch(() => {});
      else if (await skipRemaining.isVisible()) await skipRemaining.click({ timeout: 2000 }).catch(() => {});
      return configure.isVisible();
    },
    90000,
  );
  await page.getByText("No extra configuration").waitFor();
  await page.getByRole("button", { name: "Launch Quillbay" }).click();
  await page.waitForURL(/\/qb\/$/, { timeout: 30000 });
  await waitForShell(ui);
}

/**
 * Asserts that no HTTP request of the page carried the token in its address, that the address
 * bar lost its fragment, and that websockets carry it only as their `token` query value.
 */
export function assertTokenKeptOutOfAddresses(ui, token) {
  const encoded = encodeURIComponent(token);
  // The first navigation is the one address that holds it, in its fragment (never sent).
  const sent = ui.requests.map((url) => url.split("#")[0]);
  const leaking = sent.filter((url) => url.includes(token) || url.includes(encoded));
  assert.deepEqual(leaking, [], "no HTTP request address carries the token");
  assert.ok(!ui.page.url().includes(token), `the address bar dropped the token: ${ui.page.url()}`);
  for (const url of ui.sockets) {
    const parsed = new URL(url);
    const rest = [...parsed.searchParams].filter(([key]) => key !== "token");
    assert.ok(!parsed.pathname.includes(token), `websocket path carries no token: ${url}`);
    assert.ok(!rest.some(([, value]) => value.includes(token)), `only the token value carries it: ${url}`);
  }
}

/** Asserts that the page reported no content-policy violation and no console error. */
export async function assertCleanPage(ui, { allowConsole = [] } = {}) {
  assert.deepEqual(await ui.violations(), [], "no content-policy violation");
  const errors = ui.consoleErrors.filter((text) => !allowConsole.some((pattern) => pattern.test(text)));
  assert.deepEqual(errors, [], "no console error");
}

// The settings dialog, the Previews and the Local API tabs in Chromium against the built program:
// a tab's apply writes settings.json through a patch, Restart restarts the services, the dialog
// and the Previews tab show Chinese texts after a locale change, the Local API tab switches its
// service, and no address carries the token.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  assertCleanPage,
  assertTokenKeptOutOfAddresses,
  chromiumPath,
  eventually,
  openUi,
  startDesktop,
  waitForShell,
} from "./harness.mjs";

const skip = chromiumPath() ? false : "no Chromium on this machine";

async function storedSettings(app) {
  return JSON.parse(await readFile(path.join(app.data, "settings.json"), "utf8"));
}

describe("settings dialog", { skip }, () => {
  let app;
  let ui;
  const notFound = [];

  before(async () => {
    app = await startDesktop({ settings: { onboarded: true, keep_me: { untouched: true } } });
    ui = await openUi(app);
    ui.page.on("response", (response) => {
      if (response.status() === 404) notFound.push(new URL(response.url()).pathname);
    });
    await waitForShell(ui);
  });

  after(async () => {
    await ui?.close();
    await app?.stop();
  });

  async function openSettings(title = "Settings") {
    await ui.page.getByRole("button", { name: title, exact: true }).click();
    await ui.page.locator('[data-slot="settings-dialog"]').waitFor({ timeout: 10000 });
  }

  async function closeSettings() {
    await ui.page.keyboard.press("Escape");
    await ui.page.locator('[data-slot="settings-dialog"]').waitFor({ state: "detached", timeout: 10000 });
  }

  test("shows the dialog and the Previews tab in Chinese after a locale change", async () => {
    await ui.page.getByRole("button", { name: "Language" }).click();
    await ui.page.getByRole("menuitemradio", { name: "简体中文" }).click();
    await openSettings("设置");
    const dialog = ui.page.locator('[data-slot="settings-dialog"]');
    await dialog.getByRole("button", { name: "代理", exact: true }).click();
    await dialog.getByRole("button", { name: "应用代理设置" }).waitFor({ timeout: 10000 });
    await closeSettings();

    await ui.page.getByRole("tab", { name: "预览" }).click();
    await ui.page.getByText("没有活动的预览。请让你的编程智能体运行预览。").waitFor({ timeout: 10000 });

    await ui.page.getByRole("button", { name: "语言" }).click();
    await ui.page.getByRole("menuitemradio", { name: "English" }).click();
    await ui.page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 10000 });
  });

  test("applies the proxy tab to settings.json and restarts the services", async () => {
    await openSettings();
    const dialog = ui.page.locator('[data-slot="settings-dialog"]');
    await dialog.getByRole("button", { name: "Proxy", exact: true }).click();
    const apply = dialog.getByRole("button", { name: "Apply Proxy Settings" });
    await eventually("the dialog finished loading", () => apply.isEnabled());
    await dialog.getByRole("switch", { name: "Enable HTTP proxy" }).click();
    await dialog.getByPlaceholder("http://127.0.0.1:7890").fill(" http://127.0.0.1:3128 ");
    await dialog.getByPlaceholder("localhost,127.0.0.1,::1").fill("localhost");
    await apply.click();
    await dialog.getByText("Proxy settings applied.").waitFor({ timeout: 15000 });
    const saved = await storedSettings(app);
    assert.deepEqual(saved.proxy, { enabled: true, http_proxy: "http://127.0.0.1:3128", no_proxy: "localhost" });
    assert.deepEqual(saved.keep_me, { untouched: true }, "keys the dialog does not edit stay");

    await dialog.getByRole("button", { name: "General", exact: true }).click();
    await dialog.getByRole("button", { name: "Restart", exact: true }).click();
    await dialog.getByText("Services restarted.").waitFor({ timeout: 30000 });
    // The daemon answers again after the restart, with the run's token.
    await eventually("the daemon answers after the restart", async () => {
      const answer = await fetch(`${app.base}/qb/api/previews`, { headers: { authorization: `Bearer ${app.token}` } });
      return answer.status === 200;
    });
    await closeSettings();
  });

  test("switches the local agent API service from the Local API tab", async () => {
    await ui.page.getByRole("tab", { name: "Local API" }).click();
    const service = ui.page.getByRole("switch", { name: "Toggle local API service" });
    await service.waitFor({ timeout: 10000 });
    assert.equal(await service.getAttribute("aria-checked"), "false");
    await service.click();
    await ui.page.getByText("Service enabled").waitFor({ timeout: 10000 });
    await eventually("the switch stays on after the reload", async () => (await service.getAttribute("aria-checked")) === "true");
    // The models row answers for the chosen route once the service is on.
    await ui.page.locator('[data-slot="local-api-workbench"]').getByText(/Failed to fetch model list|Loading…/).first().waitFor({
      timeout: 10000,
    });
  });

  test("keeps every tab's controls clear of the dialog's close button", async () => {
    await openSettings();
    const dialog = ui.page.locator('[data-slot="settings-dialog"]');
    const close = await dialog.locator('[data-slot="dialog-close"]').boundingBox();
    assert.ok(close);
    for (const tab of await dialog.locator("nav [data-tab]").evaluateAll((tabs) => tabs.map((t) => t.dataset.tab))) {
      await dialog.locator(`nav [data-tab="${tab}"]`).click();
      await eventually(`the ${tab} tab has loaded`, async () => !(await dialog.locator(":scope > section").innerText()).includes("Loading…"));
      const overlapping = await dialog.locator(":scope > section").evaluate((section, box) => {
        const hits = [];
        for (const control of section.querySelectorAll("button, input, select, a, [role=switch]")) {
          const r = control.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.left < box.x + box.width && r.right > box.x && r.top < box.y + box.height && r.bottom > box.y)
            hits.push(control.textContent?.trim() || control.getAttribute("aria-label") || control.tagName);
        }
        return hits;
      }, close);
      assert.deepEqual(overlapping, [], `controls of the ${tab} tab under the close button`);
    }
    await closeSettings();
  });

  test("keeps the token out of every address and breaks no content policy", async () => {
    assert.ok(ui.requests.some((url) => url.includes("/qb/api/previews")), "the Previews tab polled the list");
    assertTokenKeptOutOfAddresses(ui, app.token);
    // While the services restart, the daemon's paths answer 503 and the browser logs each one; the
    // local agent routes are not served by this build, so the workbench's model list is a 404.
    assert.ok(
      notFound.every((pathname) => pathname.startsWith("/qb/local-agent/")),
      `only the local agent routes are missing: ${notFound.join(", ")}`,
    );
    await assertCleanPage(ui, {
      allowConsole: [/is not available in this build yet/, /status of 503 \(Service Unavailable\)/, /status of 404 \(Not Found\)/],
    });
  });
});

// The first-run wizard in Chromium against the built program on a fresh data folder (no
// "onboarded"): the user keeps the default agents, skips what this computer cannot check or
// install, launches, and the program starts its daemon and shows the main shell's four tabs. The
// settings the wizard chose are in settings.json, the token stays out of every address and the
// page breaks no content policy.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  assertCleanPage,
  assertTokenKeptOutOfAddresses,
  chromiumPath,
  eventually,
  finishWizard,
  openUi,
  startDesktop,
} from "./harness.mjs";

const skip = chromiumPath() ? false : "no Chromium on this machine";

describe("onboarding wizard", { skip }, () => {
  let app;
  let ui;

  before(async () => {
    app = await startDesktop({ settings: {} });
    ui = await openUi(app, { path: "/qb/onboarding" });
  });

  after(async () => {
    await ui?.close();
    await app?.stop();
  });

  test("finishes on a fresh data folder; the daemon starts and the four tabs show", async () => {
    const page = ui.page;
    // Without "enabled_agents" the wizard preselects Claude Code and Codex.
    await page.locator("[data-agent]").first().waitFor({ timeout: 15000 });
    const chosen = await page
      .locator('[data-agent][aria-pressed="true"]')
      .evaluateAll((cards) => cards.map((card) => card.getAttribute("data-agent")));
    assert.deepEqual(chosen, ["claude", "codex"]);
    // The daemon waits for the wizard.
    assert.equal((await fetch(`${app.base}/api/channels`)).status, 503);

    await finishWizard(ui);
    assert.deepEqual(await page.getByRole("tab").allTextContents(), ["Launch", "Remote", "Previews", "Local API"]);
    await eventually("the daemon answers", async () => (await fetch(`${app.base}/api/channels`)).status !== 503, 30000);

    const settings = JSON.parse(readFileSync(join(app.data, "settings.json"), "utf8"));
    assert.equal(settings.onboarded, true);
    assert.deepEqual(settings.enabled_agents, ["claude", "codex"]);
    assert.deepEqual(settings.startkit, {
      source: "global",
      toolchain_mode: "system",
      portable_toolchain: false,
      shell_path: false,
    });
    assert.equal(settings.tunnel, undefined);

    await page.getByRole("tab", { name: "Remote" }).click();
    await page.locator('[data-slot="remote-dashboard"]').waitFor({ timeout: 10000 });

    assertTokenKeptOutOfAddresses(ui, app.token);
    // Commands whose bodies this build does not have yet answer so; the wizard logs and goes on.
    await assertCleanPage(ui, { allowConsole: [/is not available in this build yet/] });
  });
});

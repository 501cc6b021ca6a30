// The main shell in Chromium against the built program: the four tabs show, the language menu
// switches the UI and the choice survives a reload, no request address carries the token, and
// the page breaks no content policy.

import assert from "node:assert/strict";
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

describe("main shell", { skip }, () => {
  let app;
  let ui;

  before(async () => {
    app = await startDesktop();
    ui = await openUi(app);
  });

  after(async () => {
    await ui?.close();
    await app?.stop();
  });

  test("serves the page with its security headers and shows the four tabs", async () => {
    const response = await fetch(`${app.base}/qb/`);
    assert.equal(response.status, 200);
    const csp = response.headers.get("content-security-policy") ?? "";
    assert.match(csp, /default-src 'self'/);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.doesNotMatch(csp, /unsafe-inline/);
    assert.equal(response.headers.get("x-content-type-options"), "nosniff");
    assert.equal(response.headers.get("referrer-policy"), "no-referrer");

    await waitForShell(ui);
    const tabs = await ui.page.getByRole("tab").allTextContents();
    assert.deepEqual(tabs, ["Launch", "Remote", "Previews", "Local API"]);
    await eventually("the Launch tab is enabled", () => ui.page.getByRole("tab", { name: "Launch" }).isEnabled());
    for (const [name, id] of [
      ["Remote", "remote"],
      ["Previews", "previews"],
      ["Local API", "localApi"],
      ["Launch", "launch"],
    ]) {
      await ui.page.getByRole("tab", { name }).click();
      await ui.page.locator(`[data-slot="content"][data-tab="${id}"]`).waitFor({ timeout: 10000 });
    }
  });

  test("switches the language and keeps it over a reload", async () => {
    await waitForShell(ui);
    await ui.page.getByRole("button", { name: "Language" }).click();
    await ui.page.getByRole("menuitemradio", { name: "简体中文" }).click();
    await ui.page.getByRole("tab", { name: "远程" }).waitFor({ timeout: 10000 });
    assert.equal(await ui.page.evaluate(() => localStorage.getItem("quillbay.locale")), "zh-CN");
    assert.equal(await ui.page.evaluate(() => document.documentElement.lang), "zh-CN");
    await ui.page.reload({ waitUntil: "load" });
    await waitForShell(ui);
    assert.deepEqual(await ui.page.getByRole("tab").allTextContents(), ["启动", "远程", "预览", "本地 API"]);
    // The reloaded page kept its token in the session, not in its address.
    await ui.page.getByRole("button", { name: "语言" }).click();
    await ui.page.getByRole("menuitemradio", { name: "English" }).click();
    await ui.page.getByRole("tab", { name: "Remote" }).waitFor({ timeout: 10000 });
  });

  test("keeps the token out of every address and breaks no content policy", async () => {
    await waitForShell(ui);
    assert.ok(ui.requests.some((url) => url.includes("/qb/ui/")), "the page called the program");
    assert.ok(ui.sockets.length > 0, "the live lists opened their websockets");
    assertTokenKeptOutOfAddresses(ui, app.token);
    // Commands whose bodies a build does not have yet answer so; the UI logs and goes on.
    await assertCleanPage(ui, { allowConsole: [/is not available in this build yet/] });
  });
});

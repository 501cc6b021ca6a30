// The Launch tab in Chromium against the built program: a stored profile is picked on its card
// and LAUNCH hands the prepared launch to the launcher program, here a script that records its
// arguments and the launch profile file it is given; the stored agent stays selected over page
// loads; the agent path and launch settings dialogs tell a browser user what holds there; the
// program's own names show in Chinese.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { assertCleanPage, assertTokenKeptOutOfAddresses, chromiumPath, eventually, openUi, startDesktop, waitForShell } from "./harness.mjs";

const skip = chromiumPath() ? false : "no Chromium on this machine";

async function command(app, name, args = {}) {
  const response = await fetch(`${app.base}/qb/ui/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const answer = await response.json();
  assert.ok("ok" in answer, `${name} answered ${JSON.stringify(answer)}`);
  return answer.ok;
}

describe("launch tab", { skip }, () => {
  let app;
  let ui;
  let rec;
  let workspace;

  before(async () => {
    rec = mkdtempSync(join(tmpdir(), "qb-ui-launch-"));
    workspace = join(rec, "my project");
    mkdirSync(workspace);
    const launcher = join(rec, "launcher dir", "qb_launch");
    mkdirSync(join(rec, "launcher dir"));
    // The launcher owns the launch profile file (it cleans it up), so the script keeps a copy.
    writeFileSync(
      launcher,
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${join(rec, "launcher.args")}'\ncat "$2" > '${join(rec, "profile.json")}'\nexit 0\n`,
    );
    chmodSync(launcher, 0o755);
    app = await startDesktop({ env: { QUILLBAY_QB_LAUNCH_BIN: launcher } });
    const created = await command(app, "profiles_create", {
      draft: {
        label: "Deep work",
        provider: "xai",
        auth_mode: "api_key",
        credentials: { api_key: "sk-test" },
        api_configs: { "openai-responses": { enabled: true } },
      },
    });
    app.profileId = created.id;
    await command(app, "launcher_set_workspace", { workspacePath: workspace, agentId: "codex" });
    ui = await openUi(app);
  });

  after(async () => {
    await ui?.close();
    await app?.stop();
    if (rec) rmSync(rec, { recursive: true, force: true });
  });

  test("launches the chosen profile for codex through the launcher program", async () => {
    await waitForShell(ui);
    const page = ui.page;
    await page.locator('[data-slot="launch-screen"] [data-slot="agent-rail"]').waitFor({ timeout: 15000 });
    await page.locator('[data-slot="agent-tile"][data-agent="codex"]').click();
    await page.getByRole("heading", { name: "Codex" }).waitFor({ timeout: 10000 });
    const card = page.locator(`[data-card="profile"][data-profile-id="${app.profileId}"]`);
    await card.waitFor({ timeout: 10000 });
    assert.match(await card.innerText(), /Deep work/);
    await card.click();
    await eventually("the card is the selection", async () => (await card.getAttribute("data-active")) === "true");
    // The workspace stored for codex is the one the launch uses.
    assert.match(await page.locator('[data-slot="selector-button"][data-selector="workspace"]').innerText(), /my project/);

    await page.locator('[data-slot="launch-button"]').click();
    await page.getByText("Quick launch opened").waitFor({ timeout: 15000 });
    const argv = readFileSync(join(rec, "launcher.args"), "utf8").trim().split("\n");
    assert.equal(argv[0], "--profile-path");
    const launch = JSON.parse(readFileSync(join(rec, "profile.json"), "utf8"));
    assert.equal(launch.agent, "codex");
    assert.equal(launch.profileId, app.profileId);
    assert.equal(launch.launchTarget, "codex");
    assert.equal(launch.windowLabel, "Deep work");
    assert.ok(launch.workspace.endsWith("my project"), launch.workspace);

    // The card choice was stored as codex's profile.
    const prefs = await command(app, "launcher_get_preferences");
    assert.equal(prefs.agentPreferences.codex.profileId, app.profileId);
  });

  test("keeps the stored agent over page loads and marks the tiles by kind alone", async () => {
    const page = ui.page;
    for (let load = 0; load < 3; load++) {
      await page.reload({ waitUntil: "load" });
      await waitForShell(ui);
      await page.getByRole("heading", { name: "Codex" }).waitFor({ timeout: 15000 });
      const active = await page.locator('[data-slot="agent-tile"][data-active="true"]').evaluateAll((tiles) => tiles.map((t) => t.dataset.agent));
      assert.deepEqual(active, ["codex"], `page load ${load + 1}`);
    }
    // The marker tells a CLI from a desktop app, in the page's neutral background colour: no tile
    // carries a coloured "ready" dot.
    const marks = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.className = "bg-background";
      document.body.append(probe);
      const neutral = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return [...document.querySelectorAll('[data-slot="agent-tile"]')].map((tile) => {
        const mark = tile.querySelector('[data-slot="agent-kind"]');
        return [tile.dataset.agent, mark?.dataset.kind, mark && getComputedStyle(mark).backgroundColor === neutral];
      });
    });
    assert.ok(marks.length > 0);
    for (const [agent, kind, neutral] of marks) {
      assert.ok(kind === "cli" || kind === "desktop", `${agent}: ${kind}`);
      assert.equal(neutral, true, `${agent}: a neutral marker`);
    }
  });

  test("says where a path is typed in a browser and shows the adapter in the data folder", async () => {
    const page = ui.page;
    await page.getByRole("button", { name: "Change agent path" }).click();
    const pathDialog = page.locator('[data-slot="agent-path-dialog"]');
    await pathDialog.waitFor({ timeout: 10000 });
    await pathDialog.getByPlaceholder("/usr/local/bin/agent").waitFor();
    assert.equal(await pathDialog.getByRole("button", { name: "Choose" }).isDisabled(), true);
    await pathDialog.getByText("Choosing a file needs the Quillbay window. Type the path here instead.").waitFor();
    await pathDialog.getByRole("button", { name: "Cancel" }).click();
    await pathDialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Agent settings" }).click();
    const settings = page.locator('[data-slot="agent-launch-settings"]');
    await settings.getByRole("tab", { name: "Agent protocol" }).click();
    const folder = `${app.data}/plugins/node_modules/.bin/`;
    await eventually("the ACP preview names the data folder", async () =>
      (await settings.locator('[data-slot="launch-preview"]').allInnerTexts()).some((text) => text.includes(folder)),
    );
    assert.ok(!(await settings.innerText()).includes("~/.quillbay"));
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
  });

  test("shows the program's own terminal and workspace names in Chinese", async () => {
    const page = ui.page;
    await page.getByRole("button", { name: "Language" }).click();
    await page.getByRole("menuitemradio", { name: "简体中文" }).click();
    const terminal = page.locator('[data-slot="selector-button"][data-selector="terminal"]');
    await eventually("the terminal's name is translated", async () => (await terminal.innerText()).includes("系统终端"));
    await page.locator('[data-slot="selector-button"][data-selector="workspace"]').click();
    const rows = page.locator('[data-slot="workspace-option"]');
    await rows.first().waitFor({ timeout: 10000 });
    const labels = await rows.allInnerTexts();
    assert.ok(labels.some((text) => text.includes("默认工作区")), labels.join(" | "));
    assert.ok(labels.some((text) => text.includes("my project")), "the user's folder keeps its name");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "语言" }).click();
    await page.getByRole("menuitemradio", { name: "English" }).click();
    await page.getByRole("tab", { name: "Launch" }).waitFor();
  });

  test("keeps the token out of every address and breaks no content policy", async () => {
    assertTokenKeptOutOfAddresses(ui, app.token);
    await assertCleanPage(ui, { allowConsole: [/is not available in this build yet/] });
  });
});

// A new user's first road through the built programs, on one fresh data folder and in headless
// Chromium: the first-run wizard to the end (its remote step says why ngrok cannot be chosen in
// this build); a model profile made in the profile editor and its connection tested against a
// model server on loopback (the refusal shown as "Failed" with the reason on hover, then a pass);
// a project folder added; LAUNCH through the real qb_launch into a fake terminal program on PATH,
// which runs what it is given, so the agent's command arrives in it with the profile's endpoint;
// and a Markdown preview registered over MCP that opens with 200 in the browser.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { assertCleanPage, assertTokenKeptOutOfAddresses, chromiumPath, eventually, finishWizard, openUi, startDesktop } from "./harness.mjs";

const skip = chromiumPath() ? false : "no Chromium on this machine";

// A shell script at `path`.
function script(path, body) {
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}

// An Anthropic Messages server that takes only the key "sk-good" and records what it is asked.
function modelServer() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, key: request.headers["x-api-key"], body });
      response.setHeader("content-type", "application/json");
      if (request.headers["x-api-key"] !== "sk-good") {
        response.statusCode = 401;
        response.end('{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}');
        return;
      }
      response.end('{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"world"}]}');
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, base: `http://127.0.0.1:${server.address().port}` })),
  );
}

describe("a new user's first road", { skip }, () => {
  let app;
  let ui;
  let upstream;
  let root;
  let rec;
  let project;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), "qb-ui-journey-"));
    rec = join(root, "rec");
    project = join(root, "my project");
    const bin = join(root, "bin");
    for (const dir of [rec, project, bin]) mkdirSync(dir);
    // The first terminal program the system terminal tries: it records what it is given and runs
    // the script (its last argument) as a terminal would.
    script(
      join(bin, "xdg-terminal-exec"),
      `rec='${rec}'\nprintf '%s\\n' "$@" > "$rec/terminal.args"\neval "script=\\\${$#}"\ncp "$script" "$rec/terminal.script"\n` +
        `sh "$script" </dev/null > "$rec/terminal.out" 2>&1\ntouch "$rec/terminal.done"`,
    );
    // The agent the profile launches: records its arguments, folder and environment.
    script(join(bin, "claude"), `rec='${rec}'\nprintf '%s\\n' "$@" > "$rec/agent.args"\npwd > "$rec/agent.cwd"\nenv > "$rec/agent.env"`);
    // The user's browser: records the address it is asked to open.
    script(join(bin, "xdg-open"), `printf '%s\\n' "$1" >> '${join(rec, "opened")}'`);
    upstream = await modelServer();
    app = await startDesktop({ settings: {}, env: { PATH: `${bin}:${process.env.PATH}` } });
    ui = await openUi(app, { path: "/qb/onboarding" });
  });

  after(async () => {
    await ui?.close();
    await app?.stop();
    upstream?.server.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test("goes through the wizard to the main shell", async () => {
    await finishWizard(ui, {
      async onRemote(page) {
        // Ngrok is offered, and says why this build cannot open its tunnels.
        const ngrok = page.locator('[data-provider="ngrok"]');
        await ngrok.click();
        await ngrok.getByText("Ngrok is not available: the ngrok agent library is not part of this build.", { exact: false }).waitFor({ timeout: 15000 });
        assert.doesNotMatch(await ngrok.innerText(), /Installed/);
        await page.locator('[data-provider="none"]').click();
      },
    });
    const settings = JSON.parse(readFileSync(join(app.data, "settings.json"), "utf8"));
    assert.equal(settings.onboarded, true);
    assert.equal(settings.tunnel, undefined);
  });

  test("makes a model profile and tests its connection against the model server", async () => {
    const page = ui.page;
    await page.locator('[data-slot="agent-tile"][data-agent="claude"]').click();
    await page.getByRole("heading", { name: "Claude Code" }).waitFor({ timeout: 10000 });
    await page.locator('[data-card="new"]').click();
    const editor = page.locator('[data-slot="profile-editor"]');
    await editor.locator('[data-provider="custom"]').click();
    await editor.locator('[data-slot="api-kind-label"]').filter({ hasText: "anthropic" }).click();
    const anthropic = editor.locator('[data-slot="api-kind"]').filter({ hasText: "anthropic" });
    assert.equal(await anthropic.getByRole("checkbox").getAttribute("aria-checked"), "true");

    // Saving without the key says what is missing; the message goes once the key is there.
    await editor.getByRole("button", { name: "Create profile" }).click();
    const error = editor.locator('[data-slot="editor-error"]');
    await error.getByText("API key is required").waitFor();
    const key = editor.locator('input[type="password"]');
    await key.fill("sk-wrong");
    await error.waitFor({ state: "detached" });
    await editor.locator('[data-slot="endpoint-settings"] input').fill(upstream.base);
    await editor.getByPlaceholder("Custom endpoint (work)").fill("Loopback");

    // The model catalog dialog tests the model: refused with the wrong key, passed with the right.
    const testModel = async () => {
      await anthropic.getByRole("button", { name: "Models" }).click();
      const models = page.getByRole("dialog").filter({ hasText: "Provider model catalog and connection tests." }).last();
      const custom = models.getByPlaceholder("custom model");
      if (await custom.isVisible()) {
        await custom.fill("claude-test");
        await custom.press("Enter");
      }
      await models.getByRole("button", { name: "Test selected" }).click();
      const status = models.locator('[data-slot="model-test"]');
      await eventually("the test ends", async () => !/^(-|Testing…)$/.test((await status.innerText()).trim()), 60000);
      const shown = { text: (await status.innerText()).trim(), hover: await status.getAttribute("title") };
      await models.getByRole("button", { name: "Close" }).first().click();
      await models.waitFor({ state: "detached" });
      return shown;
    };
    const refused = await testModel();
    assert.equal(refused.text, "Failed");
    assert.match(
      refused.hover,
      /^anthropic: HTTP 401 Unauthorized at http:\/\/127\.0\.0\.1:\d+\/v1\/messages: .*invalid x-api-key/,
    );
    assert.deepEqual(
      upstream.requests.map((r) => [r.method, r.url, r.key, JSON.parse(r.body).model]),
      [["POST", "/v1/messages", "sk-wrong", "claude-test"]],
    );
    await key.fill("sk-good");
    assert.deepEqual(await testModel(), { text: "Test passed", hover: null });

    await editor.getByRole("button", { name: "Create profile" }).click();
    await editor.waitFor({ state: "detached", timeout: 15000 });
    await page.locator('[data-card="profile"]').filter({ hasText: "Loopback" }).waitFor({ timeout: 10000 });
  });

  test("adds the project and LAUNCHes the profile through qb_launch in the terminal", async () => {
    const page = ui.page;
    // In a browser the folder is asked for by a prompt.
    page.once("dialog", (dialog) => void dialog.accept(project));
    await page.locator('[data-slot="selector-button"][data-selector="workspace"]').click();
    await page.getByText("New workspace...").click();
    await eventually("the project is the workspace", async () =>
      (await page.locator('[data-slot="selector-button"][data-selector="workspace"]').innerText()).includes("my project"),
    );
    const card = page.locator('[data-card="profile"]').filter({ hasText: "Loopback" });
    await card.click();
    await eventually("the card is the selection", async () => (await card.getAttribute("data-active")) === "true");

    await page.locator('[data-slot="launch-button"]').click();
    const banner = page.locator('[data-slot="launch-banner"]');
    await eventually("the launch opened", async () => {
      if (await banner.isVisible()) assert.fail(`LAUNCH failed: ${await banner.innerText()}`);
      return page.getByText("Quick launch opened").isVisible();
    }, 30000);
    await eventually("the terminal ran its script", () => existsSync(join(rec, "terminal.done")), 30000);
    const launched = readFileSync(join(rec, "terminal.script"), "utf8");
    assert.match(launched, /\/claude'/, launched);
    assert.equal(readFileSync(join(rec, "agent.cwd"), "utf8").trim(), project);
    const env = Object.fromEntries(
      readFileSync(join(rec, "agent.env"), "utf8")
        .split("\n")
        .filter((line) => line.includes("="))
        .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
    );
    assert.ok(env.ANTHROPIC_BASE_URL?.startsWith(upstream.base), `the agent talks to the profile's endpoint: ${env.ANTHROPIC_BASE_URL}`);
    assert.equal(env.ANTHROPIC_API_KEY, "sk-good");
    const args = readFileSync(join(rec, "agent.args"), "utf8").trim().split("\n");
    assert.deepEqual(args.slice(args.indexOf("--model"), args.indexOf("--model") + 2), ["--model", "claude-test"]);
  });

  test("opens a Markdown preview registered over MCP", async () => {
    const page = ui.page;
    writeFileSync(join(project, "notes.md"), "# Journey notes\n\nWritten on the *first* road.\n");
    const { mcp_token: mcpToken } = JSON.parse(readFileSync(join(app.data, "auth.json"), "utf8"));
    const answer = await fetch(`${app.base}/qb/mcp`, {
      method: "POST",
      headers: { Authorization: `Bearer ${mcpToken}`, "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
      body: JSON.stringify({
        jsonrpc: "2.0",
        id: 1,
        method: "tools/call",
        params: { name: "qb_mcp_preview", arguments: { file: "notes.md", cwd: project } },
      }),
    });
    assert.equal(answer.status, 200);
    const result = (await answer.json()).result;
    const text = result?.content?.[0]?.text ?? "";
    assert.ok(!result?.isError && text.startsWith("Markdown preview ready."), text);

    await page.getByRole("tab", { name: "Previews" }).click();
    const row = page.locator('[data-slot="previews"]').getByText("notes.md", { exact: true });
    await row.waitFor({ timeout: 15000 });
    await page.locator('[data-slot="preview-link"]').first().getByRole("button").click();
    const opened = await eventually("the owner link went to the browser", () => {
      const lines = existsSync(join(rec, "opened")) ? readFileSync(join(rec, "opened"), "utf8").trim().split("\n") : [];
      return lines.find((line) => line.includes("/preview/u/")) ?? null;
    });
    const preview = await page.context().newPage();
    try {
      const response = await preview.goto(opened, { waitUntil: "load" });
      assert.equal(response?.status(), 200, `${opened} answered ${response?.status()}`);
      const heading = preview.frameLocator("iframe").first().getByRole("heading", { name: "Journey notes" });
      const direct = preview.getByRole("heading", { name: "Journey notes" });
      await eventually("the Markdown is shown", async () => (await direct.isVisible()) || (await heading.isVisible().catch(() => false)), 15000);
    } finally {
      await preview.close();
    }
  });

  test("keeps the token out of every address and breaks no content policy", async () => {
    assertTokenKeptOutOfAddresses(ui, app.token);
    await assertCleanPage(ui, { allowConsole: [/is not available in this build yet/] });
  });
});

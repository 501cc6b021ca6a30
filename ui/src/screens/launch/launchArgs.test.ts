import { describe, expect, it } from "vitest";
import {
  acpBaseWords,
  acpPreview,
  clientPlatform,
  npmBinName,
  posixQuote,
  powershellQuote,
  previewText,
  sameWords,
  splitArgs,
  terminalBaseWords,
  terminalPreview,
  windowLabelFor,
} from "./launchArgs";

describe("splitting argument text", () => {
  it.each([
    ['--model "gpt 5" -v', ["--model", "gpt 5", "-v"]],
    ["  a   b  ", ["a", "b"]],
    ["'it''s'", ["its"]],
    ["a\\ b c", ["a b", "c"]],
    ["'a\\b'", ["a\\b"]],
    ['"say \\"hi\\""', ['say "hi"']],
    ['"" \'\' x', ["x"]],
    ['--flag=""', ["--flag="]],
    ["", []],
    ["   ", []],
    ["\" \"", []],
  ])("%s", (text, words) => {
    expect(splitArgs(text)).toEqual({ ok: true, words });
  });

  it.each([
    ["a b\\", "dangling_escape"],
    ['"open', "unterminated_quote"],
    ["'open", "unterminated_quote"],
    ["one\ntwo", "line_break"],
    ["one\rtwo", "line_break"],
    ["a\0b", "line_break"],
  ])("%j is refused with %s", (text, error) => {
    expect(splitArgs(text)).toEqual({ ok: false, error });
  });
});

describe("base command words", () => {
  it.each([
    [{ id: "codex", pty_command: "codex --yolo" }, ["codex", "--yolo"]],
    [{ id: "codex", pty_command: null }, ["codex"]],
    [{ id: "odd", pty_command: 'run "unclosed' }, ['run "unclosed']],
  ])("terminal words of %j", (agent, words) => {
    expect(terminalBaseWords(agent)).toEqual(words);
  });

  it.each([
    ["@zed-industries/claude-code-acp@1.2.3", "claude-code-acp"],
    ["@scope/pkg", "pkg"],
    ["plain-acp@latest", "plain-acp"],
    ["plain-acp", "plain-acp"],
  ])("npm executable of %s is %s", (pkg, name) => {
    expect(npmBinName(pkg)).toBe(name);
  });

  it("uses node and the adapter executable for npm adapters", () => {
    const agent = { id: "claude", acp_npm_package: "@scope/adapter@2", acp_bin_name: null };
    expect(acpBaseWords(agent, "windows")).toEqual(["node", "%USERPROFILE%\\.quillbay\\plugins\\node_modules\\.bin\\adapter.cmd"]);
    expect(acpBaseWords(agent, "linux")).toEqual(["node", "~/.quillbay/plugins/node_modules/.bin/adapter"]);
    expect(acpBaseWords({ ...agent, acp_bin_name: "own-bin" }, "linux")[1]).toBe("~/.quillbay/plugins/node_modules/.bin/own-bin");
  });

  it.each([
    ["linux", "/tmp/qb data", "/tmp/qb data/plugins/node_modules/.bin/adapter"],
    ["linux", "/srv/quillbay/", "/srv/quillbay/plugins/node_modules/.bin/adapter"],
    ["linux", "/", "/plugins/node_modules/.bin/adapter"],
    ["windows", "D:\\Quillbay\\", "D:\\Quillbay\\plugins\\node_modules\\.bin\\adapter.cmd"],
  ] as const)("finds the adapter in the program's own data folder (%s, %s)", (platform, dataDir, path) => {
    const agent = { id: "claude", acp_npm_package: "@scope/adapter@2", acp_bin_name: null };
    expect(acpBaseWords(agent, platform, dataDir)).toEqual(["node", path]);
  });

  it("uses the program and its arguments otherwise, blank words dropped", () => {
    expect(acpBaseWords({ id: "gemini", acp_program: "gemini", acp_args: ["--acp", " "] }, "linux")).toEqual(["gemini", "--acp"]);
    expect(acpBaseWords({ id: "qwen" }, "linux")).toEqual(["qwen"]);
  });
});

describe("quoting", () => {
  it.each([
    ["plain-word_1@x%+=:,./~", "plain-word_1@x%+=:,./~", "'plain-word_1@x%+=:,./~'"],
    ["two words", "'two words'", "'two words'"],
    ["it's", "'it'\\''s'", "'it''s'"],
    ["", "''", "''"],
  ])("%j", (word, posix, powershell) => {
    expect(posixQuote(word)).toBe(posix);
    expect(powershellQuote(word)).toBe(powershell);
  });
});

describe("previews", () => {
  const input = {
    baseWords: ["codex", "--full auto"],
    customWords: ["--model", "gpt 5"],
    workspace: "/home/me/my repo",
    windowLabel: 'Work "A"',
    platform: "linux" as const,
    placeholder: "Custom arguments",
  };

  it("writes the bash script with quoted words and the label's double quotes replaced", () => {
    const text = previewText(terminalPreview(input));
    const lines = text.split("\n");
    expect(lines[0]).toBe("#!/bin/bash");
    expect(lines[3]).toBe(`echo "# Quillbay profile: Work 'A'"`);
    expect(lines[8]).toBe("cd '/home/me/my repo'");
    expect(lines[9]).toBe("exec codex '--full auto' --model 'gpt 5'");
  });

  it("writes the PowerShell script with one argument per line", () => {
    const lines = previewText(terminalPreview({ ...input, platform: "windows", customWords: [] })).split("\n");
    expect(lines[0]).toBe(`$Host.UI.RawUI.WindowTitle = 'Quillbay - Work "A"'`);
    expect(lines[6]).toBe("Set-Location -LiteralPath '/home/me/my repo'");
    expect(lines.slice(7, 12)).toEqual(["$qbCommand = 'codex'", "$qbArgs = @(", "  '--full auto'", "  Custom arguments", ")"]);
  });

  it("marks only the user's words as custom and falls back to the word agent", () => {
    const lines = acpPreview({ ...input, baseWords: [] });
    expect(previewText(lines)).toBe("cwd '/home/me/my repo'\nspawn agent --model 'gpt 5'");
    expect(lines[1]?.filter((part) => part.custom).map((part) => part.index)).toEqual([0, 1]);
  });
});

describe("small helpers", () => {
  it.each([
    [{ platform: "Win32", userAgent: "" }, "windows"],
    [{ platform: "MacIntel", userAgent: "" }, "macos"],
    [{ platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux)" }, "linux"],
  ])("platform of %j", (nav, platform) => {
    expect(clientPlatform(nav)).toBe(platform);
  });

  it("compares word lists by length and words", () => {
    expect(sameWords(["a"], ["a"])).toBe(true);
    expect(sameWords(["a"], ["a", "b"])).toBe(false);
    expect(sameWords(["a", "b"], ["b", "a"])).toBe(false);
  });

  it.each([
    ["Codex", "Work", false, "Work"],
    ["Codex", "Work", true, "Work (resume)"],
    ["Codex", undefined, false, "Codex (direct)"],
    ["Codex", undefined, true, "Codex (resume)"],
  ])("window label for %s / %s / resume %s", (agent, profileLabel, resume, label) => {
    expect(windowLabelFor(agent, profileLabel, resume)).toBe(label);
  });
});

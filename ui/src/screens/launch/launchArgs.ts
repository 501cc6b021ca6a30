// Shell-like argument splitting and the launch previews of the agent launch
// settings dialog.
import type { Agent } from "./types";

export type ClientPlatform = "windows" | "macos" | "linux";

export function clientPlatform(nav: { platform?: string; userAgent?: string } | undefined = globalThis.navigator): ClientPlatform {
  const text = `${nav?.platform ?? ""} ${nav?.userAgent ?? ""}`.toLowerCase();
  if (text.includes("win")) return "windows";
  if (text.includes("mac")) return "macos";
  return "linux";
}

export type SplitError = "line_break" | "dangling_escape" | "unterminated_quote";

export const SPLIT_ERROR_TEXT: Record<SplitError, string> = {
  line_break: "Arguments cannot contain line breaks",
  dangling_escape: "Backslash must escape a character",
  unterminated_quote: "Quote is not closed",
};

export type SplitResult = { ok: true; words: string[] } | { ok: false; error: SplitError };

export function splitArgs(input: string): SplitResult {
  const text = input.trim();
  if (!text) return { ok: true, words: [] };
  if (/[\0\n\r]/.test(text)) return { ok: false, error: "line_break" };
  const words: string[] = [];
  let word = "";
  let quote: "'" | '"' | null = null;
  let escaped = false;
  let started = false;
  for (const ch of text) {
    if (quote === "'") {
      if (ch === "'") quote = null;
      else word += ch;
      started = true;
    } else if (escaped) {
      word += ch;
      escaped = false;
      started = true;
    } else if (ch === "\\") {
      escaped = true;
      started = true;
    } else if (quote === '"') {
      if (ch === '"') quote = null;
      else word += ch;
      started = true;
    } else if (ch === "'" || ch === '"') {
      quote = ch;
      started = true;
    } else if (/\s/.test(ch)) {
      if (started) words.push(word);
      word = "";
      started = false;
    } else {
      word += ch;
      started = true;
    }
  }
  if (escaped) return { ok: false, error: "dangling_escape" };
  if (quote) return { ok: false, error: "unterminated_quote" };
  if (started) words.push(word);
  return { ok: true, words: words.filter((w) => w.trim().length > 0) };
}

export function sameWords(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((word, i) => word === b[i]);
}

export function terminalBaseWords(agent: Pick<Agent, "id" | "pty_command">): string[] {
  const text = agent.pty_command || agent.id;
  const split = splitArgs(text);
  if (split.ok && split.words.length > 0) return split.words;
  return text ? [text] : [];
}

export function npmBinName(pkg: string): string {
  let name = pkg;
  if (name.startsWith("@")) {
    const at = name.lastIndexOf("@");
    if (at > 0) name = name.slice(0, at);
  } else {
    const at = name.indexOf("@");
    if (at > 0) name = name.slice(0, at);
  }
  const slash = name.lastIndexOf("/");
  return slash >= 0 ? name.slice(slash + 1) : name;
}

// The folder of the adapters' executables in the data folder; the default data folder while the
// program has not said where its own is.
function adapterBinFolder(platform: ClientPlatform, dataDir: string | null | undefined): string {
  const windows = platform === "windows";
  const given = dataDir?.trim();
  const root = given ? given.replace(/[\\/]+$/, "") : windows ? "%USERPROFILE%\\.quillbay" : "~/.quillbay";
  return [root, "plugins", "node_modules", ".bin"].join(windows ? "\\" : "/");
}

export function acpBaseWords(
  agent: Pick<Agent, "id" | "acp_program" | "acp_args" | "acp_npm_package" | "acp_bin_name">,
  platform: ClientPlatform,
  dataDir?: string | null,
): string[] {
  if (agent.acp_npm_package) {
    const name = agent.acp_bin_name || npmBinName(agent.acp_npm_package);
    const folder = adapterBinFolder(platform, dataDir);
    return ["node", platform === "windows" ? `${folder}\\${name}.cmd` : `${folder}/${name}`];
  }
  return [agent.acp_program || agent.id, ...(agent.acp_args ?? [])].filter((w) => w.trim().length > 0);
}

export function posixQuote(word: string): string {
  if (/^[A-Za-z0-9_@%+=:,./~-]+$/.test(word)) return word;
  return `'${word.replace(/'/g, "'\\''")}'`;
}

export function powershellQuote(word: string): string {
  return `'${word.replace(/'/g, "''")}'`;
}

// One preview line; parts are shown muted unless they are the user's own words.
export interface PreviewPart {
  text: string;
  custom?: boolean;
  // the raw word of a custom chip (its index in the list)
  index?: number;
}
export type PreviewLine = PreviewPart[];

export interface PreviewInput {
  baseWords: string[];
  customWords: string[];
  workspace: string;
  windowLabel: string;
  platform: ClientPlatform;
  placeholder: string;
}

function base(words: string[]): string[] {
  return words.length > 0 ? words : ["agent"];
}

function customParts(words: string[], quote: (w: string) => string, placeholder: string): PreviewPart[] {
  if (words.length === 0) return [{ text: placeholder }];
  return words.map((word, index) => ({ text: quote(word), custom: true, index }));
}

export function terminalPreview(input: PreviewInput): PreviewLine[] {
  const [command, ...rest] = base(input.baseWords);
  if (input.platform === "windows") {
    const q = powershellQuote;
    const lines: PreviewLine[] = [
      [{ text: `$Host.UI.RawUI.WindowTitle = ${q(`Quillbay - ${input.windowLabel}`)}` }],
      [{ text: `Write-Host ${q(`# Quillbay profile: ${input.windowLabel}`)}` }],
      [{ text: "Remove-Item Env:NO_COLOR -ErrorAction SilentlyContinue" }],
      [{ text: "if ([string]::IsNullOrEmpty($env:TERM) -or $env:TERM -eq 'dumb') { $env:TERM = 'xterm-256color' }" }],
      [{ text: "if ([string]::IsNullOrEmpty($env:COLORTERM)) { $env:COLORTERM = 'truecolor' }" }],
      [{ text: "if ([string]::IsNullOrEmpty($env:CLICOLOR)) { $env:CLICOLOR = '1' }" }],
      [{ text: `Set-Location -LiteralPath ${q(input.workspace)}` }],
      [{ text: `$qbCommand = ${q(command as string)}` }],
      [{ text: "$qbArgs = @(" }],
      ...rest.map((word) => [{ text: `  ${q(word)}` }]),
      ...customParts(input.customWords, q, input.placeholder).map((part) => [{ ...part, text: `  ${part.text}` }]),
      [{ text: ")" }],
      [{ text: "& $qbCommand @qbArgs" }],
      [{ text: "if ($LASTEXITCODE -ne $null -and $LASTEXITCODE -ne 0) {" }],
      [{ text: '  Write-Host "`nCommand exited with code $LASTEXITCODE"' }],
      [{ text: "}" }],
    ];
    return lines;
  }
  const q = posixQuote;
  return [
    [{ text: "#!/bin/bash" }],
    [{ text: 'rm -- "$0"' }],
    [{ text: "set -e" }],
    [{ text: `echo "# Quillbay profile: ${input.windowLabel.replace(/"/g, "'")}"` }],
    [{ text: "unset NO_COLOR" }],
    [{ text: 'if [ -z "$TERM" ] || [ "$TERM" = "dumb" ]; then export TERM=xterm-256color; fi' }],
    [{ text: "export COLORTERM=${COLORTERM:-truecolor}" }],
    [{ text: "export CLICOLOR=${CLICOLOR:-1}" }],
    [{ text: `cd ${q(input.workspace)}` }],
    [{ text: "exec" }, ...[command as string, ...rest].map((word) => ({ text: q(word) })), ...customParts(input.customWords, q, input.placeholder)],
  ];
}

export function acpPreview(input: PreviewInput): PreviewLine[] {
  const q = input.platform === "windows" ? powershellQuote : posixQuote;
  return [
    [{ text: `cwd ${q(input.workspace)}` }],
    [{ text: "spawn" }, ...base(input.baseWords).map((word) => ({ text: q(word) })), ...customParts(input.customWords, q, input.placeholder)],
  ];
}

export function previewText(lines: PreviewLine[]): string {
  return lines.map((line) => line.map((part) => part.text).join(" ")).join("\n");
}

export function windowLabelFor(agentName: string, profileLabel: string | undefined, resume: boolean): string {
  if (profileLabel) return resume ? `${profileLabel} (resume)` : profileLabel;
  return resume ? `${agentName} (resume)` : `${agentName} (direct)`;
}

import type { ComponentChildren } from "preact";
import { cn } from "../lib/cn";
import { BotIcon, SparklesIcon } from "./icons";

const AGENT_LOGOS: Record<string, string> = {
  claude: "cli-claude.svg",
  "claude-desktop": "cli-claude.svg",
  codex: "cli-openai.svg",
  "codex-desktop": "cli-codex-desktop.png",
  pi: "cli-pi.svg",
  gemini: "cli-gemini.svg",
  opencode: "cli-opencode.svg",
  cursor: "cli-cursor.svg",
  kiro: "cli-kiro.svg",
  "qwen-code": "cli-qwen.svg",
};

const PROVIDER_LOGOS: Record<string, string> = {
  azure: "provider-azure.svg",
  dashscope: "provider-dashscope.svg",
  deepseek: "provider-deepseek-color.svg",
  gemini: "provider-gemini-color.svg",
  mimo: "provider-mimo.svg",
  minimax: "provider-minimax-color.svg",
  moonshot: "provider-moonshot.webp",
  nvidia: "provider-nvidia.svg",
  openrouter: "provider-openrouter-color.svg",
  volcengine: "provider-volcengine.svg",
  xai: "provider-xai.svg",
  zai: "provider-zai-color.svg",
};

// Logo files that this build ships under brand/. Outside parties' marks are not shipped, so
// their icons draw the fallback.
const SHIPPED_LOGOS: ReadonlySet<string> = new Set<string>();

/** The brand/ file naming the logo of an agent ("cli") or a model provider, if there is one. */
export function brandLogoKey(kind: string, id: string): string | null {
  const table = kind === "cli" ? AGENT_LOGOS : PROVIDER_LOGOS;
  return Object.hasOwn(table, id) ? table[id]! : null;
}

export function BrandIcon({
  kind,
  id,
  label,
  fallback,
  framed = true,
  class: cls,
  className,
}: {
  kind: string;
  id: string;
  label?: string;
  fallback?: ComponentChildren;
  framed?: boolean;
  class?: string;
  className?: string;
}) {
  const key = brandLogoKey(kind, id);
  const logo = key !== null && SHIPPED_LOGOS.has(key) ? key : null;
  let content: ComponentChildren;
  if (logo !== null) {
    content = (
      <img
        src={`${import.meta.env.BASE_URL}brand/${logo}`}
        alt={label ? `${label} logo` : ""}
        draggable={false}
        class={id === "codex-desktop" && kind === "cli" ? "size-full object-contain" : "size-[72%] object-contain"}
      />
    );
  } else if (fallback != null) {
    content = <span class="text-[0.9em] leading-none">{fallback}</span>;
  } else {
    const Mark = kind === "cli" ? BotIcon : SparklesIcon;
    content = <Mark class="size-[58%] text-primary" data-brand-fallback={kind === "cli" ? "bot" : "sparkles"} />;
  }
  return (
    <span
      data-brand-logo={logo ?? undefined}
      class={cn(
        "inline-flex size-6 shrink-0 items-center justify-center overflow-hidden",
        framed && "rounded-md border border-border/70 bg-card",
        cls,
        className,
      )}
    >
      {content}
    </span>
  );
}

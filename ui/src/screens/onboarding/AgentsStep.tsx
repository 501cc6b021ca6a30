// The first step: the coding agents to use, each card with what this computer has of it.

import { useT } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { BrandIcon } from "../../components/BrandIcon";
import { statusText, statusTone, type StartkitItemReport } from "./reports";
import { SelectCard, StepSection, TONE_TEXT } from "./StepParts";
import type { Wizard } from "./use-wizard";
import { agentCardReport, agentReportId, updateLine, type AgentDefinition } from "./wizard-model";

const FIRST_AGENTS = ["claude", "codex"];

export function AgentsStep({ wizard }: { wizard: Wizard }) {
  const t = useT();
  const { state, run, moreAgents } = wizard;
  const firstAgents = wizard.agents.filter((a) => FIRST_AGENTS.includes(a.id));
  const otherAgents = wizard.agents.filter((a) => !FIRST_AGENTS.includes(a.id));

  const agentCard = (agent: AgentDefinition) => {
    const on = state.enabledAgents.includes(agent.id);
    const rid = agentReportId(agent.id);
    const raw = (run.reports.find((r) => r.id === rid) ?? wizard.agentReports.find((r) => r.id === rid)) as
      | StartkitItemReport
      | undefined;
    const report = agentCardReport(raw, on);
    const update = updateLine(report, t);
    return (
      <SelectCard
        key={agent.id}
        on={on}
        label={agent.display_name}
        onToggle={() => wizard.dispatch({ type: "agent", id: agent.id, on: !on })}
        data-agent={agent.id}
      >
        <BrandIcon kind="cli" id={agent.id} label={agent.display_name} />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-medium">{agent.display_name}</div>
          <div class={cn("truncate text-xs", TONE_TEXT[report ? statusTone(report.status) : "muted"])}>
            {report ? statusText(report, t) : t("Checking")}
          </div>
          {update && <div class="truncate text-[11px] text-muted-foreground">{update}</div>}
        </div>
      </SelectCard>
    );
  };

  return (
    <StepSection title="Coding Agent" text="Choose the Coding Agents you want to use.">
      <div class="grid gap-2 sm:grid-cols-2">{firstAgents.map(agentCard)}</div>
      {otherAgents.length > 0 && (
        <>
          <button
            type="button"
            class="self-center text-xs text-muted-foreground hover:text-foreground"
            aria-expanded={moreAgents}
            onClick={() => wizard.setMoreAgents(!moreAgents)}
          >
            {t(moreAgents ? "Hide more Coding Agents" : "More Coding Agents")}
          </button>
          {moreAgents && <div class="grid gap-2 sm:grid-cols-2">{otherAgents.map(agentCard)}</div>}
        </>
      )}
    </StepSection>
  );
}

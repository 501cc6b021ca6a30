// The "Plugins" tab: the managed plugin inventory with its filters, refresh and installs.

import { Badge } from "../../components/badge";
import { Button } from "../../components/button";
import type { TabContext } from "./context";
import {
  CATEGORY_LABELS,
  STATUS_FILTERS,
  actionLabel,
  categoryChoices,
  filterPlugins,
  isWebAddress,
  pluginKey,
  statusBadge,
  statusCounts,
  type CategoryFilter,
  type ManagedPlugin,
  type PluginCategory,
} from "./model";
import { Chip, Spinner, TabHeader, Warning } from "./parts";

function FilterChip({ active, label, count, onClick }: { active: boolean; label: string; count: number; onClick: () => void }) {
  return (
    <Chip active={active} onClick={onClick}>
      {label} <span class="text-muted-foreground">{count}</span>
    </Chip>
  );
}

export function PluginsTab({ ctx }: { ctx: TabContext }) {
  const { t } = ctx;
  const counts = statusCounts(ctx.inventory, ctx.pluginCategory);
  const categories = categoryChoices(ctx.inventory, ctx.pluginStatus);
  const shown = filterPlugins(ctx.inventory, ctx.pluginStatus, ctx.pluginCategory);

  return (
    <div data-slot="settings-plugins" class="space-y-4">
      <div class="flex items-start justify-between gap-3">
        <TabHeader title={t("Plugins")} description={t("Manage installed and installable plugins from one inventory.")} />
        <Button size="sm" variant="outline" disabled={ctx.refreshing} onClick={() => ctx.refreshPlugins()}>
          {ctx.refreshing ? t("Refreshing…") : t("Refresh status")}
        </Button>
      </div>
      {!ctx.refreshRequested && <Warning>{t("Plugin status has not been refreshed yet.")}</Warning>}
      <div class="space-y-2">
        <div class="flex flex-wrap items-center gap-2" aria-label={t("Install status")}>
          <span class="text-xs font-medium text-muted-foreground">{t("Install status")}</span>
          {STATUS_FILTERS.map((filter) => (
            <FilterChip
              key={filter.id}
              active={ctx.pluginStatus === filter.id}
              label={t(filter.label)}
              count={counts[filter.id]}
              onClick={() => ctx.setPluginStatus(filter.id)}
            />
          ))}
        </div>
        <div class="flex flex-wrap items-center gap-2" aria-label={t("Category")}>
          <span class="text-xs font-medium text-muted-foreground">{t("Category")}</span>
          {categories.map((choice) => (
            <FilterChip
              key={choice.id}
              active={ctx.pluginCategory === choice.id}
              label={choice.id === "all" ? t("All categories") : t(CATEGORY_LABELS[choice.id as PluginCategory])}
              count={choice.count}
              onClick={() => ctx.setPluginCategory(choice.id as CategoryFilter)}
            />
          ))}
        </div>
      </div>
      {shown.length === 0 ? (
        <p class="text-sm text-muted-foreground">{t("No plugins in this view.")}</p>
      ) : (
        <ul class="space-y-2">
          {shown.map((item) => (
            <PluginItem key={pluginKey(item)} ctx={ctx} item={item} />
          ))}
        </ul>
      )}
    </div>
  );
}

const CATEGORY_MARK: Record<string, string> = { acp: "A", im: "M", search: "S" };

function PluginItem({ ctx, item }: { ctx: TabContext; item: ManagedPlugin }) {
  const { t } = ctx;
  const installing = ctx.installing.has(pluginKey(item));
  const categoryLabel = t(CATEGORY_LABELS[item.category as PluginCategory] ?? item.category);
  const action = actionLabel(item);
  return (
    <li data-plugin={pluginKey(item)} class="space-y-2 rounded-md border p-3">
      <div class="flex flex-wrap items-center gap-2">
        <span aria-hidden="true" class="flex size-6 items-center justify-center rounded bg-muted text-xs font-semibold">
          {CATEGORY_MARK[item.category] ?? "?"}
        </span>
        <span class="font-medium">{item.name}</span>
        <Badge variant="secondary">{categoryLabel}</Badge>
        {item.kind && item.kind !== categoryLabel && <Badge variant="outline">{item.kind}</Badge>}
        {item.source && <Badge variant="outline">{item.source === "project" ? t("Project") : t("User")}</Badge>}
        <Badge variant={item.status === "outdated" ? "destructive" : "outline"}>{t(statusBadge(item))}</Badge>
      </div>
      {item.description && <p class="text-sm text-muted-foreground">{t(item.description)}</p>}
      <div class="flex flex-wrap gap-3 text-xs text-muted-foreground">
        <code>{item.id}</code>
        {item.version && (
          <span>
            {t("Installed")} {item.version}
          </span>
        )}
        {item.latestVersion && item.latestVersion !== item.version && (
          <span>
            {t("Latest")} {item.latestVersion}
          </span>
        )}
      </div>
      {item.message && <p class="text-xs">{t(item.message)}</p>}
      <div class="flex flex-wrap justify-end gap-2">
        {isWebAddress(item.github) && (
          <Button size="xs" variant="link" asChild>
            <a href={item.github} target="_blank" rel="noopener noreferrer">
              {t("View on GitHub")}
            </a>
          </Button>
        )}
        {item.category === "search" && (
          <Button size="xs" variant="outline" onClick={() => ctx.setTab("web-search")}>
            {t("Configure plugin")}
          </Button>
        )}
        <Button
          size="xs"
          variant={action === "Update" ? "default" : "outline"}
          disabled={installing || !item.installable}
          onClick={() => ctx.installManaged(item.category, item.id)}
        >
          {installing ? (
            <>
              <Spinner /> {t("Installing…")}
            </>
          ) : (
            t(action)
          )}
        </Button>
      </div>
    </li>
  );
}

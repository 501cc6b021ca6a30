// The web UI's figures: the size of the brotli asset table compiled into quillbay_desktop (goal
// under 150 KB) and Chromium's first contentful paint of /qb/ served by the program (goal under
// 300 ms), median of several cold loads. Usage: node bench/ui_bench.mjs <build folder>

import { existsSync } from "node:fs";
import { join } from "node:path";

import { collectAssets } from "../ui/scripts/embed-assets.mjs";
import { chromiumPath, openUi, startDesktop, waitForShell } from "../tests/ui_e2e/harness.mjs";

const TABLE_GOAL = 150 * 1024;
const PAINT_GOAL_MS = 300;
const LOADS = 7;

const build = process.argv[2] ?? "build/release";
const dist = join(build, "desktop", "ui_dist");
const program = join(build, "desktop", "quillbay_desktop");
if (!existsSync(dist) || !existsSync(program)) {
  console.error(`ui_bench: build ${build} has no UI build or program (QB_UI off?)`);
  process.exit(1);
}

const assets = collectAssets(dist);
const stored = assets.reduce((sum, asset) => sum + asset.brotli.length, 0);
const files = assets.reduce((sum, asset) => sum + asset.size, 0);
console.log(
  `ui table: ${assets.length} files, ${files} bytes, ${stored} bytes stored (${(stored / 1024).toFixed(1)} KB; goal < 150 KB)` +
    (stored < TABLE_GOAL ? "" : "  OVER GOAL"),
);

if (!chromiumPath()) {
  console.log("ui first contentful paint: skipped (no Chromium)");
  process.exit(0);
}
process.env.QB_DESKTOP_PROGRAM = program;
const app = await startDesktop();
const paints = [];
try {
  for (let i = 0; i < LOADS; i += 1) {
    const ui = await openUi(app);
    try {
      const fcp = await ui.page.evaluate(
        () =>
          new Promise((resolve) => {
            const seen = performance.getEntriesByName("first-contentful-paint")[0];
            if (seen) return resolve(seen.startTime);
            new PerformanceObserver((list) => {
              const entry = list.getEntriesByName("first-contentful-paint")[0];
              if (entry) resolve(entry.startTime);
            }).observe({ type: "paint", buffered: true });
          }),
      );
      paints.push(fcp);
      if (i === 0) await waitForShell(ui);
    } finally {
      await ui.close();
    }
  }
} finally {
  await app.stop();
}
paints.sort((a, b) => a - b);
const median = paints[Math.floor(paints.length / 2)];
console.log(
  `ui first contentful paint of /qb/: median ${median.toFixed(0)} ms of ${LOADS} cold loads ` +
    `(min ${paints[0].toFixed(0)}, max ${paints.at(-1).toFixed(0)}; goal < ${PAINT_GOAL_MS} ms)` +
    (median < PAINT_GOAL_MS ? "" : "  OVER GOAL"),
);

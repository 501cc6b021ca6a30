// The program's build step for the web UI: installs the locked npm packages when node_modules is
// missing or older than the lock, builds the UI into <build folder>, and writes the asset table
// source from it. Usage: node build-for-program.mjs <build folder> <out.cpp> [release address]

import { spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = dirname(dirname(fileURLToPath(import.meta.url)));
const [outDir, outCpp, release = ""] = process.argv.slice(2);
if (!outDir || !outCpp) {
  console.error("usage: node build-for-program.mjs <build folder> <out.cpp> [release address]");
  process.exit(2);
}

function run(command, args, env = process.env) {
  const result = spawnSync(command, args, { cwd: ui, stdio: "inherit", env });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const lock = join(ui, "package-lock.json");
const installed = join(ui, "node_modules", ".package-lock.json");
if (!existsSync(installed) || statSync(installed).mtimeMs < statSync(lock).mtimeMs) {
  run("npm", ["ci", "--no-audit", "--no-fund"]);
}
run("npm", ["run", "--silent", "build", "--", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"], {
  ...process.env,
  QB_RELEASE_API_URL: release,
});
run(process.execPath, [join(ui, "scripts", "embed-assets.mjs"), outDir, outCpp, release]);

// A stand-in channel plugin for the channels monitor's tests. What it does comes from the file
// "mode" in its working folder (the plugin folder):
//   beat    reports, then writes a "heartbeat" line every 200 ms
//   silent  reports, then stays quiet
//   crash   reports, then exits with status 3
// The report is one line: "start " and a JSON object with its pid, working folder, arguments
// (without the node program) and environment.
import { readFileSync } from "node:fs";

const mode = readFileSync("mode", "utf8").trim();
const say = (line) => process.stdout.write(line + "\n");

say(
  "start " +
    JSON.stringify({
      pid: process.pid,
      cwd: process.cwd(),
      argv: process.argv.slice(1),
      env: process.env,
    }),
);
if (mode === "crash") process.exit(3);
if (mode === "beat") setInterval(() => say("heartbeat"), 200);
else setInterval(() => {}, 1 << 30);

// The entry of an installed copy of the fake channel plugin, for tests that run it the way the
// channels monitor runs a plugin: "node <entry>" in the plugin folder, with an allow-listed
// environment that cannot carry the fake plugin's variables. They come from the folder instead:
//   env.json          an object of variables set before the plugin starts; FAKE_CHANNEL_MAIN
//                     names the fake plugin's script (channel_plugin.mjs) to run
//   script-<n>.jsonl  the script of the plugin's n-th start in this folder (FAKE_CHANNEL_SCRIPT_FILE);
//                     a start without one runs no script
// Every start appends its pid as one line to "starts".
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

appendFileSync("starts", `${process.pid}\n`);
const start = readFileSync("starts", "utf8").split("\n").filter((line) => line !== "").length;
Object.assign(process.env, JSON.parse(readFileSync("env.json", "utf8")));
const script = `script-${start}.jsonl`;
if (existsSync(script)) process.env.FAKE_CHANNEL_SCRIPT_FILE = resolve(script);
await import(pathToFileURL(process.env.FAKE_CHANNEL_MAIN).href);

// A stand-in for the web search tool: JSON-RPC 2.0 over its standard streams, one message per
// line. "initialize" answers at once (never when the enabled source "mute" is configured); a
// "search" answers by its query: "hang" never answers, "fail" answers an error, "exit" ends the
// process unanswered, anything else echoes the search parameters and the configuration.
import { createInterface } from "node:readline";

let config = null;
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    config = message.params;
    if (config.sources?.mute?.enabled) return;
    send({ id: message.id, result: { ready: true } });
    return;
  }
  if (message.method !== "search") return;
  const params = message.params;
  if (params.query === "hang") return;
  if (params.query === "exit") process.exit(0);
  if (params.query === "fail") {
    send({ id: message.id, error: { code: -32000, message: "exa: invalid API key" } });
    return;
  }
  // An answer to another id and a blank line come first: both are skipped by the reader.
  send({ id: message.id + 1000, result: {} });
  process.stdout.write("\n");
  send({
    id: message.id,
    result: {
      provider: params.providers[0] ?? "",
      query: params.query,
      results: [
        {
          title: "echo",
          url: "https://example.com/",
          snippet: JSON.stringify(params),
          content: JSON.stringify(config),
          score: 0.5,
          source: String(process.pid),
        },
      ],
      citations: ["https://example.com/"],
    },
  });
});

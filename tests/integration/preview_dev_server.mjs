// A small dev server for the preview proxy's tests and benchmark: HTTP routes that show what
// reached it and answer in the shapes dev servers use (small and large bodies, streams,
// redirects, cookies, answers held back), and a websocket endpoint on the `ws` package. It prints
// its port on the first line of its standard output and runs until its standard input closes.
import http from "node:http";
import { WebSocketServer } from "ws";

const held = new Map(); // name -> [resolve]
let lastClose = null; // what the last websocket close frame carried
let lastPing = null; // the payload of the last websocket ping
let inFlight = 0;
let dropNext = 0; // requests on kept-alive connections still to be reset unanswered
const arrived = new Map(); // path -> requests that arrived

function hold(name) {
  return new Promise((resolve) => {
    if (!held.has(name)) held.set(name, []);
    held.get(name).push(resolve);
  });
}

function release(name) {
  const waiting = held.get(name) ?? [];
  held.delete(name);
  waiting.forEach((resolve) => resolve());
  return waiting.length;
}

// n bytes of a fixed pattern, so that a client can check every byte.
function pattern(n) {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) out[i] = 97 + (i % 26);
  return out;
}

const patterns = new Map();
function cachedPattern(n) {
  if (!patterns.has(n)) patterns.set(n, pattern(n));
  return patterns.get(n);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const port = server.address().port;
  arrived.set(url.pathname, (arrived.get(url.pathname) ?? 0) + 1);
  const reused = (req.socket.served ?? 0) > 0;
  req.socket.served = (req.socket.served ?? 0) + 1;
  if (reused && dropNext > 0) {
    // As a server that closed a kept connection just when a request went out on it.
    dropNext--;
    req.socket.resetAndDestroy();
    return;
  }
  inFlight++;
  res.on("close", () => inFlight--);
  switch (url.pathname) {
    case "/echo": {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const body = Buffer.concat(chunks);
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.rawHeaders,
                               length: body.length, sum: body.reduce((a, b) => (a + b) % 65521, 0) }));
      return;
    }
    case "/small":
      res.setHeader("Content-Type", "text/plain");
      res.setHeader("Set-Cookie", ["a=1; Path=/", "b=2", "qb_owner=stolen; Path=/qb/",
                                   "qb_preview_server=x"]);
      res.setHeader("Cache-Control", "max-age=60");
      res.setHeader("ETag", '"v1"');
      res.setHeader("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
      res.setHeader("X-Dev", "yes");
      res.end("hello");
      return;
    case "/bytes": {
      const body = cachedPattern(Number(url.searchParams.get("n") ?? "0"));
      res.setHeader("Content-Type", "application/octet-stream");
      res.setHeader("Content-Length", body.length);
      res.end(req.method === "HEAD" ? undefined : body);
      return;
    }
    case "/chunked": {
      // Without a length: a chunked body of many pieces.
      const n = Number(url.searchParams.get("n") ?? "0");
      const body = cachedPattern(n);
      res.setHeader("Content-Type", "application/octet-stream");
      for (let at = 0; at < n; at += 10000) res.write(body.subarray(at, Math.min(n, at + 10000)));
      res.end();
      return;
    }
    case "/events":
      // An event stream whose second event waits until /release?name=events.
      res.setHeader("Content-Type", "text/event-stream");
      res.write("data: one\n\n");
      await hold("events");
      res.end("data: two\n\n");
      return;
    case "/hold":
      await hold(url.searchParams.get("name") ?? "hold");
      res.end("released");
      return;
    case "/silent": {
      // Sends half of a body of n bytes, then nothing more until released.
      const body = cachedPattern(Number(url.searchParams.get("n") ?? "10"));
      const half = Math.floor(body.length / 2);
      res.setHeader("Content-Length", body.length);
      res.write(body.subarray(0, half));
      await hold("silent");
      res.end(body.subarray(half));
      return;
    }
    case "/release":
      res.end(String(release(url.searchParams.get("name") ?? "hold")));
      return;
    case "/held":
      res.end(String((held.get(url.searchParams.get("name") ?? "hold") ?? []).length));
      return;
    case "/redirect":
      res.statusCode = 302;
      res.setHeader("Location", `http://localhost:${port}/login?x=1#top`);
      res.end();
      return;
    case "/close-idle": {
      // Ends every kept-alive connection that is not in an exchange (the proxy's kept ones), and
      // answers once they are closed, so that their ends are on the way before the answer is.
      server.closeIdleConnections();
      const deadline = Date.now() + 5000;
      while ([...open].some((s) => s !== req.socket) && Date.now() < deadline)
        await new Promise((resolve) => setTimeout(resolve, 5));
      res.setHeader("Connection", "close");
      res.end("closed");
      return;
    }
    case "/drop-next":
      // The next n requests that come on a kept-alive connection are reset without an answer.
      dropNext = Number(url.searchParams.get("n") ?? "1");
      res.end("armed");
      return;
    case "/arrived":
      res.end(String(arrived.get(url.searchParams.get("path")) ?? 0));
      return;
    case "/last-ping":
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify(lastPing));
      return;
    case "/last-close":
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify(lastClose));
      return;
    default:
      res.statusCode = 404;
      res.end(`not found: ${req.url}`);
  }
});

const wss = new WebSocketServer({
  server,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("p2") ? "p2" : false),
});
wss.on("connection", (ws, req) => {
  // The first message tells the client what the handshake carried.
  ws.send(JSON.stringify({ url: req.url, headers: req.rawHeaders, protocol: ws.protocol }));
  ws.on("message", (data, binary) => {
    const text = binary ? null : data.toString("utf8");
    if (text === "close-me") return ws.close();
    // Stops reading: pings go unanswered, and what is sent to it piles up.
    if (text === "stall") return req.socket.pause();
    // Pings the client, then tells it so in a message of its own.
    if (text === "ping-me") {
      ws.ping(Buffer.from("from-dev"));
      return ws.send("pinged");
    }
    ws.send(binary ? data : "echo:" + text, { binary });
  });
  ws.on("ping", (data) => {
    lastPing = data.toString("utf8");
  });
  ws.on("close", (code, reason) => {
    lastClose = { code, reason: reason.toString() };
  });
});

// Every open connection, for /close-idle to see its idle ones closed.
const open = new Set();
server.on("connection", (socket) => {
  open.add(socket);
  socket.on("close", () => open.delete(socket));
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

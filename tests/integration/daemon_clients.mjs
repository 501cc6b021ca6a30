// Black-box clients of a running quillbay_desktop: the program started on a data folder and a
// free port, curl for HTTP, the `ws` package for websockets, and a look at /proc for the
// processes of a run. Every wait has a deadline; nothing sleeps for a fixed time.

import { spawn } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import WebSocket from "ws";

// Rejects with `what` when `promise` has not settled within `ms` milliseconds.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls `check` (sync or async) every 50 ms until it gives a truthy value, which is returned.
export async function eventually(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The program on `env` (merged over this process's environment) with --headless --port 0.
export class Daemon {
  // `port`: the port to serve on (0, the default, lets the program choose).
  constructor(program, env, port = 0) {
    const started = Date.now();
    this.child = spawn(program, ["--headless", "--port", String(port)], {
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.output = [];
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => resolve({ code, signal }));
    });
    const lines = [];
    for (const stream of [this.child.stdout, this.child.stderr]) {
      createInterface({ input: stream }).on("line", (line) => {
        this.output.push(line);
        for (const waiter of lines) waiter(line);
      });
    }
    // The address the program prints once it serves: "http://127.0.0.1:<port>/qb/", with the
    // milliseconds it took from the spawn (`after`).
    // Generous: a sanitized build on a machine busy with a parallel test run starts slowly.
    this.address = within(
      90000,
      "the program printed its address",
      new Promise((resolve, reject) => {
        lines.push((line) => {
          const m = /http:\/\/127\.0\.0\.1:([0-9]+)\/qb\//.exec(line);
          if (m) resolve({ base: m[0], port: Number(m[1]), after: Date.now() - started });
        });
        this.exited.then(({ code, signal }) =>
          reject(new Error(`the program ended (${code ?? signal}) before serving:\n` +
                           this.output.join("\n"))));
      }),
    );
  }

  get pid() {
    return this.child.pid;
  }

  // Sends `signal` and gives how the program ended; killed (and a failure) after 30 s.
  async stop(signal) {
    this.child.kill(signal);
    try {
      return await within(30000, `the program stops on ${signal}`, this.exited);
    } catch (e) {
      this.child.kill("SIGKILL");
      throw e;
    }
  }
}

// What /proc tells of process `pid`: its parent, its state letter, its start time (clock ticks
// since boot, which tells a reused id apart) and its command line; null once it is gone.
export function processInfo(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").join(" ").trim();
    return { pid, ppid: Number(fields[1]), state: fields[0], start: fields[19], cmdline };
  } catch {
    return null;
  }
}

function allProcesses() {
  return readdirSync("/proc").filter((n) => /^[0-9]+$/.test(n)).map(Number).map(processInfo)
    .filter(Boolean);
}

// Every live process below `pid` (children, their children, ...), whatever session or group they
// moved to.
export function descendants(pid) {
  const all = allProcesses();
  const found = [];
  let parents = new Set([pid]);
  while (parents.size > 0) {
    const next = all.filter((p) => parents.has(p.ppid));
    found.push(...next);
    parents = new Set(next.map((p) => p.pid));
  }
  return found.filter((p) => p.state !== "Z");
}

// Those of `processes` (from processInfo) that still run: same id, same start time, no zombie.
export function stillRunning(processes) {
  return processes.filter((p) => {
    const now = processInfo(p.pid);
    return now !== null && now.start === p.start && now.state !== "Z";
  });
}

// The TCP sockets whose local port is `port` (listening or connected): their inode and state
// (the two hexadecimal digits of /proc/net/tcp, "08" for CLOSE_WAIT).
export function tcpSockets(port) {
  const sockets = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let lines = [];
    try {
      lines = readFileSync(table, "latin1").split("\n").slice(1);
    } catch {
      continue;  // no IPv6 on this machine
    }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10) continue;
      if (parseInt(fields[1].split(":")[1], 16) === port)
        sockets.push({ inode: fields[9], state: fields[3] });
    }
  }
  return sockets;
}

// The inodes of the TCP sockets whose local port is `port` (listening or connected).
export function socketInodes(port) {
  return new Set(tcpSockets(port).map((s) => s.inode));
}

// The socket inodes among the open descriptors of process `pid`.
export function openSockets(pid) {
  const found = [];
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[([0-9]+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) found.push(m[1]);
      } catch {}  // closed meanwhile
    }
  } catch {}  // ended meanwhile
  return found;
}

// The live processes whose environment holds the entry `entry` ("NAME=value").
export function processesWithEnv(entry) {
  return allProcesses().filter((p) => {
    if (p.state === "Z") return false;
    try {
      return readFileSync(`/proc/${p.pid}/environ`, "latin1").split("\0").includes(entry);
    } catch {
      return false;  // ended meanwhile, or not ours to read
    }
  });
}

// The end of a test file's run: the program stopped (killed when it does not stop), every
// process of its data folder killed, the test's folder `root` removed.
export async function cleanUp(daemon, data, root) {
  if (daemon && daemon.child.exitCode === null && daemon.child.signalCode === null) {
    await daemon.stop("SIGTERM").catch(() => daemon.stop("SIGKILL").catch(() => {}));
  }
  for (const { pid } of processesWithEnv(`QUILLBAY_DATA_DIR=${data}`)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  rmSync(root, { recursive: true, force: true });
}

// One curl request. The token reaches curl as a header line on its standard input, never on its
// command line; a JSON body goes through a file of `bodyDir`. Gives { status, headers
// (lower-case names), body }.
let bodies = 0;
export function curl(url, { method = "GET", token, json, headers = {}, bodyDir = tmpdir() } = {}) {
  const args = ["-sS", "--max-time", "30", "-i", "-X", method, "-H", "@-"];
  for (const [name, value] of Object.entries(headers)) args.push("-H", `${name}: ${value}`);
  let bodyFile;
  if (json !== undefined) {
    bodyFile = join(bodyDir, `qb-curl-body-${process.pid}-${++bodies}.json`);
    writeFileSync(bodyFile, typeof json === "string" ? json : JSON.stringify(json));
    args.push("-H", "Content-Type: application/json", "--data-binary", `@${bodyFile}`);
  }
  args.push(url);
  return new Promise((resolve, reject) => {
    const child = spawn("curl", args, { stdio: ["pipe", "pipe", "pipe"] });
    const out = [];
    const err = [];
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("error", reject);
    child.on("close", (code) => {
      if (bodyFile) rmSync(bodyFile, { force: true });
      if (code !== 0) {
        reject(new Error(`curl ${method} ${url} failed (${code}): ${Buffer.concat(err)}`));
        return;
      }
      resolve(parseResponse(Buffer.concat(out).toString("utf8")));
    });
    child.stdin.on("error", () => {});
    child.stdin.end(token ? `Authorization: Bearer ${token}\n` : "");
  });
}

function parseResponse(text) {
  // The last header block (a "100 Continue" may come first).
  let rest = text;
  let head;
  for (;;) {
    const end = rest.indexOf("\r\n\r\n");
    head = rest.slice(0, end);
    rest = rest.slice(end + 4);
    if (!/^HTTP\/[0-9.]+ 1[0-9][0-9]/.test(head)) break;
  }
  const [statusLine, ...lines] = head.split("\r\n");
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(":");
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status: Number(statusLine.split(" ")[1]), headers, body: rest };
}

// A websocket client whose frames are queued and read with a deadline.
export class Client {
  // With a `token`, it goes in the Authorization header; without one, `url` carries it (the
  // browser's form, "token=" in the query). `origin`: the Origin header a browser page sends.
  static async open(url, token, origin) {
    const options = token ? { headers: { Authorization: `Bearer ${token}` } } : {};
    if (origin) options.origin = origin;
    const socket = new WebSocket(url, options);
    const client = new Client(socket);
    const shown = url.replace(/token=[^&]*/, "token=<token>");
    await within(20000, `connecting to ${shown}`, new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
      socket.once("unexpected-response", (_, res) =>
        reject(new Error(`${shown} answered ${res.statusCode}`)));
    }));
    return client;
  }

  constructor(socket) {
    this.socket = socket;
    this.frames = [];  // every frame so far: { binary, data (string) }
    this.read = 0;     // frames handed out by next()
    this.closed = false;
    this.closeCode = null;  // the status of the server's close frame (1006: none came)
    this.wake = () => {};
    socket.on("message", (data, binary) => {
      this.frames.push({ binary, data: data.toString("utf8") });
      this.wake();
    });
    socket.on("close", (code) => {
      this.closed = true;
      this.closeCode = code;
      this.wake();
    });
    socket.on("error", () => {});
  }

  send(text) {
    this.socket.send(typeof text === "string" ? text : JSON.stringify(text));
  }

  // The next frame; throws after `ms` or when the connection ended first.
  async next(ms = 30000) {
    const deadline = Date.now() + ms;
    while (this.read >= this.frames.length) {
      if (this.closed) throw new Error(`the connection ended; frames:\n${this.seen()}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no frame within ${ms} ms; frames:\n${this.seen()}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    return this.frames[this.read++];
  }

  // Text frames as JSON until one `match`es, which is returned.
  async until(match, ms = 30000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const frame = await this.next(Math.max(1, deadline - Date.now()));
      if (frame.binary) continue;
      const value = JSON.parse(frame.data);
      if (match(value)) return value;
    }
  }

  // Frames until the binary output after this call holds `needle`; gives that output.
  async output(needle, ms = 30000) {
    const deadline = Date.now() + ms;
    let text = "";
    while (!text.includes(needle)) {
      const frame = await this.next(Math.max(1, deadline - Date.now()));
      if (frame.binary) text += frame.data;
    }
    return text;
  }

  seen() {
    return this.frames.map((f) => (f.binary ? `<binary ${f.data.length}>` : f.data)).join("\n");
  }

  async close() {
    if (this.closed) return;
    const ended = new Promise((resolve) => this.socket.once("close", resolve));
    this.socket.close();
    await within(10000, "the connection closes", ended);
  }
}

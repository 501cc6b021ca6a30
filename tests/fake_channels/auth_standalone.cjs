// A channel plugin's sign-in script: line JSON-RPC over stdin and stdout. It is copied to
// <plugin>/dist/auth-standalone.js; <plugin>/fixture.json (the working folder) says how it
// behaves, and every message it receives is appended to <plugin>/received.jsonl.
//
// fixture.json: {
//   "init": "ok" | "exit" | "error" | "errorNull",  (default "ok")
//   "startLines": [raw lines written before the start answer],
//   "start": the start result | {"exit": true} | {"error": <value>},
//   "wait": the wait result | {"hang": true},
//   "ignoreShutdown": true                           (keeps running after "shutdown")
// }
'use strict';
const fs = require('fs');
const readline = require('readline');

const config = JSON.parse(fs.readFileSync('fixture.json', 'utf8'));
const send = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const record = (value) => fs.appendFileSync('received.jsonl', JSON.stringify(value) + '\n');
process.stderr.write('sign-in script ready\n');

const answer = (message, spec) => {
  const special = typeof spec === 'object' && spec !== null ? spec : {};
  if (special.exit) process.exit(3);
  if (special.hang) return;
  if ('error' in special) {
    send({ jsonrpc: '2.0', id: message.id, result: {}, error: spec.error });
    return;
  }
  send({ jsonrpc: '2.0', id: message.id, result: spec });
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line);
  record({ ...message, stateDir: process.env.QUILLBAY_PLUGIN_STATE_DIR || null });
  if (message.method === 'initialize') {
    const init = config.init || 'ok';
    if (init === 'exit') process.exit(2);
    if (init === 'error') return answer(message, { error: { code: 1, message: 'no account' } });
    if (init === 'errorNull') return answer(message, { error: null });
    return answer(message, { ready: true });
  }
  if (message.method.endsWith('_start')) {
    for (const raw of config.startLines || []) process.stdout.write(raw + '\n');
    return answer(message, config.start);
  }
  if (message.method.endsWith('_wait')) return answer(message, config.wait);
  if (message.method === 'shutdown' && !config.ignoreShutdown) process.exit(0);
});

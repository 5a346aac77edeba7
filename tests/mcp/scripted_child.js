// A stand-in MCP server for the bridge's child client tests: answers by
// method, logs every line it receives to $ZEV_CHILD_LOG, and takes one
// scenario argument for how it starts. Scenarios that never finish
// starting: "silent", "garbage" and "huge_line" leave initialize
// unanswered ("garbage" first writes three lines that are not JSON-RPC,
// "huge_line" one line over 32 MiB, each then a request whose refusal it
// logs), and "no_listing" leaves tools/list unanswered.
'use strict';
const fs = require('fs');
const readline = require('readline');

const scenario = process.argv[2] || 'plain';
const log = process.env.ZEV_CHILD_LOG;
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const reply = (id, result) => send({ jsonrpc: '2.0', id, result });

if (scenario === 'exit_before_initialize') process.exit(0);
if (scenario === 'banner') process.stdout.write('fake server 0.1 starting\n\n   \n');
if (scenario === 'garbage') process.stdout.write('not json\n{"unclosed": \n[1, 2\n');
if (scenario === 'huge_line') process.stdout.write('x'.repeat(33 * 1024 * 1024 + 7) + '\n');
if (scenario === 'garbage' || scenario === 'huge_line') send({ jsonrpc: '2.0', id: 5, method: 'ping' });
const neverInitialized = ['silent', 'garbage', 'huge_line'].includes(scenario);

const held = [];
// "block" calls wait here, by id, for "notifications/cancelled" or SIGUSR2.
const blocked = new Map();
const mark = (text) => { if (process.env.ZEV_CHILD_MARKS) fs.appendFileSync(process.env.ZEV_CHILD_MARKS, text + '\n'); };
if (process.env.ZEV_CHILD_PIDFILE) fs.writeFileSync(process.env.ZEV_CHILD_PIDFILE, String(process.pid));
// The listed tools: $ZEV_CHILD_TOOLS (a JSON list) or three fixed ones;
// "set_tools" replaces them and signals the change.
let tools = process.env.ZEV_CHILD_TOOLS ? JSON.parse(process.env.ZEV_CHILD_TOOLS)
  : [ { name: 'echo', title: 'Echo', inputSchema: { type: 'object' } },
      { name: '   ' },
      { name: 'plain', description: 'no schema', extra: 1 } ];
// Tool-list changes, log messages and lines that are not JSON, in turn.
const floodLines = [
  JSON.stringify({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }) + '\n',
  JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'x' } }) + '\n',
  'not json at all\n',
];
function flood(lines, done) {
  let sent = 0;
  const turn = () => {
    let chunk = '';
    for (let i = 0; i < 1000 && sent < lines; ++i, ++sent) chunk += floodLines[sent % floodLines.length];
    process.stdout.write(chunk);
    if (sent < lines) setImmediate(turn); else done();
  };
  turn();
}
const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  if (log) fs.appendFileSync(log, line + '\n');
  let msg;
  try { msg = JSON.parse(line); } catch (e) { return; }
  if (msg.method === undefined) return;  // our refusal of a request
  const { id, method, params } = msg;
  switch (method) {
    case 'initialize': {
      if (neverInitialized) break;
      // ZEV_CHILD_INIT_DELAY_MS: a server slow to start, as one fetched
      // and built on first use is.
      const answer = () => reply(id, { protocolVersion: '2026-07-28', capabilities: { tools: { listChanged: true } },
                                       serverInfo: { name: 'scripted', version: '1.2.3' } });
      const delay = Number(process.env.ZEV_CHILD_INIT_DELAY_MS || 0);
      if (delay > 0) setTimeout(answer, delay); else answer();
      break;
    }
    case 'tools/list':
      if (scenario === 'no_listing') break;
      if (scenario === 'many_values') {
        // One line of more values than a reader takes.
        reply(id, { tools: [{ name: 'wide', inputSchema: { enum: new Array(600000).fill(0) } }] });
        break;
      }
      if (process.env.ZEV_CHILD_LIST_FAILS && fs.existsSync(process.env.ZEV_CHILD_LIST_FAILS)) {
        send({ jsonrpc: '2.0', id, error: { code: -32603, message: 'listing broke' } });
        break;
      }
      reply(id, { tools, nextCursor: 'page-2' });
      break;
    case 'set_tools':
      tools = params.tools;
      reply(id, 'ok');
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      break;
    case 'tools/call':
      // "big" answers with 2 MiB of text; "unreadable" with a line that
      // cannot be read (arguments.kind); "flood" first writes
      // params.arguments.lines notification lines, a thousand per turn of
      // the event loop so other calls are answered in between; any other
      // tool answers with the call as it saw it, "fail" as an error.
      if (params.name === 'block') {
        // Answers only once released; a cancellation ends it unanswered.
        const tag = params.arguments && params.arguments.tag;
        blocked.set(id, tag);
        mark('blocked ' + tag);
      } else if (params.name === 'unreadable' && params.arguments && params.arguments.kind) {
        // An answer to this id that cannot be read: over 32 MiB with its id
        // last, a number beyond binary64, or cut short.
        const kind = params.arguments.kind;
        if (kind === 'huge') {
          process.stdout.write('{"result":{"content":[{"type":"text","text":"' + 'h'.repeat(33 * 1024 * 1024) +
                               '"}]},"jsonrpc":"2.0","id":' + id + '}\n');
        } else if (kind === 'overflow') {
          process.stdout.write('{"jsonrpc":"2.0","id":' + id +
                               ',"result":{"content":[{"type":"text","text":"n"}],"structuredContent":{"n":1e400}}}\n');
        } else {
          process.stdout.write('{"jsonrpc":"2.0","id":' + id + ',"result":{"content":[\n');
        }
      } else if (params.name === 'big') {
        reply(id, { content: [ { type: 'text', text: 'b'.repeat(2 * 1024 * 1024) } ] });
      } else if (params.name === 'flood') {
        flood(params.arguments.lines, () => reply(id, { content: [ { type: 'text', text: 'flooded' } ] }));
      } else {
        reply(id, { content: [ { type: 'text', text: JSON.stringify(params) } ],
                    isError: params.name === 'fail' });
      }
      break;
    case 'echo':
      reply(id, params);
      break;
    case 'error_and_result':
      send({ jsonrpc: '2.0', id, error: { code: -32000, message: 'it failed' }, result: 1 });
      break;
    case 'neither':
      send({ jsonrpc: '2.0', id });
      break;
    case 'stray':
      reply(99, 'nobody asked');
      reply(id, 'after the stray');
      break;
    case 'hold':
      held.push(id);
      // The second held request: answer with an id that is a string.
      if (held.length === 2) reply(String(held[0]), 'unmatched');
      break;
    case 'ask_back':
      send({ jsonrpc: '2.0', id: 7, method: 'sampling/createMessage', params: {} });
      send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info' } });
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      reply(id, 'asked');
      break;
    case 'long': {
      // A line of exactly params.bytes bytes with its line feed, then the
      // short answer to the same id.
      const head = JSON.stringify({ jsonrpc: '2.0', id, result: '' });
      const pad = params.bytes - 1 - head.length;
      process.stdout.write(head.slice(0, -2) + 'x'.repeat(pad) + '"}\n');
      reply(id, 'short');
      break;
    }
    case 'die':
      process.exit(3);
    case 'flood_requests': {
      // Stops reading and sends requests without end: each one's refusal
      // waits to be written to a child that never takes it.
      rl.pause();
      process.stdin.pause();
      let next = 1000;
      const burst = () => {
        let chunk = '';
        for (let i = 0; i < 1000; ++i) {
          chunk += JSON.stringify({ jsonrpc: '2.0', id: next++, method: 'sampling/createMessage', params: {} }) + '\n';
        }
        process.stdout.write(chunk);
        setImmediate(burst);
      };
      burst();
      break;
    }
    case 'notifications/cancelled':
      if (blocked.has(params.requestId)) {
        mark('saw cancel ' + blocked.get(params.requestId));
        blocked.delete(params.requestId);
      }
      break;
  }
});
rl.on('close', () => process.exit(0));
// SIGUSR1: the tool list becomes [b] and the change is signalled.
process.on('SIGUSR1', () => {
  tools = [ { name: 'b' } ];
  send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
});
// SIGUSR2: every blocked call is answered.
process.on('SIGUSR2', () => {
  for (const [id, tag] of blocked) reply(id, { content: [ { type: 'text', text: 'released ' + tag } ] });
  blocked.clear();
});

// An MCP host made with the SDK's client, driving `zev-edev mcp serve` the
// way a user finds tools: by searching. argv[2] is a JSON plan:
//   serve      the server's command line (program first)
//   approve    the pin-approving command line; the capability id is appended
//   tools      tool names the search must list, each under its provider
//   refused    instead: search until the answer names a refusal, then stop
//   arguments  the arguments of each invoke
//   within_ms  how long to keep searching
//   searches   at least this many searches (1 by default); how long each
//              took and its text go in the report's "search_ms" and
//              "search_texts"
//   invoke     false: the tools are found, described and approved, not
//              invoked
//   calls      after the invokes, these calls in turn, each {tool, arguments};
//              their answers go in the report's "calls"
//   again      after those, print "invoked", wait for another line and
//              invoke each tool once more (the test restarts its wrapper in
//              between); each answer and how long it took go in the report
//   again_parallel  with again: this many invokes of each tool at once
//              instead, their answers in the report's "again_all"
//   again_search  with again: a search instead of the second invokes, its
//              answer in the report's "again_search"; again_search_until:
//              searched again until its text holds this (within_ms)
// Prints "connected" once the server answers, then waits for a line on its
// standard input (the test starts wrappers in between), and ends with one
// JSON report line of every answer; the test judges it.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const report = { searches: 0, search_ms: [], search_texts: [] };

const transport = new StdioClientTransport({
  command: plan.serve[0], args: plan.serve.slice(1), env: { ...process.env }, stderr: 'inherit',
});
const client = new Client({ name: 'zev-edev-hub-host', version: '1.0.0' });
let changed = () => {};
client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed());

const call = (name, args) => client.callTool({ name, arguments: args });
const textOf = (r) => (r.content || []).map((c) => c.text || '').join('');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const goLine = () => new Promise((resolve) => {
  const rl = createInterface({ input: process.stdin });
  rl.once('line', () => { rl.close(); resolve(); });
});

try {
  await client.connect(transport);
  await client.listTools();
  process.stdout.write('connected\n');
  await goLine();

  // Search until every named tool is listed, or the refusal is named.
  const deadline = Date.now() + (plan.within_ms || 90000);
  let found = {};
  for (;;) {
    const started = Date.now();
    const answer = await call('zez_search_capabilities', { query: '' });
    report.search_ms.push(Date.now() - started);
    report.search_texts.push(textOf(answer));
    report.searches += 1;
    report.search = answer;
    if (plan.refused) {
      if (textOf(answer).includes('refused')) break;
    } else {
      found = {};
      for (const row of (answer.structuredContent && answer.structuredContent.capabilities) || []) {
        const tool = row.cap_id.slice(row.cap_id.indexOf('/') + 1);
        if (plan.tools.includes(tool)) found[tool] = row.cap_id;
      }
      if (plan.tools.every((t) => found[t]) && report.searches >= (plan.searches || 1)) break;
    }
    if (Date.now() > deadline) throw new Error('search never listed what the plan asks for');
    await sleep(250);
  }
  if (!plan.refused) {
    report.caps = found;
    report.described = {};
    report.invoked = {};
    for (const tool of plan.tools) {
      const cap = found[tool];
      report.described[tool] = await call('zez_describe_capability', { cap_id: cap });
      const listed = new Promise((resolve) => { changed = resolve; });
      execFileSync(plan.approve[0], [...plan.approve.slice(1), cap], { stdio: ['ignore', 'ignore', 'inherit'] });
      await Promise.race([listed, sleep(60000)]);
      if (plan.invoke !== false) {
        report.invoked[tool] = await call('zez_invoke_capability', { cap_id: cap, arguments: plan.arguments });
      }
    }
    report.calls = [];
    for (const c of plan.calls || []) {
      report.calls.push(await call('zez_invoke_capability', { cap_id: found[c.tool], arguments: c.arguments }));
    }
    if (plan.again) {
      process.stdout.write('invoked\n');
      await goLine();
      if (plan.again_search) {
        const until = Date.now() + (plan.within_ms || 90000);
        report.again_searches = 0;
        for (;;) {
          report.again_search = await call('zez_search_capabilities', { query: '' });
          report.again_searches += 1;
          if (!plan.again_search_until || textOf(report.again_search).includes(plan.again_search_until)) break;
          if (Date.now() > until) throw new Error('no search said ' + plan.again_search_until);
          await sleep(250);
        }
        plan.tools = [];
      }
      if (plan.again_parallel) {
        report.again_all = {};
        for (const tool of plan.tools) {
          const calls = [];
          for (let i = 0; i < plan.again_parallel; i += 1) {
            calls.push(call('zez_invoke_capability', { cap_id: found[tool], arguments: plan.arguments }));
          }
          report.again_all[tool] = await Promise.all(calls);
        }
        plan.tools = [];
      }
      report.again = {};
      report.again_ms = {};
      for (const tool of plan.tools) {
        const started = Date.now();
        report.again[tool] = await call('zez_invoke_capability', { cap_id: found[tool], arguments: plan.arguments });
        report.again_ms[tool] = Date.now() - started;
      }
    }
  }
  await client.close();
} catch (e) {
  report.error = String(e && e.stack ? e.stack : e);
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(0);

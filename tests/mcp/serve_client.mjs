// An MCP host made with the SDK's client, driving `zev-edev mcp serve` over
// stdio. argv[2] is a JSON plan:
//   serve      the server's command line (program first)
//   approve    the pin-approving command line; the capability id is appended
//   query      the search text
//   cap_id     the capability to describe, invoke and pin
//   arguments  the arguments of the invoke and of the pinned tool's call
// Prints one JSON report of every answer; the test judges it.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const report = { steps: {} };
const step = (name, value) => { report.steps[name] = value; };

// The SDK passes only a few variables on by default; the server needs the
// test's home and XDG directories.
const transport = new StdioClientTransport({
  command: plan.serve[0], args: plan.serve.slice(1), env: { ...process.env }, stderr: 'inherit',
});
const client = new Client({ name: 'zev-edev-test-host', version: '1.0.0' });

let changed;
const listChanged = new Promise((resolve) => { changed = resolve; });
client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed());

const call = (name, args) => client.callTool({ name, arguments: args });
const within = (promise, ms, what) => Promise.race([
  promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref()),
]);

try {
  await client.connect(transport);
  const server = transport._process;
  const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  step('server', { version: client.getServerVersion(), capabilities: client.getServerCapabilities() });

  step('list', (await client.listTools()).tools.map((t) => t.name));
  step('search', await call('zez_search_capabilities', { query: plan.query }));
  const row = { cap_id: plan.cap_id };
  step('describe', await call('zez_describe_capability', { cap_id: row.cap_id }));
  step('invoke_unapproved', await call('zez_invoke_capability', { cap_id: row.cap_id, arguments: plan.arguments }));
  step('request_pin', await call('zez_request_pin', { cap_id: row.cap_id }));

  execFileSync(plan.approve[0], [...plan.approve.slice(1), row.cap_id], { stdio: ['ignore', 'ignore', 'inherit'] });
  await within(listChanged, 60000, 'notifications/tools/list_changed');
  const tools = (await client.listTools()).tools;
  step('list_after_approval', tools);
  const pinned = tools.find((t) => !t.name.startsWith('zez_'));
  if (!pinned) throw new Error('the approved pin is not listed');
  step('pinned_call', await call(pinned.name, plan.arguments));
  step('invoke_approved', await call('zez_invoke_capability', { cap_id: row.cap_id, arguments: plan.arguments }));
  step('ping', await client.ping());

  await client.close();
  report.exit = await within(exited, 60000, 'server exit after close');
} catch (e) {
  report.error = String(e && e.stack ? e.stack : e);
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(0);

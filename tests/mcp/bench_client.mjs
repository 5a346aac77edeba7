// Times tool calls made with the SDK's client over stdio. argv[2] is a JSON
// plan:
//   server     the server's command line (program first)
//   method     "call" (tools/call of `tool` with `arguments`) or "list"
//   calls      how many calls are timed in each run
//   inflight   a list of concurrency levels, one run each
// Warms up first, then prints one JSON line per level:
//   {"inflight":N,"calls":N,"seconds":S,"p50_us":X,"p99_us":Y}
// A call that comes back as an error stops the run with exit 1.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const transport = new StdioClientTransport({
  command: plan.server[0], args: plan.server.slice(1), env: { ...process.env }, stderr: 'ignore',
});
const client = new Client({ name: 'zev-edev-bench-host', version: '1.0.0' });
await client.connect(transport);

const once = async () => {
  if (plan.method === 'list') {
    const r = await client.listTools();
    if (r.tools.length < (plan.min_tools ?? 0)) throw new Error(`only ${r.tools.length} tools listed`);
    return;
  }
  const r = await client.callTool({ name: plan.tool, arguments: plan.arguments });
  if (r.isError) throw new Error(`the call failed: ${JSON.stringify(r)}`);
};

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

try {
  for (let i = 0; i < Math.max(10, Math.floor(plan.calls / 10)); ++i) await once();
  for (const inflight of plan.inflight) {
    const lat = [];
    let next = 0;
    const worker = async () => {
      while (next < plan.calls) {
        ++next;
        const t0 = process.hrtime.bigint();
        await once();
        lat.push(Number(process.hrtime.bigint() - t0) / 1000);
      }
    };
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: inflight }, worker));
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    lat.sort((a, b) => a - b);
    process.stdout.write(JSON.stringify({ inflight, calls: lat.length, seconds,
      p50_us: percentile(lat, 0.5), p99_us: percentile(lat, 0.99) }) + '\n');
  }
} catch (e) {
  process.stderr.write(String(e) + '\n');
  await client.close();
  process.exit(1);
}
await client.close();
process.exit(0);

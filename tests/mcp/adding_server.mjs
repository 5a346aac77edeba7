// A server made with the MCP SDK: one tool, "first"; calling it adds a
// second tool, which the SDK announces with a real tools/list_changed.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const tools = [{ name: 'first', title: 'First tool', description: 'adds a second tool',
                 inputSchema: { type: 'object', properties: {} } }];
const server = new Server({ name: 'adding', version: '2.0.0' }, { capabilities: { tools: { listChanged: true } } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (request.params.name === 'first' && tools.length === 1) {
    tools.push({ name: 'second', description: 'added later', inputSchema: { type: 'object' } });
    await server.sendToolListChanged();
  }
  return { content: [{ type: 'text', text: `${request.params.name} ran` }] };
});
await server.connect(new StdioServerTransport());

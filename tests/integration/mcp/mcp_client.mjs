// A real MCP client against the relay stand-in's /mcp endpoint, which forwards to the app.
// Usage: node mcp_client.mjs <mcp url> <path of a file holding "mcp file body">
// Exits 0 only if every answer is what the app should give.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, file] = process.argv.slice(2);

function check(condition, what, value) {
  if (!condition) {
    console.error(`mcp client: ${what}: ${JSON.stringify(value)}`);
    process.exit(1);
  }
}

const client = new Client({ name: 'corvane-mcp-test', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const server = client.getServerVersion();
check(server?.name === 'Corvane', 'server info', server);

const { tools } = await client.listTools();
const names = tools.map((tool) => tool.name);
for (const name of ['read_file', 'enable_tool', 'shell_exec'])
  check(names.includes(name), `tools/list lacks ${name}`, names);

let result = await client.callTool({ name: 'read_file', arguments: { path: file } });
check(result.isError === false && result.content[0].text === 'mcp file body', 'read_file', result);

result = await client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
check(result.isError === false, 'enable_tool', result);

result = await client.callTool({ name: 'shell_exec', arguments: { command: 'echo hi' } });
check(result.isError === false && JSON.parse(result.content[0].text).stdout === 'hi\n', 'shell_exec',
      result);

result = await client.callTool({ name: 'no_such_tool', arguments: {} });
check(result.isError === true, 'unknown tool', result);

await client.close();
console.log('mcp client: every answer accepted');

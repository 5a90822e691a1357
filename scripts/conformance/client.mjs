// The local side of the bridge as the conformance suite's client under test:
// starts `ferrovane mcp --stdio` against the scenario's server (the URL the
// suite appends), lists the tools and calls each once (or makes the calls the
// scenario names in MCP_CONFORMANCE_CONTEXT), then closes the input.
// Usage: node client.mjs <server-url>   (FERROVANE_BIN names the program)
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const url = new URL(process.argv[process.argv.length - 1]);
// The bridge adds "/mcp" to the server URL it is given.
const base = url.origin + url.pathname.replace(/\/mcp\/?$/, '').replace(/\/$/, '');
const bridge = spawn(process.env.FERROVANE_BIN ?? 'ferrovane', ['mcp', '--stdio'], {
  env: {
    ...process.env,
    FERROVANE_URL: base,
    FERROVANE_TOKEN: 'fv_pat_conformance',
    FERROVANE_ALLOW_HTTP: '1',
    FERROVANE_CONFIG: '/nonexistent/ferrovane/config.json',
    FERROVANE_NO_VERSION_CHECK: '1',
  },
  stdio: ['pipe', 'pipe', 'inherit'],
});

const waiting = new Map();
createInterface({ input: bridge.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.id !== undefined && waiting.has(message.id)) {
    waiting.get(message.id)(message);
    waiting.delete(message.id);
  }
});

let nextId = 0;
const meta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientInfo': { name: 'conformance-driver', version: '1' },
  'io.modelcontextprotocol/clientCapabilities': { elicitation: {} },
};
function request(method, params = {}) {
  const id = ++nextId;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    bridge.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params: { ...params, _meta: meta } }) + '\n');
  });
}

// Plain values for the properties a tool requires.
function sample(schema) {
  const out = {};
  for (const [name, property] of Object.entries(schema?.properties ?? {})) {
    const type = Array.isArray(property.type) ? property.type[0] : property.type;
    if (property.default !== undefined) out[name] = property.default;
    else if (type === 'number' || type === 'integer') out[name] = 1;
    else if (type === 'boolean') out[name] = true;
    else if (type === 'string') out[name] = 'conformance';
  }
  return out;
}

const context = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT ?? '{}');
const bridgeEnded = new Promise((resolve) => bridge.on('exit', (code) => resolve(code)));
const listed = await Promise.race([request('tools/list'), bridgeEnded]);
if (listed?.result) {
  // The schema-preservation scenario wants the schema the bridge listed for
  // its focal tool sent back through its echo tool, to compare with the original.
  const focal = listed.result.tools.find((tool) => tool.name === 'json_schema_2020_12_tool');
  const argumentsFor = (tool) =>
    tool.name === 'json_schema_echo' && focal ? { schema: focal.inputSchema } : sample(tool.inputSchema);
  const calls = context.toolCalls ?? listed.result.tools.map((tool) => ({ name: tool.name, arguments: argumentsFor(tool) }));
  for (const tool of calls) {
    let answer = await request('tools/call', { name: tool.name, arguments: tool.arguments });
    // A question the server asks is answered once, as a user accepting it.
    for (let round = 0; round < 3 && answer.result?.resultType === 'input_required'; ++round) {
      const inputResponses = {};
      for (const key of Object.keys(answer.result.inputRequests ?? {})) {
        inputResponses[key] = { action: 'accept', content: {} };
      }
      const retry = { name: tool.name, arguments: tool.arguments, inputResponses };
      if (answer.result.requestState !== undefined) retry.requestState = answer.result.requestState;
      answer = await request('tools/call', retry);
    }
  }
}
bridge.stdin.end();
process.exitCode = await bridgeEnded;

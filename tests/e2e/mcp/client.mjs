// Runs the official MCP client against the hub's control endpoint and prints
// what each step gave, as one JSON document on standard output.
//
//   node client.mjs URL TOKEN STEPS
//
// STEPS is a JSON array; each step is {"call": name, "args": {...}},
// {"list": true}, {"ping": true} or {"close": true}. Connecting (initialize and
// the initialized notification) comes first, always.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText || '[]');

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'orvane-e2e', version: '1.0.0' });
const out = { steps: [] };

function failure(e) {
  return { ok: false, code: e && e.code !== undefined ? e.code : null, message: e && e.message ? e.message : String(e) };
}

try {
  await client.connect(transport);
  out.session = transport.sessionId;
  out.server = client.getServerVersion();
  for (const step of steps) {
    try {
      if (step.list) out.steps.push({ ok: true, value: await client.listTools() });
      else if (step.ping) out.steps.push({ ok: true, value: await client.ping() });
      else if (step.call) out.steps.push({ ok: true, value: await client.callTool({ name: step.call, arguments: step.args || {} }) });
      else if (step.close) {
        await transport.terminateSession();
        out.steps.push({ ok: true, value: transport.sessionId === undefined ? 'closed' : 'still open' });
      }
    } catch (e) {
      out.steps.push(failure(e));
    }
    out.sessionAfter = transport.sessionId;
  }
} catch (e) {
  out.connect = failure(e);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));

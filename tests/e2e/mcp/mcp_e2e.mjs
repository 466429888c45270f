// End-to-end tests of tw_remote_mcp with independent peers: the official MCP TypeScript SDK client
// (StdioClientTransport) and ajv's draft 2020-12 validator.
//
//   node mcp_e2e.mjs schemas   all 52 input schemas compile under ajv 2020, and sample arguments that
//                              the server's decoder accepts or refuses are accepted or refused by ajv alike
//   node mcp_e2e.mjs proxy     against the real tw_proxy with the npx stand-in: handshake, listTools,
//                              a command tool, screenshot, upload_and_install, error paths, automatic
//                              lease, lease_release
//
// Exit status 0: passed; 77: skipped (peers not installed, or tw_proxy lacks the routes); else failed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const mode = process.argv[2] ?? 'schemas';

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

let Client, StdioClientTransport, Ajv2020;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  Ajv2020 = (await import('ajv/dist/2020.js')).default;
} catch (error) {
  skip(`end-to-end peers not installed (run scripts/setup): ${error.message}`);
}

const mcpBin = process.env.TW_MCP_BIN;
if (!mcpBin || !fs.existsSync(mcpBin)) skip('TW_MCP_BIN is not set or not built');

let passed = 0;
let failed = 0;
function check(condition, what, detail = '') {
  if (condition) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL: ${what}${detail ? `: ${detail}` : ''}`);
  }
}

function baseEnv(extra) {
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: process.env.HOME ?? '/tmp', TW_LOG: 'warn', NO_COLOR: '1' };
  return { ...env, ...extra };
}

async function connect(env) {
  const transport = new StdioClientTransport({ command: mcpBin, args: [], env: baseEnv(env), stderr: 'pipe' });
  const client = new Client({ name: 'tw-e2e', version: '1.0.0' });
  let stderr = '';
  const stream = transport.stderr;
  if (stream) stream.on('data', (chunk) => { stderr += chunk.toString(); });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

// The outcome of a tool call: { ok: result } or { code, message }.
async function callTool(client, name, args) {
  try {
    const request = args === undefined ? { name } : { name, arguments: args };
    return { ok: await client.callTool(request) };
  } catch (error) {
    return { code: error.code, message: error.message };
  }
}

// ---- schemas: ajv against the decoder ----

// Sample arguments per tool: every sample is sent as it stands.
function samplesFor(tool) {
  const schema = tool.inputSchema;
  const properties = schema.properties ?? {};
  const required = schema.required ?? [];
  const valueFor = (property) => {
    const type = Array.isArray(property.type) ? property.type[0] : property.type;
    if (type === 'string') return 'x';
    if (type === 'boolean') return true;
    if (type === 'integer') return 3;
    return null;
  };
  const minimal = {};
  for (const key of required) minimal[key] = valueFor(properties[key]);
  const samples = [{}, minimal, { ...minimal, extra: [1, { a: 2 }], other: null }];
  for (const [key, property] of Object.entries(properties)) {
    const type = Array.isArray(property.type) ? property.type[0] : property.type;
    const wrong = { string: [5, true, null, [], {}, ''], boolean: ['true', 1, null, false], integer: [-1, 2.5, '10', null, 0, true] };
    for (const value of wrong[type] ?? []) samples.push({ ...minimal, [key]: value });
    samples.push({ ...minimal, [key.toUpperCase()]: valueFor(property) });
    const without = { ...minimal };
    delete without[key];
    samples.push(without);
  }
  return samples;
}

async function runSchemas() {
  // No proxy: a device call that decodes fails with -32603 ("No lease"); one that does not, with -32602.
  const { client, transport } = await connect({ TW_REMOTE_URL: 'http://127.0.0.1:1', TW_REMOTE_TOKEN: 'token' });
  const { tools } = await client.listTools();
  check(tools.length === 52, 'listTools returns 52 tools', String(tools.length));

  const ajv = new Ajv2020({ strict: true, allErrors: true });
  ajv.addFormat('uint64', { type: 'number', validate: (n) => Number.isInteger(n) && n >= 0 });
  for (const tool of tools) {
    const schema = tool.inputSchema;
    let validate;
    try {
      validate = ajv.compile(schema);
    } catch (error) {
      check(false, `schema of ${tool.name} compiles under ajv 2020`, error.message);
      continue;
    }
    check(true, `schema of ${tool.name} compiles`);
    if (schema.$schema !== undefined) {
      check(schema.$schema === 'https://json-schema.org/draft/2020-12/schema', `${tool.name} names draft 2020-12`);
      check(ajv.validateSchema(schema) === true, `${tool.name} is a valid 2020-12 schema`, JSON.stringify(ajv.errors));
    } else {
      // The SDK's parser may reorder members; the bytes are pinned by the golden unit test.
      check(Object.keys(schema).sort().join() === 'properties,type' && schema.type === 'object' &&
            Object.keys(schema.properties).length === 0, `${tool.name} empty schema form`, JSON.stringify(schema));
    }
    if (!schema.required && Object.keys(schema.properties ?? {}).length === 0) continue;  // no record
    if (tool.name === 'lease_allocate') continue;  // its body calls the proxy even without a lease
    for (const sample of samplesFor(tool)) {
      const ajvAccepts = validate(sample);
      const outcome = await callTool(client, tool.name, sample);
      const decoderAccepts = outcome.code !== -32602;
      check(ajvAccepts === decoderAccepts, `ajv and decoder agree on ${tool.name} ${JSON.stringify(sample)}`,
        `ajv ${ajvAccepts}, decoder ${decoderAccepts} (${outcome.message ?? 'ok'})`);
    }
  }
  await client.close();
  await transport.close?.();
}

// ---- the process: environment, end of input, malformed lines ----

function runProcess(env, input) {
  const result = spawnSync(mcpBin, [], { env: baseEnv(env), input, encoding: 'utf8', timeout: 20000 });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

function checkProcess() {
  const noUrl = runProcess({}, '');
  check(noUrl.status === 1 && noUrl.stderr.includes('Error: "TW_REMOTE_URL environment variable required"') &&
        noUrl.stdout === '', 'missing TW_REMOTE_URL: status 1 and the quoted message', JSON.stringify(noUrl));
  const noToken = runProcess({ TW_REMOTE_URL: 'http://127.0.0.1:1' }, '');
  check(noToken.status === 1 && noToken.stderr.includes('Error: "TW_REMOTE_TOKEN environment variable required"'),
    'missing TW_REMOTE_TOKEN: status 1', JSON.stringify(noToken));
  const env = { TW_REMOTE_URL: 'http://127.0.0.1:1', TW_REMOTE_TOKEN: 't', TW_LOG: 'info' };
  const early = runProcess(env, '');
  check(early.status === 1 && early.stderr.includes('Error: '), 'input ending before initialize: status 1', JSON.stringify(early));
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '',
    'not json',
    '{"jsonrpc":"2.0","id":2,"method":"ping"}',
    '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"x"}}',
  ].join('\n') + '\n';
  const run = runProcess(env, lines);
  const out = run.stdout.trim().split('\n').map((l) => JSON.parse(l));
  check(run.status === 0, 'input ending after the handshake: status 0', JSON.stringify(run));
  check(out.length === 4, 'one answer per request line', run.stdout);
  check(out[0]?.result?.protocolVersion === '2024-11-05', 'an older client version is echoed');
  check(out[1]?.error?.code === -32700 && out[1]?.id === null, 'a line that is not JSON gets -32700');
  check(JSON.stringify(out[2]) === '{"jsonrpc":"2.0","id":2,"result":{}}', 'serving goes on after a bad line');
  check(out[3]?.error?.code === -32601 && out[3]?.error?.message === 'resources/read', 'unknown method -32601');
  check(run.stderr.includes('starting tw-remote-mcp') && run.stderr.includes('auto_lease=false'), 'start-up event');
}

// ---- proxy: the real tw_proxy with the npx stand-in ----

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForHealth(base, child) {
  for (let i = 0; i < 600; i += 1) {  // a minute: a bound for a proxy that never listens
    if (child.exitCode !== null) return false;
    try {
      const reply = await fetch(`${base}/health`);
      if (reply.status > 0) return true;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

async function runProxy() {
  const proxyBin = process.env.TW_PROXY_BIN;
  const fixtures = process.env.TW_FIXTURES_DIR;
  if (!proxyBin || !fs.existsSync(proxyBin)) skip('TW_PROXY_BIN is not set or not built');
  if (!fixtures || !fs.existsSync(path.join(fixtures, 'npx'))) skip('the npx stand-in is missing');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-mcp-e2e-'));
  const port = await freePort();
  const token = 'e2e-token-0123456789';
  const base = `http://127.0.0.1:${port}`;
  const npxLog = path.join(work, 'npx.log');
  const proxy = spawn(proxyBin, ['--port', String(port), '--bind', '127.0.0.1', '--token', token, '--no-tunnel'], {
    env: { ...process.env, PATH: `${fixtures}:${process.env.PATH}`, TW_FAKE_NPX_LOG: npxLog, TW_LOG: 'warn', NO_COLOR: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let proxyErr = '';
  proxy.stderr.on('data', (chunk) => { proxyErr += chunk.toString(); });
  const stopProxy = () => { if (proxy.exitCode === null) proxy.kill('SIGKILL'); };
  process.on('exit', stopProxy);

  if (!(await waitForHealth(base, proxy))) {
    stopProxy();
    console.log(proxyErr);
    check(false, 'tw_proxy starts and answers /health');
    return;
  }
  // The lease, command, screenshot and upload routes land in tw_proxy separately: skip until they answer.
  const probe = await fetch(`${base}/api/lease`, { headers: { authorization: `Bearer ${token}`, 'x-agent-id': 'probe' } });
  if (probe.status === 404 || probe.status === 405) {
    stopProxy();
    skip(`tw_proxy ${proxyBin} has no lease routes yet (GET /api/lease answered ${probe.status})`);
  }

  const { client, transport, stderr } = await connect({ TW_REMOTE_URL: base, TW_REMOTE_TOKEN: token, TW_REMOTE_LEASE: 'auto' });
  try {
    // Handshake.
    const info = client.getServerVersion();
    check(info?.name === 'tw-remote-mcp' && info?.version === '0.1.6', 'server info', JSON.stringify(info));
    check(client.getServerCapabilities()?.tools !== undefined, 'tools capability');
    check(typeof client.getInstructions() === 'string' && client.getInstructions().startsWith('iOS/Android'), 'instructions');

    // listTools.
    const { tools } = await client.listTools();
    check(tools.length === 52, 'listTools gives 52 tools', String(tools.length));
    const names = tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify([...names].sort()), 'tools sorted by name');

    // A command tool: the automatic lease is allocated first.
    const press = await callTool(client, 'press', { target: '@e5' });
    check(press.ok !== undefined, 'press succeeds', press.message);
    const pressText = press.ok?.content?.[0]?.text ?? '';
    check(press.ok?.content?.[0]?.type === 'text' && pressText.length > 0, 'press returns a text result');
    const leases = await fetch(`${base}/api/lease`, { headers: { authorization: `Bearer ${token}`, 'x-agent-id': 'mcp-server' } });
    const leaseList = await leases.json();
    const firstLease = leaseList.leases?.[0]?.lease_id;
    check(leaseList.leases?.length === 1 && typeof firstLease === 'string', 'automatic lease allocated once', JSON.stringify(leaseList));
    const runs = fs.existsSync(npxLog) ? fs.readFileSync(npxLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
    const pressRun = runs.find((run) => run.argv.includes('press'));
    check(pressRun && pressRun.argv.includes('@e5') && pressRun.argv.includes('--json') &&
          pressRun.argv.includes(`lease-${firstLease}`), 'tapwell ran press with the lease session', JSON.stringify(pressRun));

    // A second call reuses the lease.
    const home = await callTool(client, 'home');
    check(home.ok !== undefined, 'home succeeds', home.message);

    // Screenshot returns an image.
    const shot = await callTool(client, 'screenshot');
    const item = shot.ok?.content?.[0];
    check(item?.type === 'image' && item?.mimeType === 'image/png' && typeof item?.data === 'string',
      'screenshot returns an image', shot.message ?? JSON.stringify(item)?.slice(0, 200));

    // upload_and_install of a small package.
    const pkg = path.join(work, 'Tiny.apk');
    fs.writeFileSync(pkg, Buffer.from('PK\x03\x04tiny package for the e2e test'));
    const upload = await callTool(client, 'upload_and_install', { path: pkg });
    check(upload.ok?.content?.[0]?.type === 'text', 'upload_and_install succeeds', upload.message);
    const missing = await callTool(client, 'upload_and_install', { path: path.join(work, 'missing.apk') });
    check(missing.code === -32603 && /No such file or directory \(os error 2\)/.test(missing.message ?? ''),
      'upload of a missing file fails with the system text', missing.message);

    // Error paths.
    const bad = await callTool(client, 'press', {});
    check(bad.code === -32602 && /missing field `target`/.test(bad.message ?? ''), 'bad arguments give -32602', bad.message);
    const unknown = await callTool(client, 'no_such_tool', {});
    check(unknown.code === -32602 && /tool not found/.test(unknown.message ?? ''), 'unknown tool gives -32602', unknown.message);

    // lease_list, lease_release, then automatic mode allocates a fresh lease.
    const list = await callTool(client, 'lease_list');
    check((list.ok?.content?.[0]?.text ?? '').includes(firstLease), 'lease_list shows the lease', list.message);
    const release = await callTool(client, 'lease_release');
    check((release.ok?.content?.[0]?.text ?? '').startsWith(`Lease ${firstLease} released.\n`), 'lease_release', release.message);
    const again = await callTool(client, 'snapshot');
    check(again.ok !== undefined, 'a call after release succeeds with a new lease', again.message);
    const after = await (await fetch(`${base}/api/lease`, { headers: { authorization: `Bearer ${token}`, 'x-agent-id': 'mcp-server' } })).json();
    const secondLease = after.leases?.[0]?.lease_id;
    check(after.leases?.length === 1 && secondLease && secondLease !== firstLease, 'a fresh lease after release', JSON.stringify(after));
  } finally {
    await client.close();
    stopProxy();
    if (failed) console.log(`tw_remote_mcp stderr:\n${stderr()}\ntw_proxy stderr:\n${proxyErr}`);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

try {
  if (mode === 'schemas') {
    checkProcess();
    await runSchemas();
  }
  else if (mode === 'proxy') await runProxy();
  else throw new Error(`unknown mode ${mode}`);
} catch (error) {
  failed += 1;
  console.log(`FAIL: ${error.stack ?? error}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

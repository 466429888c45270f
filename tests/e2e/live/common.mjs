// Shared helpers of the live-view end-to-end tests: start the real tw_proxy with the npx stand-in,
// speak raw HTTP, allocate and release leases, and count the stand-in's screenshot runs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

let passed = 0;
let failed = 0;
export function check(condition, what, detail = '') {
  if (condition) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL: ${what}${detail ? `: ${detail}` : ''}`);
  }
}

export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for a condition that a working proxy meets; the time only bounds a hang, so it is generous.
export async function eventually(condition, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return true;
    await sleep(25);
  }
  return condition();
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// A running tw_proxy on a free loopback port, with tests/fixtures first on PATH.
export async function startProxy({ token = 'e2e-live-token-0123456789', env = {} } = {}) {
  const bin = process.env.TW_PROXY_BIN;
  const fixtures = process.env.TW_FIXTURES_DIR;
  if (!bin || !fs.existsSync(bin)) skip('TW_PROXY_BIN is not set or not built');
  if (!fixtures) skip('TW_FIXTURES_DIR is not set');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-live-e2e-'));
  const npxLog = path.join(work, 'npx.jsonl');
  const modeFile = path.join(work, 'mode');
  const port = await freePort();
  const child = spawn(bin, ['--port', String(port), '--token', token, '--no-tunnel'], {
    env: {
      ...process.env,
      PATH: `${fixtures}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      TW_LOG: 'debug',
      NO_COLOR: '1',
      TW_FAKE_NPX_LOG: npxLog,
      TW_FAKE_TAPWELL_MODE_FILE: modeFile,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk.toString(); });
  child.stdout.on('data', () => {});
  const listening = await eventually(() => stderr.includes('listening'), 60000);
  if (!listening) {
    child.kill('SIGKILL');
    throw new Error(`tw_proxy did not start: ${stderr}`);
  }
  const proxy = {
    port,
    token,
    base: `http://127.0.0.1:${port}`,
    wsBase: `ws://127.0.0.1:${port}`,
    stderr: () => stderr,
    setMode: (mode) => fs.writeFileSync(modeFile, mode),
    screenshotRuns: () => readRuns(npxLog).filter((run) => run.argv[1] === 'screenshot'),
    stop: () => {
      child.kill('SIGKILL');
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
  return proxy;
}

function readRuns(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).flatMap((line) => {
    try { return [JSON.parse(line)]; } catch { return []; }
  });
}

// Sends the bytes as they are and collects the reply until the server closes or the time is up.
export function rawHttp(port, text, timeoutMs = 3000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    const done = () => {
      socket.destroy();
      resolve(parseReply(data.toString('latin1')));
    };
    const timer = setTimeout(done, timeoutMs);
    socket.on('connect', () => socket.write(text));
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      const reply = parseReply(data.toString('latin1'));
      if (reply.complete) {
        clearTimeout(timer);
        done();
      }
    });
    socket.on('close', () => { clearTimeout(timer); done(); });
    socket.on('error', () => {});
  });
}

function parseReply(text) {
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return { status: 0, headers: {}, body: '', complete: false };
  const lines = text.slice(0, end).split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).trim().toLowerCase();
    if (!(name in headers)) headers[name] = line.slice(colon + 1).trim();
  }
  const body = text.slice(end + 4);
  const length = Number(headers['content-length'] ?? NaN);
  const complete = status === 101 || (!Number.isNaN(length) && Buffer.byteLength(body, 'latin1') >= length);
  return { status, headers, body, complete };
}

export function upgradeRequest(target, { method = 'GET', version = '1.1', headers = {} } = {}) {
  const all = {
    Host: 'localhost',
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    'Sec-WebSocket-Version': '13',
    ...headers,
  };
  let text = `${method} ${target} HTTP/${version}\r\n`;
  for (const [name, value] of Object.entries(all)) {
    if (value !== null) text += `${name}: ${value}\r\n`;
  }
  return `${text}\r\n`;
}

export async function allocate(proxy, agentId) {
  const reply = await fetch(`${proxy.base}/api/lease`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${proxy.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ agent_id: agentId }),
  });
  if (reply.status === 404) skip('tw_proxy has no lease routes yet');
  if (reply.status !== 200) throw new Error(`allocation failed: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

export async function release(proxy, leaseId, agentId) {
  const reply = await fetch(`${proxy.base}/api/lease/${leaseId}`, {
    method: 'DELETE',
    headers: { Authorization: `Bearer ${proxy.token}`, 'X-Agent-Id': agentId },
  });
  return reply.status;
}

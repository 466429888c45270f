// Fan-out of one lease's live stream: N viewers (default 1, 100, 1000) plus one stalled viewer.
//
//   node bench/live/fanout.mjs <tw_proxy> [seconds=10] [frame_bytes=65536] [viewers=1,100,1000]
//
// For each N it starts tw_proxy with bench/live/npx first on PATH (a screenshot of frame_bytes
// bytes, written at once), allocates one lease, opens N viewers of /ws/live/{id} and one viewer that
// stops reading right after the handshake, waits until every reading viewer has a frame, then
// measures for `seconds`: frames captured, the proxy's CPU time per frame (utime + stime from
// /proc), its resident memory (VmRSS, and VmHWM as the peak), and the delivery delay of every frame
// at every reading viewer (receive time minus the frame's timestamp, which is taken when the frame
// is built, after the tool run); then, once every viewer has gone, its resident memory again after
// the capture task's idle stop.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const WebSocket = createRequire(path.join(repo, 'tests/e2e/package.json'))('ws');

const [proxyBin, secondsArg = '10', frameBytesArg = '65536', viewersArg = '1,100,1000'] = process.argv.slice(2);
if (!proxyBin) {
  console.error('usage: node bench/live/fanout.mjs <tw_proxy> [seconds] [frame_bytes] [viewers,...]');
  process.exit(2);
}
const seconds = Number(secondsArg);
const frameBytes = Number(frameBytesArg);
const viewerCounts = viewersArg.split(',').map(Number);
const token = 'bench-live-token-0123456789';
const ticksPerSecond = 100;  // USER_HZ on Linux
const leftSeconds = 12;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;  // utime, stime
}

function memoryKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const read = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: read('VmRSS'), peak: read('VmHWM') };
}

async function startProxy() {
  const port = await freePort();
  const child = spawn(proxyBin, ['--port', String(port), '--token', token, '--no-tunnel'], {
    env: { ...process.env, PATH: `${here}:${process.env.PATH}`, TW_LOG: 'warn', NO_COLOR: '1',
      TW_BENCH_FRAME_BYTES: String(frameBytes) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', () => {});
  for (let i = 0; i < 200; i += 1) {
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/health`);
      if (reply.status) break;
    } catch { await sleep(50); }
  }
  return { child, port };
}

function timestampOf(data) {
  const tail = data.subarray(Math.max(0, data.length - 120)).toString('latin1');
  const match = /"timestamp":(\d+)/.exec(tail);
  return match ? Number(match[1]) : null;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(viewers) {
  const { child, port } = await startProxy();
  const pid = child.pid;
  const idle = memoryKiB(pid);
  const lease = await (await fetch(`http://127.0.0.1:${port}/api/lease`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ agent_id: 'bench' }),
  })).json();
  const url = `ws://127.0.0.1:${port}/ws/live/${lease.lease_id}?token=${token}`;

  let recording = false;
  const delays = [];
  const stamps = new Set();
  const received = new Array(viewers).fill(0);
  const sockets = [];
  for (let i = 0; i < viewers; i += 1) {
    const socket = new WebSocket(url, { perMessageDeflate: false });
    socket.on('message', (data) => {
      received[i] += 1;
      if (!recording) return;
      const stamp = timestampOf(data);
      if (stamp !== null) {
        delays.push(Date.now() - stamp);
        stamps.add(stamp);
      }
    });
    socket.on('error', () => {});
    sockets.push(socket);
  }
  const stalled = new WebSocket(url, { perMessageDeflate: false });
  stalled.on('open', () => stalled._socket.pause());
  stalled.on('error', () => {});

  const warmDeadline = Date.now() + 30000;
  while (received.some((n) => n === 0) && Date.now() < warmDeadline) await sleep(50);
  const cpuBefore = cpuSeconds(pid);
  recording = true;
  const started = Date.now();
  await sleep(seconds * 1000);
  recording = false;
  const elapsed = (Date.now() - started) / 1000;
  const cpu = cpuSeconds(pid) - cpuBefore;
  const memory = memoryKiB(pid);

  for (const socket of sockets) socket.terminate();
  stalled.terminate();
  await sleep(leftSeconds * 1000);  // past the capture task's idle stop
  const left = memoryKiB(pid);
  child.kill('SIGKILL');

  const sorted = delays.sort((a, b) => a - b);
  const frames = stamps.size;
  return {
    viewers,
    frames,
    fps: frames / elapsed,
    cpuPercent: (100 * cpu) / elapsed,
    cpuMsPerFrame: frames ? (1000 * cpu) / frames : NaN,
    delivered: frames ? delays.length / (frames * viewers) : NaN,
    p50: percentile(sorted, 50),
    p99: percentile(sorted, 99),
    max: sorted.length ? sorted[sorted.length - 1] : NaN,
    idleRss: idle.rss,
    rss: memory.rss,
    peak: memory.peak,
    leftRss: left.rss,
  };
}

console.log(`frame ${frameBytes} bytes of PNG (${Math.ceil(frameBytes / 3) * 4} bytes of Base64), ${seconds} s per run, ` +
  'one extra viewer stalled (reads nothing after the handshake)');
console.log('viewers  frames/s  proxy CPU  CPU per frame  delivered  delay p50  p99  max    RSS idle -> under load (peak) -> ' +
  `${leftSeconds} s after the viewers left`);
for (const viewers of viewerCounts) {
  const r = await measure(viewers);
  console.log(`${String(r.viewers).padStart(7)}  ${r.fps.toFixed(2).padStart(8)}  ${r.cpuPercent.toFixed(1).padStart(8)}%` +
    `  ${r.cpuMsPerFrame.toFixed(2).padStart(10)} ms  ${(100 * r.delivered).toFixed(1).padStart(8)}%` +
    `  ${String(r.p50).padStart(6)} ms  ${String(r.p99).padStart(4)}  ${String(r.max).padStart(4)}` +
    `   ${(r.idleRss / 1024).toFixed(1)} -> ${(r.rss / 1024).toFixed(1)} MiB (${(r.peak / 1024).toFixed(1)})` +
    ` -> ${(r.leftRss / 1024).toFixed(1)} MiB`);
}
process.exit(0);

// The CPU cost of the live fan-out per byte delivered, against a plain loopback TCP send of the
// same bytes in the same run.
//
//   node bench/live/fanout-cost.mjs <tw_proxy> [seconds=10] [frame_bytes=65536] [viewers=1,100,500,1000]
//
// For each viewer count N, two phases one after the other, each with the server pinned to the
// cores in TW_BENCH_SERVER_CPUS (default 0-3) and this script to TW_BENCH_CLIENT_CPUS (default 4-7):
//   proxy: tw_proxy with bench/live/npx first on PATH (a screenshot of frame_bytes bytes, written at
//          once, so frames come at the capture task's pace of 2 per second), one lease, N viewers of
//          /ws/live/{id};
//   peer:  bench/live/tcp_peer.c (built here with cc -O2), N plain TCP connections, and one send()
//          per connection of a message as long as the proxy's WebSocket message, 2 per second.
// The viewers are spread over 4 worker threads so that the reading side keeps up. Once every viewer
// has had a message, each phase measures for `seconds`: the server's own CPU time (the run time of
// its threads from /proc/PID/task/*/schedstat, not its children's) and the bytes that reached the
// viewers, giving CPU-seconds per GB (10^9 bytes) delivered; then, for 3 more seconds, the server's
// sending system calls (sendmsg, sendto, write, writev; counted by `perf stat` tracepoints on the
// server's own threads, not on the tool runs it starts) per message delivered.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, workerData } from 'node:worker_threads';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const workerCount = 4;
// Per worker: bytes, messages, viewers with at least one message, bytes of the last message.
const slots = 4;

// A worker: `count` viewers, counting into its own slots of the shared array.
function runViewers({ kind, target, count, messageBytes, counters, index }) {
  const shared = new BigInt64Array(counters);
  const base = index * slots;
  const add = (slot, n) => Atomics.add(shared, base + slot, BigInt(n));
  if (kind === 'ws') {
    const WebSocket = createRequire(path.join(repo, 'tests/e2e/package.json'))('ws');
    for (let i = 0; i < count; i += 1) {
      let first = true;
      const socket = new WebSocket(target, { perMessageDeflate: false });
      socket.on('message', (data) => {
        // the payload plus its header: 10 bytes for a message over 64 KiB
        const onWire = data.length + (data.length > 65535 ? 10 : data.length > 125 ? 4 : 2);
        add(0, onWire);
        add(1, 1);
        if (first) { first = false; add(2, 1); Atomics.store(shared, base + 3, BigInt(onWire)); }
      });
      socket.on('error', () => {});
    }
  } else {
    for (let i = 0; i < count; i += 1) {
      let received = 0;
      const socket = net.connect(target, '127.0.0.1');
      socket.on('data', (chunk) => {
        const before = Math.floor(received / messageBytes);
        received += chunk.length;
        const after = Math.floor(received / messageBytes);
        add(0, chunk.length);
        if (after > before) add(1, after - before);
        if (before === 0 && after > 0) add(2, 1);
      });
      socket.on('error', () => {});
    }
  }
}

if (!isMainThread) {
  runViewers(workerData);
} else {
  await main();
}

async function main() {
  const [proxyBin, secondsArg = '10', frameBytesArg = '65536', viewersArg = '1,100,500,1000'] = process.argv.slice(2);
  if (!proxyBin) {
    console.error('usage: node bench/live/fanout-cost.mjs <tw_proxy> [seconds] [frame_bytes] [viewers,...]');
    process.exit(2);
  }
  const seconds = Number(secondsArg);
  const frameBytes = Number(frameBytesArg);
  const viewerCounts = viewersArg.split(',').map(Number);
  const serverCpus = process.env.TW_BENCH_SERVER_CPUS ?? '0-3';
  const clientCpus = process.env.TW_BENCH_CLIENT_CPUS ?? '4-7';
  const syscallSeconds = 3;
  const token = 'bench-live-token-0123456789';
  const sendCalls = ['sendmsg', 'sendto', 'write', 'writev'];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  execFileSync('taskset', ['-a', '-pc', clientCpus, String(process.pid)], { stdio: 'ignore' });

  // The run time of the server's threads in nanoseconds (schedstat), summed: finer than the 10 ms
  // ticks of /proc/PID/stat. The servers measured keep their threads for the whole run.
  function cpuSeconds(pid) {
    let nanoseconds = 0;
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        nanoseconds += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
      } catch { /* the thread ended meanwhile */ }
    }
    return nanoseconds / 1e9;
  }

  // N viewers over the worker threads; returns the totals so far and a way to stop them.
  function startViewers(kind, target, viewers, messageBytes = 0) {
    const counters = new SharedArrayBuffer(8 * slots * workerCount);
    const shared = new BigInt64Array(counters);
    const workers = [];
    for (let index = 0; index < workerCount; index += 1) {
      const count = Math.floor(viewers / workerCount) + (index < viewers % workerCount ? 1 : 0);
      if (count === 0) continue;
      workers.push(new Worker(new URL(import.meta.url), { workerData: { kind, target, count, messageBytes, counters, index } }));
    }
    const total = () => {
      const sum = { bytes: 0, messages: 0, ready: 0, messageBytes: 0 };
      for (let index = 0; index < workerCount; index += 1) {
        sum.bytes += Number(Atomics.load(shared, index * slots));
        sum.messages += Number(Atomics.load(shared, index * slots + 1));
        sum.ready += Number(Atomics.load(shared, index * slots + 2));
        sum.messageBytes = Math.max(sum.messageBytes, Number(Atomics.load(shared, index * slots + 3)));
      }
      return sum;
    };
    return { total, stop: () => Promise.all(workers.map((worker) => worker.terminate())) };
  }

  // The server's sending system calls while `during` runs.
  async function countSendCalls(pid, during) {
    const events = sendCalls.map((name) => `syscalls:sys_enter_${name}`).join(',');
    const perf = spawn('perf', ['stat', '--no-inherit', '-x', ',', '-e', events, '-p', String(pid), '--', 'sleep', String(syscallSeconds)],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let report = '';
    perf.stderr.on('data', (chunk) => { report += chunk; });
    const finished = new Promise((resolve) => perf.on('exit', resolve));
    const result = await during();
    await finished;
    const counts = {};
    for (const line of report.split('\n')) {
      const [count, , event] = line.split(',');
      const name = /sys_enter_(\w+)/.exec(event ?? '')?.[1];
      if (name) counts[name] = Number(count) || 0;
    }
    return { counts, result };
  }

  async function freePort() {
    return new Promise((resolve) => {
      const server = net.createServer();
      server.listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
  }

  async function waitForAll(total, viewers) {
    const deadline = Date.now() + 60000;
    while (total().ready < viewers && Date.now() < deadline) await sleep(50);
    if (total().ready < viewers) throw new Error(`only ${total().ready} of ${viewers} viewers got a message`);
  }

  async function measure(pid, total) {
    const cpuBefore = cpuSeconds(pid);
    const before = total();
    const started = Date.now();
    await sleep(seconds * 1000);
    const elapsed = (Date.now() - started) / 1000;
    const cpu = cpuSeconds(pid) - cpuBefore;
    const after = total();
    const bytes = after.bytes - before.bytes;

    const { counts, result: sent } = await countSendCalls(pid, async () => {
      const start = total().messages;
      await sleep(syscallSeconds * 1000);
      return total().messages - start;
    });
    const calls = sendCalls.reduce((sum, name) => sum + (counts[name] ?? 0), 0);
    return {
      cpuPercent: (100 * cpu) / elapsed,
      cpuPerGB: bytes ? cpu / (bytes / 1e9) : NaN,
      mbPerSecond: bytes / elapsed / 1e6,
      callsPerMessage: sent ? calls / sent : NaN,
      counts,
    };
  }

  async function proxyPhase(viewers) {
    const port = await freePort();
    // taskset execs the proxy, so the child's pid is the proxy's
    const child = spawn('taskset', ['-c', serverCpus, proxyBin, '--port', String(port), '--token', token, '--no-tunnel'], {
      env: { ...process.env, PATH: `${here}:${process.env.PATH}`, TW_LOG: 'warn', NO_COLOR: '1',
        TW_BENCH_FRAME_BYTES: String(frameBytes) },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', () => {});
    for (let i = 0; i < 200; i += 1) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/health`)).status) break;
      } catch { await sleep(50); }
    }
    const lease = await (await fetch(`http://127.0.0.1:${port}/api/lease`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ agent_id: 'bench' }),
    })).json();
    const viewersOf = startViewers('ws', `ws://127.0.0.1:${port}/ws/live/${lease.lease_id}?token=${token}`, viewers);
    try {
      await waitForAll(viewersOf.total, viewers);
      return { ...(await measure(child.pid, viewersOf.total)), messageBytes: viewersOf.total().messageBytes };
    } finally {
      await viewersOf.stop();
      child.kill('SIGKILL');
    }
  }

  function buildPeer() {
    const binary = path.join(os.tmpdir(), `tw-bench-tcp-peer-${process.pid}`);
    execFileSync('cc', ['-O2', '-o', binary, path.join(here, 'tcp_peer.c')]);
    return binary;
  }

  async function peerPhase(peerBin, viewers, messageBytes) {
    const child = spawn('taskset', ['-c', serverCpus, peerBin, String(viewers), String(messageBytes), '2'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await new Promise((resolve) => child.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim()))));
    const viewersOf = startViewers('tcp', port, viewers, messageBytes);
    try {
      await waitForAll(viewersOf.total, viewers);
      return await measure(child.pid, viewersOf.total);
    } finally {
      await viewersOf.stop();
      child.kill('SIGKILL');
    }
  }

  const peerBin = buildPeer();
  console.log(`frame ${frameBytes} bytes of PNG; server on cores ${serverCpus}, viewers on ${clientCpus} ` +
    `(${workerCount} threads); ${seconds} s CPU window and ${syscallSeconds} s system-call window per phase`);
  console.log('viewers  message  | proxy: MB/s   CPU   CPU-s/GB  calls/msg | TCP peer: MB/s   CPU   CPU-s/GB  calls/msg | CPU/GB ratio');
  for (const viewers of viewerCounts) {
    const proxy = await proxyPhase(viewers);
    const peer = await peerPhase(peerBin, viewers, proxy.messageBytes);
    const cell = (r) => `${r.mbPerSecond.toFixed(1).padStart(6)}  ${r.cpuPercent.toFixed(1).padStart(5)}%` +
      `  ${r.cpuPerGB.toFixed(2).padStart(7)}  ${r.callsPerMessage.toFixed(2).padStart(8)}`;
    console.log(`${String(viewers).padStart(7)}  ${String(proxy.messageBytes).padStart(7)}  | ${cell(proxy)}  | ` +
      `   ${cell(peer)}  |  ${(proxy.cpuPerGB / peer.cpuPerGB).toFixed(1)}`);
    if (process.env.TW_BENCH_VERBOSE) console.log('  send calls: proxy', proxy.counts, 'peer', peer.counts);
  }
  fs.rmSync(peerBin, { force: true });
  process.exit(0);
}

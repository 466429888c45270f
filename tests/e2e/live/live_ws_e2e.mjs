// The live WebSocket routes of the real tw_proxy, seen by an independent client (npm `ws`) and by
// raw HTTP: the handshake table, the frame and error messages, the end without a Close frame, and
// when the capture task runs the tool.
//
// Exit status 0: passed; 77: skipped (peers not installed, or tw_proxy without the lease routes).
import {
  allocate, check, eventually, finish, rawHttp, release, skip, sleep, startProxy, upgradeRequest,
} from './common.mjs';

let WebSocket;
try {
  WebSocket = (await import('ws')).default;
} catch (error) {
  skip(`end-to-end peers not installed (run scripts/setup): ${error.message}`);
}

const FRAME = /^\{"data":"([A-Za-z0-9+/]*={0,2})","lease_id":"([^"]*)","timestamp":(\d+),"type":"frame"\}$/;
const NOT_FOUND = '{"message":"lease not found","type":"error"}';

// A viewer that records what it receives and how the connection ended.
function view(url) {
  const socket = new WebSocket(url);
  const viewer = { socket, messages: [], closed: null, opened: false, error: null };
  socket.on('open', () => { viewer.opened = true; });
  socket.on('message', (data, isBinary) => viewer.messages.push({ text: data.toString(), isBinary }));
  socket.on('close', (code, reason) => { viewer.closed = { code, reason: reason.toString() }; });
  socket.on('error', (error) => { viewer.error = error; });
  return viewer;
}

const frames = (viewer) => viewer.messages.map((m) => FRAME.exec(m.text)).filter(Boolean);

async function handshakeTable(proxy) {
  const t = proxy.token;
  const wrongLast = t.slice(0, -1) + (t.endsWith('x') ? 'y' : 'x');
  const cases = [
    { what: 'plain GET with the right token', request: `GET /ws/live/abc?token=${t} HTTP/1.1\r\nHost: x\r\n\r\n`,
      status: 400, body: "Connection header did not include 'upgrade'" },
    { what: 'plain GET without a token', request: 'GET /ws/live/all HTTP/1.1\r\nHost: x\r\n\r\n',
      status: 400, body: "Connection header did not include 'upgrade'" },
    { what: 'Upgrade not websocket', request: upgradeRequest(`/ws/live/abc?token=${t}`, { headers: { Upgrade: 'h2c' } }),
      status: 400, body: "`Upgrade` header did not include 'websocket'" },
    { what: 'no key', request: upgradeRequest(`/ws/live/all?token=${t}`, { headers: { 'Sec-WebSocket-Key': null } }),
      status: 400, body: '`Sec-WebSocket-Key` header missing' },
    { what: 'version 12', request: upgradeRequest(`/ws/live/abc?token=${t}`, { headers: { 'Sec-WebSocket-Version': '12' } }),
      status: 400, body: "`Sec-WebSocket-Version` header did not include '13'" },
    { what: 'token twice', request: upgradeRequest(`/ws/live/abc?token=${t}&token=${t}`),
      status: 400, body: 'Failed to deserialize query string: duplicate field `token`' },
    { what: 'POST with upgrade headers', request: upgradeRequest(`/ws/live/abc?token=${t}`, { method: 'POST' }),
      status: 405 },
    { what: 'HTTP/1.0 upgrade', request: upgradeRequest(`/ws/live/abc?token=${t}`, { version: '1.0' }),
      status: 426, body: "WebSocket request couldn't be upgraded since no upgrade state was present" },
    { what: 'HTTP/1.0 upgrade with a wrong token (the handshake is checked before the token)',
      request: upgradeRequest('/ws/live/abc?token=wrong', { version: '1.0' }),
      status: 426, body: "WebSocket request couldn't be upgraded since no upgrade state was present" },
    { what: 'no token', request: upgradeRequest('/ws/live/abc'), status: 401, body: '', bare: true },
    { what: 'empty token', request: upgradeRequest('/ws/live/all?token='), status: 401, body: '', bare: true },
    { what: 'token only in Authorization', status: 401, body: '', bare: true,
      request: upgradeRequest('/ws/live/abc', { headers: { Authorization: `Bearer ${t}` } }) },
    { what: 'last byte differs', request: upgradeRequest(`/ws/live/abc?token=${wrongLast}`), status: 401, body: '', bare: true },
    { what: 'one byte longer', request: upgradeRequest(`/ws/live/all?token=${t}x`), status: 401, body: '', bare: true },
    { what: 'unknown keys beside the token', request: upgradeRequest(`/ws/live/abc?x=1&token=${t}&y`), status: 101 },
  ];
  for (const c of cases) {
    const reply = await rawHttp(proxy.port, c.request);
    check(reply.status === c.status, `handshake: ${c.what}: status`, `got ${reply.status}`);
    if (c.body !== undefined) check(reply.body === c.body, `handshake: ${c.what}: body`, JSON.stringify(reply.body));
    if (c.body) check(reply.headers['content-type'] === 'text/plain; charset=utf-8', `handshake: ${c.what}: type`);
    if (c.bare) check(!('content-type' in reply.headers), `handshake: ${c.what}: no content type`);
  }
  const accepted = await rawHttp(proxy.port, upgradeRequest(`/ws/live/all?token=${t}`));
  check(accepted.headers['sec-websocket-accept'] === 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=', 'handshake: accept value');
  check(!('sec-websocket-protocol' in accepted.headers), 'handshake: no sub-protocol');
  check(!proxy.stderr().includes('request error'), 'handshake refusals log no request error');
}

async function unknownLease(proxy) {
  const viewer = view(`${proxy.wsBase}/ws/live/no-such-lease?token=${proxy.token}`);
  await eventually(() => viewer.closed !== null);
  check(viewer.opened, 'unknown lease: upgraded');
  check(viewer.messages.length === 1 && viewer.messages[0].text === NOT_FOUND && !viewer.messages[0].isBinary,
    'unknown lease: one text error message', JSON.stringify(viewer.messages));
  check(Buffer.byteLength(NOT_FOUND) === 44, 'unknown lease: message is 44 bytes');
  check(viewer.closed?.code === 1006, 'unknown lease: dropped without a Close frame', JSON.stringify(viewer.closed));
}

async function streams(proxy) {
  const allViewer = view(`${proxy.wsBase}/ws/live/all?token=${proxy.token}`);
  await eventually(() => allViewer.opened);

  const lease = await allocate(proxy, 'e2e-agent');
  const id = lease.lease_id;
  const a = view(`${proxy.wsBase}/ws/live/${id}?token=${encodeURIComponent(proxy.token)}`);
  const b = view(`${proxy.wsBase}/ws/live/${id}?token=${proxy.token}&extra=1`);
  await eventually(() => frames(a).length >= 3 && frames(b).length >= 3, 30000);
  check(frames(a).length >= 3 && frames(b).length >= 3, 'two viewers receive frames',
    `${a.messages.length} / ${b.messages.length}`);
  const first = frames(a)[0];
  if (first) {
    check(first[2] === id, 'frame: lease_id');
    const png = Buffer.from(first[1], 'base64');
    check(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'frame: data is a PNG');
    check(Math.abs(Number(first[3]) - Date.now()) < 10000, 'frame: timestamp in milliseconds');
  }
  check(a.messages.every((m) => FRAME.test(m.text) && !m.isBinary), 'frames: compact JSON text, keys in byte order');
  const stampsA = new Set(frames(a).map((f) => f[3]));
  check(frames(b).some((f) => stampsA.has(f[3])), 'two viewers receive the same frames');

  // A chatty viewer keeps receiving.
  b.socket.send('hello');
  b.socket.ping();
  const before = frames(b).length;
  await eventually(() => frames(b).length >= before + 2, 20000);
  check(frames(b).length >= before + 2, 'viewer that sends text and pings keeps receiving');

  check(frames(allViewer).some((f) => f[2] === id), 'all-leases viewer receives the lease frames');
  check(allViewer.closed === null, 'all-leases viewer with no leases at connect time stays connected');

  // A viewer that says Close ends its own session only.
  b.socket.close();
  await eventually(() => b.closed !== null);
  const aBefore = frames(a).length;
  await eventually(() => frames(a).length > aBefore, 20000);
  check(frames(a).length > aBefore, 'other viewer goes on after one closes');

  // Release: the session ends without a message and without a Close frame; the tool is not run again.
  const messagesBefore = a.messages.length;
  check(await release(proxy, id, 'e2e-agent') === 200, 'release answered 200');
  await eventually(() => a.closed !== null, 20000);
  check(a.closed?.code === 1006, 'release: viewer dropped without a Close frame', JSON.stringify(a.closed));
  check(a.messages.slice(messagesBefore).every((m) => FRAME.test(m.text)), 'release: no other message');
  await sleep(300);
  const runsAfterRelease = proxy.screenshotRuns().length;
  await sleep(1500);
  check(proxy.screenshotRuns().length === runsAfterRelease, 'release: the tool is not run again',
    `${runsAfterRelease} -> ${proxy.screenshotRuns().length}`);
  allViewer.socket.terminate();
}

async function idleStop(proxy) {
  const lease = await allocate(proxy, 'e2e-idle');
  const viewer = view(`${proxy.wsBase}/ws/live/${lease.lease_id}?token=${proxy.token}`);
  await eventually(() => frames(viewer).length >= 1, 20000);
  viewer.socket.terminate();
  const leftAt = Date.now();
  // 20 idle ticks of 500 ms, plus at most 1 s.
  await eventually(() => proxy.stderr().includes('auto-stopping capturer'), 13000);
  check(proxy.stderr().includes('auto-stopping capturer: no viewers for 10s'), 'idle stop logged');
  const stoppedAfter = Date.now() - leftAt;
  check(stoppedAfter <= 11500, 'idle stop within the idle time plus 1 s', `${stoppedAfter} ms`);
  const runs = proxy.screenshotRuns().length;
  await sleep(1200);
  check(proxy.screenshotRuns().length === runs, 'no tool run after the idle stop');
  await release(proxy, lease.lease_id, 'e2e-idle');
}

const proxy = await startProxy();
try {
  await handshakeTable(proxy);
  await unknownLease(proxy);
  await streams(proxy);
  await idleStop(proxy);
} catch (error) {
  check(false, 'unexpected error', error.stack);
} finally {
  proxy.stop();
}
finish();

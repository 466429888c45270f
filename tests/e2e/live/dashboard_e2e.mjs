// The dashboard page of the real tw_proxy in a real browser (Debian's chromium driven by
// playwright-core): cards for the leases, agent ids shown as text, frames drawn on the canvas,
// the rate and status lines, cards leaving with their leases, the empty state, a typed token.
// A screenshot of the page is written next to the build (or the temp dir) and its path printed.
//
// Exit status 0: passed; 77: skipped (peers not installed, no chromium, or no lease routes).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { allocate, check, eventually, finish, release, skip, startProxy } from './common.mjs';

const CHROMIUM = '/usr/bin/chromium';
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  skip(`end-to-end peers not installed (run scripts/setup): ${error.message}`);
}
if (!fs.existsSync(CHROMIUM)) skip('chromium is not installed (run scripts/setup)');

const INJECTION = '<img src=x onerror="window.__injected=1"><script>window.__injected=2</script>';

async function pageTexts(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    dot: document.querySelector('#status span').className,
    cards: Array.from(document.querySelectorAll('.device-card')).map((card) => card.id),
    emptyShown: getComputedStyle(document.getElementById('empty')).display !== 'none',
    gridShown: getComputedStyle(document.getElementById('grid')).display !== 'none',
  }));
}

async function servedPage(proxy) {
  const first = await fetch(`${proxy.base}/dashboard`);
  const second = await fetch(`${proxy.base}/dashboard`);
  const a = Buffer.from(await first.arrayBuffer());
  const b = Buffer.from(await second.arrayBuffer());
  check(first.status === 200 && first.headers.get('content-type') === 'text/html; charset=utf-8', 'page: 200, html');
  check(a.equals(b), 'page: the same bytes every time');
  check(a.includes(Buffer.from('\r\n')) && !/[^\r]\n/.test(a.toString('latin1')), 'page: lines end in CR LF');
  check(a.toString().includes('<title>tapwell-remote | Live View</title>'), 'page: title');
}

async function liveCards(browser, proxy) {
  const one = await allocate(proxy, 'agent-one');
  const two = await allocate(proxy, INJECTION);
  const page = await browser.newPage();
  const foreign = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(proxy.base) && !url.startsWith('data:')) foreign.push(url);
  });
  await page.goto(`${proxy.base}/dashboard#token=${proxy.token}`);
  check(await page.inputValue('#token-input') === proxy.token, 'token from the fragment fills the field');

  await page.waitForFunction(() => document.querySelectorAll('.device-card').length === 2, null, { timeout: 8000 });
  const texts = await pageTexts(page);
  check(texts.status === '2 devices streaming', 'status line counts two', texts.status);
  check(texts.dot === 'dot connected', 'status dot connected');
  const listed = await (await fetch(`${proxy.base}/api/dashboard/leases`, {
    headers: { Authorization: `Bearer ${proxy.token}` },
  })).json();
  check(JSON.stringify(texts.cards) === JSON.stringify(listed.leases.map((lease) => `card-${lease.lease_id}`)),
    'cards in the order the leases were listed', JSON.stringify(texts.cards));

  const agents = await page.$$eval('.device-card .agent', (nodes) => nodes.map((n) => n.textContent));
  check(agents.includes(INJECTION), 'agent id shown literally');
  check(await page.evaluate(() => window.__injected === undefined), 'agent id never runs as markup');
  check(await page.$$eval('.device-card img, .device-card script', (n) => n.length) === 0, 'no element made from server text');
  const info = await page.$eval(`#card-${one.lease_id} .info`, (n) => n.textContent);
  check(info.includes(`lease: ${one.lease_id.slice(0, 8)}`) && info.includes(`session: ${one.session.slice(0, 20)}`),
    'info row: short lease id and session', info);

  // Frames: the stand-in's 2x1 PNG, red then blue, drawn at the top-left corner.
  const canvas = `canvas-${one.lease_id}`;
  await page.waitForFunction((id) => document.getElementById(id).width === 2, canvas, { timeout: 8000 });
  const pixel = await page.evaluate((id) => {
    const c = document.getElementById(id);
    return Array.from(c.getContext('2d').getImageData(0, 0, 2, 1).data);
  }, canvas);
  check(JSON.stringify(pixel) === JSON.stringify([255, 0, 0, 255, 0, 0, 255, 255]), 'frame drawn on the canvas',
    JSON.stringify(pixel));
  check(await page.$eval(`#nf-${one.lease_id}`, (n) => getComputedStyle(n).display) === 'none', 'placeholder hidden');
  await page.waitForFunction((id) => /^\d+ fps$/.test(document.getElementById(id).textContent), `fps-${one.lease_id}`,
    { timeout: 5000 });
  const fps = await page.$eval(`#fps-${one.lease_id}`, (n) => n.textContent);
  check(/^[1-3] fps$/.test(fps), 'frame rate shown', fps);

  const shotDir = process.env.TW_BUILD_DIR && fs.existsSync(process.env.TW_BUILD_DIR) ? process.env.TW_BUILD_DIR : os.tmpdir();
  const shot = path.join(shotDir, 'live-dashboard-e2e.png');
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);

  // A released lease loses its card at the next poll; the last one leaves the empty state.
  await release(proxy, one.lease_id, 'agent-one');
  await page.waitForFunction((id) => !document.getElementById(id), `card-${one.lease_id}`, { timeout: 5000 });
  // The status line is rebuilt by the next poll.
  await page.waitForFunction(() => document.getElementById('status').textContent !== '2 devices streaming', null,
    { timeout: 5000 });
  let now = await pageTexts(page);
  check(now.status === '1 device streaming', 'singular status after a release', now.status);
  await release(proxy, two.lease_id, INJECTION);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('0 '), null,
    { timeout: 5000 });
  now = await pageTexts(page);
  check(now.status === '0 devices streaming' && now.dot === 'dot', 'status with no device', now.status);
  check(now.emptyShown && !now.gridShown, 'empty state shown, grid hidden');
  check(await page.textContent('#empty h2') === 'No active sessions', 'empty state heading');
  check(foreign.length === 0, 'page loads nothing from other sites', foreign.join(' '));
  await page.close();
}

async function typedToken(browser, proxy) {
  const page = await browser.newPage();
  await page.goto(`${proxy.base}/dashboard`);
  await eventually(async () => (await pageTexts(page)).status === 'connecting...', 2000);
  const lease = await allocate(proxy, 'agent-typed');
  await new Promise((resolve) => setTimeout(resolve, 3500));  // a poll without a token: 401
  check((await pageTexts(page)).status === 'connecting...', 'no token: the page stays at connecting...');
  await page.fill('#token-input', proxy.token);
  await page.waitForFunction(() => document.querySelectorAll('.device-card').length === 1, null, { timeout: 5000 });
  check((await pageTexts(page)).status === '1 device streaming', 'a typed token takes effect at the next poll');
  await release(proxy, lease.lease_id, 'agent-typed');
  await page.close();
}

const proxy = await startProxy();
let browser;
try {
  await servedPage(proxy);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  await liveCards(browser, proxy);
  await typedToken(browser, proxy);
} catch (error) {
  check(false, 'unexpected error', error.stack);
} finally {
  if (browser) await browser.close();
  proxy.stop();
}
finish();

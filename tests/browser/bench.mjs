// Figures of the browser panel under the ways people use it, printed, never judged: clicks of
// 30, 60 and 90 ms served, presses served with 8 tabs open, the reply time of small requests,
// the panel's answer while 50 idle connections are open, and the simulator's resident memory
// over a run of presses. Everything goes to 127.0.0.1 and ends by itself.
//
//   node bench.mjs            (COLORIMETER_SIM, CHROMIUM as for panel.test.mjs)
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SIM = process.env.COLORIMETER_SIM || path.join(root, 'build/host/colorimeter-sim');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startSimulator(args = []) {
  const sim = spawn(SIM, ['--web', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  const url = new Promise((resolve, reject) => {
    sim.stdout.on('data', (chunk) => {
      text += chunk;
      const m = text.match(/http:\/\/127\.0\.0\.1:\d+\/\S*/);
      if (m) resolve(m[0]);
    });
    sim.on('exit', () => reject(new Error(text)));
  });
  return { sim, url };
}
const rssMb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) / 1024;

const { sim, url: urlPromise } = startSimulator();
process.on('exit', () => sim.kill('SIGTERM'));
const url = await urlPromise;
const base = url.replace(/\/(\?.*)?$/, '/');
const profile = mkdtempSync(path.join(tmpdir(), 'panel-bench-'));
const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  userDataDir: profile,
  args: [
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
  ],
});

async function openTab() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1440, height: 900 });
  try {
    await page.goto(url, { timeout: 10000 });
    await page.waitForFunction(() => window.panel && window.panel.shownGeneration >= 0, { timeout: 10000 });
  } catch (e) {
    console.log(`a tab did not load: ${e.message.split('\n')[0]}`);
  }
  return page;
}
async function servedBy(page, presses, press) {
  const beeps = await page.evaluate(() => window.panel.beeps.length);
  for (let i = 0; i < presses; ++i) {
    await press();
    await sleep(700); // the record select and its beep
  }
  await sleep(500);
  return (await page.evaluate(() => window.panel.beeps.length)) - beeps;
}

const page = await openTab();
// Until the firmware has started and reads its buttons.
for (let t = 0; t < 200; ++t) {
  const s = await (await fetch(base + 'api/screen')).json();
  if (s.lines[6] === 'REG_CTL= 000019') break;
  await sleep(50);
}
const box = await (await page.$('.key[data-button="2"]')).boundingBox();
const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
for (const ms of [30, 60, 90]) {
  const n = await servedBy(page, 6, async () => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await sleep(ms);
    await page.mouse.up();
  });
  console.log(`click held ${ms} ms: ${n} of 6 served`);
}
console.log(`page.click: ${await servedBy(page, 6, () => page.click('.key[data-button="2"]'))} of 6 served`);
console.log(`key tap: ${await servedBy(page, 6, () => page.keyboard.press('2'))} of 6 served`);

// Eight tabs: presses in the last one.
const tabs = [page];
while (tabs.length < 8) tabs.push(await openTab());
const last = tabs[7];
await last.bringToFront();
const n8 = await servedBy(last, 10, async () => {
  await last.keyboard.down('2');
  await sleep(200);
  await last.keyboard.up('2');
});
console.log(`8 tabs: ${n8} of 10 presses in the last tab served`);
const all = [];
for (const t of tabs) all.push(...(await t.evaluate(() => window.panel.latencies)));
all.sort((a, b) => a - b);
console.log(
  `8 tabs' LCD latency over ${all.length} pictures: median ${all[all.length >> 1]} ms, ` +
    `90th percentile ${all[Math.floor(all.length * 0.9)]} ms`,
);
for (const t of tabs.slice(1)) await t.close();

// Small replies.
const times = [];
for (let i = 0; i < 50; ++i) {
  const t0 = performance.now();
  await (await fetch(base + 'api/screen')).json();
  times.push(performance.now() - t0);
}
times.sort((a, b) => a - b);
console.log(`small reply: median ${times[25].toFixed(1)} ms, 90th percentile ${times[45].toFixed(1)} ms`);

// 50 idle connections (opened, nothing sent) and 50 slow ones (a request that never ends), then
// a live request each time.
for (const [kind, count] of [
  ['idle', 50],
  ['slow', 50],
  ['idle', 200],
]) {
  const held = [];
  for (let i = 0; i < count; ++i) {
    const s = net.connect(Number(new URL(base).port), '127.0.0.1');
    s.on('error', () => {});
    if (kind === 'slow') s.write('GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n');
    held.push(s);
  }
  await sleep(200);
  // The live request on a connection of its own.
  const t0 = performance.now();
  const answer = await new Promise((done) => {
    const s = net.connect(Number(new URL(base).port), '127.0.0.1', () =>
      s.write(`GET /api/screen HTTP/1.1\r\nHost: ${new URL(base).host}\r\nConnection: close\r\n\r\n`),
    );
    s.once('data', (d) => {
      done(String(d).split('\r\n')[0]);
      s.destroy();
    });
    s.on('error', () => done('refused'));
    setTimeout(() => {
      done('no answer in 10 s');
      s.destroy();
    }, 10000);
  });
  console.log(
    `with ${count} ${kind} connections: a new client's request answered (${answer}) after ` +
      `${(performance.now() - t0).toFixed(0)} ms`,
  );
  for (const s of held) s.destroy();
}

// Memory over presses: a select every 320 ms of wall time, 20 s (a virtual hour through the
// API: panel-benchmark).
const post = (b) =>
  fetch(base + 'api/button', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: base.slice(0, -1) },
    body: JSON.stringify(b),
  });
const mem = [];
const t0 = Date.now();
for (let i = 0; Date.now() - t0 < 20000; ++i) {
  await post({ button: 2, pressed: true });
  await sleep(160);
  await post({ button: 2, pressed: false });
  await sleep(160);
  if (i % 15 === 0) mem.push(`${((Date.now() - t0) / 1000).toFixed(0)} s ${rssMb(sim.pid).toFixed(1)} MB`);
}
console.log(`resident memory over 20 s of presses: ${mem.join(', ')}`);

await browser.close();
rmSync(profile, { recursive: true, force: true });
sim.kill('SIGTERM');

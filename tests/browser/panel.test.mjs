// The browser panel in headless Chromium, driven through the DevTools protocol: the page is
// used as a person would (mouse, touch, keys, the file picker) and the LCD is read back from
// the page's canvas. Every wait is for a state, bounded by LIMIT_MS only so that a broken panel
// fails instead of hanging.
//
//   COLORIMETER_SIM  the simulator (default build/host/colorimeter-sim)
//   CHROMIUM         the browser (default: chromium on PATH)
//   PANEL_TEST_OUT   where the screenshot goes (default build/browser-test)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SIM = process.env.COLORIMETER_SIM || path.join(root, 'build/host/colorimeter-sim');
const OUT = process.env.PANEL_TEST_OUT || path.join(root, 'build/browser-test');
const LIMIT_MS = 20000;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(path.join(dir, name), constants.X_OK);
        return path.join(dir, name);
      } catch {
        /* not here */
      }
    }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

// url: the panel's address; entry: the address the simulator printed, with its access token.
let sim, url, entry, token, browser, page, profile;
let simExit;
const pageErrors = [];

// A simulator serving its panel on a free port: the process, its exit, and its address and token
// as it printed them.
function launchSimulator(port = '0') {
  const proc = spawn(SIM, ['--web', port], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((done) => proc.on('exit', (code, signal) => done({ code, signal })));
  let text = '';
  const address = new Promise((resolve, reject) => {
    proc.stdout.on('data', (chunk) => {
      text += chunk;
      const m = text.match(/(http:\/\/127\.0\.0\.1:\d+\/)\?token=([0-9a-f]{32})\n/);
      if (m) resolve(m.slice(1));
    });
    proc.on('error', reject);
    proc.on('exit', () => reject(new Error('the simulator ended before it printed its URL:\n' + text)));
  });
  return { proc, exited, address };
}
async function startSimulator() {
  const s = launchSimulator();
  sim = s.proc;
  simExit = s.exited;
  return s.address;
}

async function api(p, options = {}) {
  const r = await fetch(url + p.replace(/^\//, ''), {
    ...options,
    headers: { 'X-Panel-Token': token, ...options.headers },
  });
  assert.ok(r.ok, `${p}: ${r.status}`);
  return r;
}
const screen = async () => (await api('/api/screen')).json();
const records = async () => (await (await api('/api/state?wait=0')).json()).records;

// Polls `probe` until it gives something truthy.
async function until(probe, what) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error('never happened: ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const untilScreen = (pred, what) =>
  until(async () => {
    const s = await screen();
    return pred(s.lines) && s;
  }, what);
const pageState = (fn, arg) => page.waitForFunction(fn, { timeout: LIMIT_MS, polling: 20 }, arg);

async function buttonCentre(n) {
  const box = await (await page.$(`.key[data-button="${n}"]`)).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}
// Holds a button from `down` to `up`, letting go once the instrument has served the press
// (it beeps for every press it serves).
async function holdUntilServed(down, up) {
  const beeps = await page.evaluate(() => window.panel.beeps.length);
  await down();
  await pageState((n) => window.panel.beeps.length > n, beeps);
  await up();
}
async function mouseHold(n) {
  const [x, y] = await buttonCentre(n);
  await page.mouse.move(x, y);
  await holdUntilServed(
    () => page.mouse.down(),
    () => page.mouse.up(),
  );
}
async function touchHold(n) {
  const [x, y] = await buttonCentre(n);
  await holdUntilServed(
    () => page.touchscreen.touchStart(x, y),
    () => page.touchscreen.touchEnd(),
  );
}
async function keyHold(key) {
  await holdUntilServed(
    () => page.keyboard.down(key),
    () => page.keyboard.up(key),
  );
}

// The page's LCD canvas, the server's frame buffer and the screen read from it, all of one
// picture: waits until the page shows the instrument's latest picture.
async function samePicture() {
  return until(async () => {
    const s = await screen();
    const shown = await page.evaluate(() => window.panel.shownGeneration);
    if (s.generation !== shown) return null;
    const r = await api('/api/frame');
    if (Number(r.headers.get('X-Frame-Generation')) !== shown) return null;
    const frame = new Uint8Array(await r.arrayBuffer());
    const canvas = Buffer.from(
      await page.evaluate(() => {
        const d = document.getElementById('lcd').getContext('2d').getImageData(0, 0, 320, 240).data;
        let bin = '';
        for (let i = 0; i < d.length; i += 0x8000) bin += String.fromCharCode(...d.subarray(i, i + 0x8000));
        return btoa(bin);
      }),
      'base64',
    );
    if ((await page.evaluate(() => window.panel.shownGeneration)) !== shown) return null;
    return { lines: s.lines, frame, canvas };
  }, 'the page showing the latest picture');
}

function differingPixels({ frame, canvas }) {
  let differing = 0;
  for (let i = 0; i < 320 * 240; ++i) {
    const p = frame[2 * i] | (frame[2 * i + 1] << 8);
    const r = (p >> 11) & 31,
      g = (p >> 5) & 63,
      b = p & 31;
    const rgb = [(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)];
    if (rgb.some((v, k) => canvas[4 * i + k] !== v) || canvas[4 * i + 3] !== 255) ++differing;
  }
  return differing;
}

const serverState = async () => (await api('/api/state?wait=0')).json();
const selectedRecord = async () => {
  const line = (await screen()).lines[9];
  return /^Num Color = \d{4}$/.test(line) ? Number(line.slice(-4)) : null;
};
// One press of button 2 made by `press`: served exactly once, seen as one beep and the next
// record selected, once the instrument has let the button go.
async function nextRecordOnce(press) {
  const before = (await selectedRecord()) ?? 0; // record 0 until a record is shown
  const beeps = (await serverState()).beeps;
  await press();
  await untilScreen((l) => l[9] === `Num Color = ${String(before + 1).padStart(4, '0')}`, 'the next record');
  await until(async () => !(await serverState()).buttons[2].down, 'button 2 up at the instrument');
  await pageState(() => !document.querySelector('.key[data-button="2"]').classList.contains('down'));
  assert.equal((await serverState()).beeps, beeps + 1, 'one press served');
  assert.equal(await selectedRecord(), before + 1);
}

// An EEPROM image with a white record and a colour record, the rest erased.
function twoRecords() {
  const image = Buffer.alloc(8192, 0x30);
  image.set([0x41, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0c, 0x4e], 0); // white 0.35 0.37 C 3150
  image.set([0x41, 0x30, 0x00, 0x32, 0x00, 0x28, 0x00, 0x1e], 8); // colour 0.50 0.40 0.30
  return image;
}

const tableRows = () => page.$$eval('#records tbody tr', (rows) => rows.map((r) => r.innerText));

// The chart as the page draws it: an element's box in viewport pixels, with the chart scrolled
// into view.
async function chartBox(selector) {
  await page.$eval('#chart', (el) => el.scrollIntoView({ block: 'start' }));
  return page.$eval('#chart-drawing ' + selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
}
const centre = (b) => ({ x: b.x + b.w / 2, y: b.y + b.h / 2 });
const inside = (p, b) => p.x >= b.x && p.x <= b.x + b.w && p.y >= b.y && p.y <= b.y + b.h;
const meet = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const latestFound = (record) =>
  pageState((r) => document.querySelector('#chart-drawing circle.latest')?.dataset.found === r, String(record));

before(async () => {
  mkdirSync(OUT, { recursive: true });
  [url, token] = await startSimulator();
  entry = `${url}?token=${token}`;
  profile = mkdtempSync(path.join(tmpdir(), 'panel-chromium-'));
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  browser = await puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    userDataDir: profile,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(root ? ['--no-sandbox'] : []),
    ],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1440, height: 800 });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(entry);
});

after(async () => {
  assert.deepEqual(pageErrors, [], 'the page ran without errors');
  if (browser) await browser.close();
  if (sim && sim.exitCode === null) {
    sim.kill('SIGTERM');
    const { code } = await simExit;
    assert.equal(code, 0, 'the simulator ends cleanly on SIGTERM');
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('the page shows the LCD as the firmware draws it', async () => {
  await untilScreen((l) => l[6] === 'REG_CTL= 000019', 'the initialised sensor');
  // What is in front of the sensor, shown as soon as the page has loaded.
  await pageState(() => document.getElementById('catalogue').value === 'white');
  assert.match(await page.$eval('#status', (e) => e.textContent), /^host build · running · \d+\.\d s since power-up$/);
  const picture = await samePicture();
  assert.equal(differingPixels(picture), 0);
});

test("a catalogue colour, measured, shows its x, y on the page's LCD", async () => {
  // The white tile first, stored as the white reference (record 0).
  await page.select('#catalogue', 'white');
  await until(async () => (await (await api('/api/state?wait=0')).json()).sample.label === 'white', 'the white tile');
  await mouseHold(5);
  await untilScreen((l) => l[6].startsWith('y ='), 'the white measured');
  await keyHold('0');
  await untilScreen((l) => l[9] === 'Num Color = 0000', 'the white stored');
  await touchHold(2);
  await untilScreen((l) => l[9] === 'Num Color = 0001', 'record 1 selected');

  const { x, y } = (await (await api('/api/catalogue')).json()).find((s) => s.name === 'orange');
  await page.select('#catalogue', 'orange');
  await pageState(() => document.getElementById('sample-label').textContent === 'orange');
  await mouseHold(5);
  await untilScreen((l) => l[6] === '', 'the screen cleared for the measurement');
  await untilScreen((l) => l[6].startsWith('y ='), 'the colour measured');
  const picture = await samePicture();
  assert.equal(differingPixels(picture), 0, 'the page shows the frame buffer pixel for pixel');
  assert.match(picture.lines[5], /^x = +-?\d\.\d\d$/);
  assert.ok(Math.abs(Number(picture.lines[5].slice(3)) - x) <= 0.01, `${picture.lines[5]} for x ${x}`);
  assert.ok(Math.abs(Number(picture.lines[6].slice(3)) - y) <= 0.01, `${picture.lines[6]} for y ${y}`);

  await keyHold('0');
  await untilScreen((l) => l[8].startsWith('c ='), 'the colour stored');
  await pageState(() => document.querySelector('#records tbody tr:nth-child(2)').classList.contains('colour'));
  const rows = await tableRows();
  assert.match(rows[0], /^0\s+white\s+0\.35\s+0\.37\s+C \d+$/);
  assert.match(rows[1], /^1\s+colour\s+0\.5\d\s+0\.4\d\s+\d\.\d\d$/);
});

test('identifying the colour lights LED 1 on the page, and the beeps last 30 ms', async () => {
  await keyHold('1');
  await untilScreen((l) => l[2] === 'Find OK' && l[3] === 'Num = 0001', 'the colour identified');
  await pageState(() => document.querySelectorAll('.led')[1].dataset.on === 'true');
  await pageState(() => document.querySelectorAll('.led')[1].dataset.on === 'false');
  const beeps = await page.evaluate(() => window.panel.beeps);
  assert.ok(beeps.length >= 5, JSON.stringify(beeps));
  for (const b of beeps) assert.ok(Math.abs(b.hz - 833.3) < 1, `tone ${b.hz} Hz`);
  const lengths = beeps.filter((b) => b.off !== null).map((b) => b.off - b.on);
  assert.ok(
    lengths.some((ms) => Math.abs(ms - 30) <= 1),
    `buzzer lamp lengths ${lengths}`,
  );
});

test("the chart shows the identified colour inside its record's box; hovering the box marks its row", async () => {
  await latestFound(1);
  const point = centre(await chartBox('circle.latest'));
  const box = await chartBox('rect.window[data-record="1"]');
  assert.ok(inside(point, box), `point ${JSON.stringify(point)} in box ${JSON.stringify(box)}`);
  assert.ok(!inside(point, await chartBox('rect.window[data-record="0"]')), "not in the white's box");
  assert.match(
    await page.$eval('#chart-outcome', (e) => e.textContent),
    /identify .*: found record 1 \(first match\); nearest record \d, dE00 \d+\.\d/,
  );

  await page.hover('#chart-drawing text.label[data-record="1"]');
  await pageState(() => document.querySelector('#records tbody tr:nth-child(2)').classList.contains('hover'));
  assert.match(await page.$eval('#chart-hover', (e) => e.textContent), /^Record 1\s+colour/);
  await page.mouse.move(0, 0);
  await page.evaluate(() => window.scrollTo(0, 0));
});

test('an upload of a wrong-sized file is refused and the records stay', async () => {
  const before = await records();
  const rows = await tableRows();
  const wrong = path.join(OUT, 'wrong-size.bin');
  writeFileSync(wrong, Buffer.alloc(1000, 0x30));
  await (await page.$('#upload')).uploadFile(wrong);
  await pageState(() => document.getElementById('upload-message').textContent.includes('refused'));
  const message = await page.$eval('#upload-message', (e) => e.textContent);
  assert.match(message, /exactly 8192 bytes/);
  assert.deepEqual(await records(), before);
  assert.deepEqual(await tableRows(), rows);

  await page.screenshot({ path: path.join(OUT, 'panel.png') });
});

test('two similar catalogue colours show boxes that meet; a colour far from them shows where it fell', async () => {
  for (const [name, n] of [
    ['blue-flower', 2],
    ['blue-sky', 3],
  ]) {
    await keyHold('2');
    await untilScreen((l) => l[9] === `Num Color = 000${n}`, `record ${n} selected`);
    await page.select('#catalogue', name);
    await pageState((label) => document.getElementById('sample-label').textContent === label, name);
    await keyHold('5');
    await untilScreen((l) => l[6] === '', 'the screen cleared for the measurement');
    await untilScreen((l) => l[6].startsWith('y ='), `${name} measured`);
    await keyHold('0');
    await untilScreen((l) => l[8].startsWith('c =') && l[9] === `Num Color = 000${n}`, `${name} stored`);
  }
  await pageState(() => document.querySelectorAll('#chart-drawing rect.window').length === 4);
  const [flower, sky] = [
    await chartBox('rect.window[data-record="2"]'),
    await chartBox('rect.window[data-record="3"]'),
  ];
  assert.ok(meet(flower, sky), 'the two boxes overlap on the chart');
  // Their clear counts lie apart, so the instrument never finds both: no warning outline.
  const chart = async () => (await api('/api/chart')).json();
  assert.deepEqual(
    (await chart()).check.boxes_meet.map((b) => b.records),
    [[2, 3]],
  );
  assert.equal(await page.$eval('#chart-drawing rect.window[data-record="2"]', (e) => e.dataset.overlap), 'false');

  // Red matches no record: the chart shows where it fell, and the nearest window.
  const red = (await (await api('/api/catalogue')).json()).find((s) => s.name === 'red');
  await page.select('#catalogue', 'red');
  await pageState(() => document.getElementById('sample-label').textContent === 'red');
  await keyHold('1');
  await untilScreen((l) => l[0] === 'Find I2C Memory' && l[3] === 'Find NO OK', 'nothing found');
  await latestFound('none');
  const { latest } = await chart();
  assert.ok(Math.abs(latest.x - red.x) <= 0.01 && Math.abs(latest.y - red.y) <= 0.01, JSON.stringify(latest));
  assert.equal(latest.nearest, 1, 'orange is the nearest window');
  assert.match(
    await page.$eval('#chart-outcome', (e) => e.textContent),
    /Find NO OK; nearest window 1 at dx \+0\.0\d, dy -0\.\d\d/,
  );
  const point = centre(await chartBox('circle.latest'));
  for (const n of [0, 1, 2, 3]) assert.ok(!inside(point, await chartBox(`rect.window[data-record="${n}"]`)), n);
  await (await page.$('#chart')).screenshot({ path: path.join(OUT, 'chart.png') });
  await page.evaluate(() => window.scrollTo(0, 0));

  // The log the panel offers holds the same outcome.
  const log = (await (await api('/api/measurements.csv')).text()).trim().split('\n');
  assert.equal(
    log[0],
    'time_s,G,R,B,C,X,Y,Z,x_raw,y_raw,x,y,c,white_C,L,a,b,action,record,verdict,nearest,' +
      'dE00_nearest,sample,CCT_K,Duv',
  );
  assert.match(log[log.length - 1], /,identify,,Find NO OK,\d+,[\d.]+,red,/);
});

test('an uploaded image whose windows overlap shows the overlap outlined', async () => {
  const image = Buffer.alloc(8192, 0xff);
  image.fill(0x30, 0, 448);
  Buffer.from('4145001F00210C4E' + '4130002D00290028' + '4130002E002A0029', 'hex').copy(image, 0);
  const file = path.join(OUT, 'overlapping.bin');
  writeFileSync(file, image);
  await (await page.$('#upload')).uploadFile(file);
  await pageState(() => !document.getElementById('upload-confirm').hidden);
  await page.click('#upload-load');
  await until(async () => (await records())[2].kind === 'colour', 'the image loaded');
  await pageState(() => document.querySelectorAll('#chart-drawing rect.window[data-overlap="true"]').length === 2);
  const shared = await page.$eval('#chart-drawing rect.overlap', (e) => e.dataset.records);
  assert.equal(shared, '1 2');
});

test('holding button 4 for 2.3 s erases the memory', async () => {
  await page.keyboard.down('4');
  await untilScreen((l) => l[0] === 'Clear I2C Memory', 'the erase started by the long hold');
  await page.keyboard.up('4');
  await untilScreen((l) => l[3] === 'Clear OK', 'the memory erased');
  await pageState(() =>
    [...document.querySelectorAll('#records tbody tr')].every((r) => r.classList.contains('empty')),
  );
  assert.ok((await records()).every((r) => r.kind === 'empty'));

  const latencies = await page.evaluate(() => window.panel.latencies);
  const sorted = [...latencies].sort((a, b) => a - b);
  console.log(
    `LCD latency over ${sorted.length} pictures: median ${sorted[sorted.length >> 1]} ms, ` +
      `90th percentile ${sorted[Math.floor(sorted.length * 0.9)]} ms, ` +
      `worst ${sorted[sorted.length - 1]} ms`,
  );
});

test('the sRGB picker and raw counts put samples in front of the sensor', async () => {
  const sample = async () => (await (await api('/api/state?wait=0')).json()).sample;
  await page.$eval('#srgb', (el) => {
    el.value = '#3366cc';
    el.dispatchEvent(new Event('change'));
  });
  await until(async () => (await sample()).label === 'sRGB #3366CC', 'the sRGB sample');
  await pageState(() => document.getElementById('sample-label').textContent === 'sRGB #3366CC');
  for (const [name, value] of [
    ['g', '900'],
    ['r', '1400'],
    ['b', '500'],
    ['c', '1500'],
  ]) {
    await page.$eval(`#counts-form [name="${name}"]`, (el) => {
      el.value = '';
    });
    await page.type(`#counts-form [name="${name}"]`, value);
  }
  await page.click('#counts-form button');
  await until(async () => (await sample()).counts.join() === '900,1400,500,1500', 'the raw counts');
  await pageState(() => document.getElementById('sample-counts').textContent === 'G 900  R 1400  B 500  C 1500');
  const swatch = await page.$eval('#swatch', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(
    swatch,
    'rgb(' +
      (await sample()).swatch
        .slice(1)
        .match(/../g)
        .map((h) => parseInt(h, 16))
        .join(', ') +
      ')',
  );

  // A catalogue colour the sensor cannot produce is refused with the reason.
  await page.select('#catalogue', 'green');
  await pageState(() => document.getElementById('sample-error').textContent.includes('cannot'));
  assert.equal((await sample()).label, 'counts');
  // The list goes back to what is in front: raw counts, not from the catalogue.
  await pageState(() => document.getElementById('catalogue').value === '');
  assert.match(await page.$eval('#catalogue', (e) => e.options[0].text), /counts \(not from the catalogue\)/);
});

test('the plugs and the power switch act on the instrument', async () => {
  const state = async () => (await api('/api/state?wait=0')).json();
  await page.click('#sensor-plugged');
  await until(async () => !(await state()).sensor_plugged, 'the sensor unplugged');
  await page.click('#sensor-plugged');
  await until(async () => (await state()).sensor_plugged, 'the sensor plugged in');
  await page.click('#power-cycle');
  await untilScreen((l) => l[0] === 'Quorvanel  VER 3.0', 'the splash after the power cycle');
});

test('a plain click and a quick key tap are each served once', async () => {
  await untilScreen((l) => l[6] === 'REG_CTL= 000019', 'the instrument started again');
  await nextRecordOnce(() => page.click('.key[data-button="2"]'));
  await nextRecordOnce(() => page.keyboard.press('2'));
  // A press the instrument does not act on is said: button 4 only erases when held.
  await page.click('.key[data-button="4"]');
  await pageState(() =>
    /Button 4 erases only when held 2.3 s; this press was 1\d\d ms/.test(
      document.getElementById('button-message').textContent,
    ),
  );
});

test('with 8 tabs open, a press in the last one is served and every tab follows', async () => {
  const tabs = [];
  for (let i = 0; i < 7; ++i) {
    const tab = await browser.newPage();
    tab.on('pageerror', (e) => pageErrors.push(String(e)));
    await tab.goto(entry);
    tabs.push(tab);
  }
  const last = tabs[tabs.length - 1];
  await last.bringToFront();
  await last.waitForFunction(() => window.panel.shownGeneration >= 0, { timeout: LIMIT_MS });
  const generation = (await screen()).generation;
  await nextRecordOnce(() => last.click('.key[data-button="2"]'));
  for (const tab of [page, ...tabs])
    await tab.waitForFunction((g) => window.panel.shownGeneration > g, { timeout: LIMIT_MS, polling: 20 }, generation);
  for (const tab of tabs) await tab.close();
  await page.bringToFront();
});

test('two users: one holds button 4 to erase, the other taps it, and the erase goes on', async () => {
  // Two records, so that the erase has something to empty.
  await api('api/eeprom', {
    method: 'PUT',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: twoRecords(),
  });
  await pageState(() => document.querySelector('#records tbody tr').classList.contains('white'));

  const other = await browser.createBrowserContext();
  const b = await other.newPage();
  b.on('pageerror', (e) => pageErrors.push(String(e)));
  await b.goto(entry);
  await b.waitForFunction(() => window.panel.shownGeneration >= 0, { timeout: LIMIT_MS });
  const [x, y] = await buttonCentre(4);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await until(async () => (await serverState()).buttons[4].down, 'button 4 down');
  await b.click('.key[data-button="4"]');
  await until(async () => (await serverState()).buttons[4].holders === 1, 'the tap let go');
  await pageState(
    () =>
      Number(getComputedStyle(document.querySelector('.key[data-button="4"]')).getPropertyValue('--progress')) > 0.5,
  );
  await untilScreen((l) => l[0] === 'Clear I2C Memory', 'the erase started by the long hold');
  await page.mouse.up();
  await untilScreen((l) => l[3] === 'Clear OK', 'the memory erased');
  await until(async () => (await records()).every((r) => r.kind === 'empty'), 'every record empty');
  await pageState(() => document.getElementById('undo').textContent === 'Undo the erase');
  await other.close();
});

test('an upload shows what it would change, asks, and can be undone', async () => {
  await until(async () => (await records()).every((r) => r.kind === 'empty'), 'an empty memory');
  const file = path.join(OUT, 'two-records.bin');
  writeFileSync(file, twoRecords());
  await (await page.$('#upload')).uploadFile(file);
  await pageState(() => !document.getElementById('upload-confirm').hidden);
  assert.match(await page.$eval('#upload-summary', (e) => e.textContent), /2 added \(0, 1\)/);
  assert.ok(
    (await records()).every((r) => r.kind === 'empty'),
    'nothing changed before the confirmation',
  );
  await page.click('#upload-load');
  await until(async () => (await records())[1].kind === 'colour', 'the image loaded');
  await pageState(() => document.getElementById('undo').textContent === 'Undo the upload');
  await page.click('#undo');
  await until(async () => (await records()).every((r) => r.kind === 'empty'), 'the old records back');
  await pageState(() => document.getElementById('undo').hidden);
});

test('a load confirmed on a stale preview is refused with a new preview', async () => {
  const file = path.join(OUT, 'two-records.bin');
  writeFileSync(file, twoRecords());
  await (await page.$('#upload')).uploadFile(file);
  await pageState(() => !document.getElementById('upload-confirm').hidden);
  const first = await page.$eval('#upload-summary', (e) => e.textContent);
  // Meanwhile another user loads an image with record 1 empty.
  const other = twoRecords();
  other.fill(0xff, 8, 16);
  await api('api/eeprom', { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body: other });
  await page.click('#upload-load');
  await pageState(() =>
    /the records changed since the preview/.test(document.getElementById('upload-message').textContent),
  );
  await pageState(() => !document.getElementById('upload-confirm').hidden);
  const second = await page.$eval('#upload-summary', (e) => e.textContent);
  assert.notEqual(second, first);
  assert.equal((await records())[1].kind, 'empty', 'nothing loaded on the stale preview');
  await page.click('#upload-load');
  await until(async () => (await records())[1].kind === 'colour', 'the image loaded on the new preview');
});

const statusOf = () => page.$eval('#status', (e) => ({ state: e.dataset.state, text: e.textContent }));

test('five clicks within 500 ms move five records and a double click two, with the presses waiting shown', async () => {
  // From the start screen, whose record line the next-record press shows.
  await api('/api/power-cycle', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  await untilScreen((l) => l[6] === 'REG_CTL= 000019', 'the instrument started again');
  await nextRecordOnce(() => page.keyboard.press('2'));
  const selected = selectedRecord;
  const served = async () => {
    const s = await serverState();
    return !s.buttons[2].down && s.buttons[2].waiting === 0;
  };
  const before = await selected();
  const beeps = (await serverState()).beeps;
  const [x, y] = await buttonCentre(2);
  for (let i = 0; i < 5; ++i) {
    await page.mouse.click(x, y);
    await new Promise((r) => setTimeout(r, 80));
  }
  await pageState(() => /button 2: \d/.test(document.getElementById('waiting').textContent));
  await until(async () => (await selected()) === (before + 5) % 50 && (await served()), 'five records on');
  assert.equal((await serverState()).beeps, beeps + 5);
  await page.mouse.click(x, y, { count: 2 });
  await until(async () => (await selected()) === (before + 7) % 50 && (await served()), 'two records on');
  assert.equal((await serverState()).beeps, beeps + 7);
  await pageState(() => document.getElementById('waiting').textContent === '');
});

test('Enter and Space press the focused button; the digits press buttons while a checkbox has the focus', async () => {
  await page.focus('.key[data-button="2"]');
  await nextRecordOnce(() => page.keyboard.press('Enter'));
  await nextRecordOnce(() => page.keyboard.press('Space'));
  await page.focus('#mute');
  const muted = await page.$eval('#mute', (e) => e.checked);
  await nextRecordOnce(() => page.keyboard.press('2'));
  assert.equal(await page.$eval('#mute', (e) => e.checked), muted);
  await page.$eval('#mute', (e) => e.blur());
});

test('a simulator that stops answering shows "no connection" within 2 s, and presses are refused while it lasts', async () => {
  await pageState(() => document.getElementById('status').dataset.state === 'running');
  sim.kill('SIGSTOP');
  try {
    await page.waitForFunction(() => document.getElementById('status').dataset.state === 'lost', {
      timeout: 3000,
      polling: 20,
    });
    assert.match((await statusOf()).text, /no connection/);
    await page.click('.key[data-button="3"]');
    await pageState(() =>
      /Button 3 was not pressed: no connection/.test(document.getElementById('button-message').textContent),
    );
  } finally {
    sim.kill('SIGCONT');
  }
  await pageState(() => document.getElementById('status').dataset.state === 'running');
});

test('a wrong token opens nothing; two panels in one browser keep their own cookies', async () => {
  const context = await browser.createBrowserContext();
  const tab = await context.newPage();
  tab.on('pageerror', (e) => pageErrors.push(String(e)));
  const wrong = await tab.goto(`${url}?token=${'0'.repeat(32)}`);
  assert.equal(wrong.status(), 403);
  assert.deepEqual(await tab.cookies(), [], 'no cookie for a wrong token');

  const second = launchSimulator();
  try {
    const [url2, token2] = await second.address;
    assert.equal((await tab.goto(entry)).status(), 200);
    await tab.waitForFunction(() => window.panel.shownGeneration >= 0, { timeout: LIMIT_MS });
    const tab2 = await context.newPage();
    tab2.on('pageerror', (e) => pageErrors.push(String(e)));
    await tab2.goto(`${url2}?token=${token2}`);
    await tab2.waitForFunction(() => window.panel.shownGeneration >= 0, { timeout: LIMIT_MS });
    const names = (await tab.cookies(url, url2)).map((c) => c.name).sort();
    assert.deepEqual(names, [`panel-token-${new URL(url).port}`, `panel-token-${new URL(url2).port}`].sort());
    // The first panel still takes its user after the second's login.
    assert.equal((await tab.reload()).status(), 200);
    await tab.waitForFunction(() => window.panel.shownGeneration >= 0, { timeout: LIMIT_MS });
  } finally {
    second.proc.kill('SIGTERM');
    await second.exited;
    await context.close();
  }
});

test("axe finds no accessibility violations, at a desktop width and a phone's", async () => {
  const axePath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules/axe-core/axe.min.js');
  const check = async () => {
    // Evaluated through the DevTools protocol: the page's own policy admits no foreign script.
    if (!(await page.evaluate(() => typeof window.axe !== 'undefined')))
      await page.evaluate(readFileSync(axePath, 'utf8'));
    const result = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map(
        (v) =>
          `${v.id} (${v.impact}): ${v.help}: ` +
          v.nodes
            .slice(0, 3)
            .map((n) => n.target.join(' '))
            .join(', '),
      );
    });
    return result;
  };
  assert.deepEqual(await check(), []);
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  try {
    assert.deepEqual(await check(), []);
  } finally {
    await page.setViewport({ width: 1440, height: 800 });
  }
});

test('a simulator restarted on the same port: the page says so and shows the new instrument', async () => {
  const port = new URL(url).port;
  const generation = await page.evaluate(() => window.panel.shownGeneration);
  sim.kill('SIGTERM');
  assert.equal((await simExit).code, 0);
  const again = launchSimulator(port);
  sim = again.proc;
  simExit = again.exited;
  const [url2, token2] = await again.address;
  assert.equal(url2, url);
  assert.equal(token2, token, 'the same token on the same port');
  await pageState(() => /simulator restarted/.test(document.getElementById('status').textContent));
  await untilScreen((l) => l[6] === 'REG_CTL= 000019', 'the new instrument started');
  const shown = await samePicture();
  assert.equal(differingPixels(shown), 0);
  assert.notEqual(await page.evaluate(() => window.panel.shownGeneration), generation);
});

test('the page fits a phone 390 px wide', async () => {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await pageState(() => document.documentElement.scrollWidth <= 390);
  const lcd = await (await page.$('#lcd')).boundingBox();
  assert.ok(lcd.x >= 0 && lcd.x + lcd.width <= 390, JSON.stringify(lcd));
  await page.setViewport({ width: 1440, height: 800 });
});

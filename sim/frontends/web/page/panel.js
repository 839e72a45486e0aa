// The instrument's panel: the LCD's frame buffer, the buttons, LEDs and buzzer, the sample in
// front of the sensor and the reference memory, over the simulator's /api/.
'use strict';

const W = 320,
  H = 240;
// LED and buzzer changes are played this long after the instrument made them, so that each
// lasts on the page exactly as long as on the board however the updates arrive.
const PLAY_DELAY_MS = 60;
const BUTTON_KEYS = ['0', '1', '2', '3', '4', '5'];
const ERASE_HOLD_MS = 2300; // button 4 held this long erases the memory
const POLL_MS = 40,
  HIDDEN_POLL_MS = 1000; // state requests while the tab is shown, and hidden
const LOST_MS = 2500; // no answer for this long: the page says it has no connection
const loadedAt = Date.now();
// This tab's name for itself: the server counts each tab's holds of a button apart.
const client = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, '0')).join('');

const $ = (id) => document.getElementById(id);
const lcd = $('lcd');
const lcd2d = lcd.getContext('2d');
const picture = lcd2d.createImageData(W, H);

// What the tests and the curious can read: LCD latencies, and the buzzer lamp's schedule.
const panel = (window.panel = { latencies: [], beeps: [], shownGeneration: -1 });

// ---- requests ----------------------------------------------------------------------------------
async function send(method, path, body, type = 'application/json', keepalive = false) {
  const r = await fetch(path, {
    method,
    headers: { 'Content-Type': type },
    keepalive,
    body: type === 'application/json' ? JSON.stringify(body ?? {}) : body,
  });
  let reply = {};
  try {
    reply = await r.json();
  } catch {
    /* a reply without a body */
  }
  return { ok: r.ok, status: r.status, reply };
}
const post = (path, body) => send('POST', path, body);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// ---- the LCD ------------------------------------------------------------------------------------
let frameBusy = false,
  frameWanted = -1;

async function loadFrame() {
  if (frameBusy) return;
  frameBusy = true;
  try {
    while (frameWanted !== panel.shownGeneration) {
      const r = await fetch('/api/frame', { cache: 'no-store' });
      const px = new Uint8Array(await r.arrayBuffer());
      const generation = Number(r.headers.get('X-Frame-Generation'));
      const seenAt = Number(r.headers.get('X-Frame-Wall-Ms'));
      const d = picture.data;
      for (let i = 0, j = 0; i < W * H; ++i, j += 4) {
        const p = px[2 * i] | (px[2 * i + 1] << 8); // RGB565, little-endian
        const r5 = (p >> 11) & 31,
          g6 = (p >> 5) & 63,
          b5 = p & 31;
        d[j] = (r5 << 3) | (r5 >> 2);
        d[j + 1] = (g6 << 2) | (g6 >> 4);
        d[j + 2] = (b5 << 3) | (b5 >> 2);
        d[j + 3] = 255;
      }
      lcd2d.putImageData(picture, 0, 0);
      const fresh = generation !== panel.shownGeneration;
      panel.shownGeneration = generation;
      lcd.dataset.generation = String(generation);
      if (frameWanted < generation) frameWanted = generation;
      // From the simulation's first sight of this picture to the page's next paint; only pictures
      // drawn while the page was open.
      if (fresh && seenAt >= loadedAt) requestAnimationFrame(() => noteLatency(Date.now() - seenAt));
    }
  } catch {
    // the next state update asks again
  } finally {
    frameBusy = false;
  }
}

function noteLatency(ms) {
  const l = panel.latencies;
  l.push(ms);
  if (l.length > 200) l.shift();
  const sorted = [...l].sort((a, b) => a - b);
  $('latency').textContent =
    `LCD latency: ${ms} ms (median ${sorted[sorted.length >> 1]} ms, ` +
    `worst ${sorted[sorted.length - 1]} ms of the last ${l.length} pictures)`;
}

// ---- LEDs and buzzer, played from the board's pin log -------------------------------------------
const ledLamps = [];
for (let n = 0; n < 8; ++n) {
  const el = document.createElement('span');
  el.className = 'led';
  el.dataset.on = 'false';
  el.innerHTML = `<i></i>${n}`;
  $('leds').append(el);
  ledLamps.push(el);
}

// Page time (ms) minus virtual time (ms): the smallest of the last few seconds, the answers
// that came quickest, so that it follows a host that runs the instrument slower than real time.
let offset = null;
const offsets = []; // [page time, page time - virtual time]
function noteClock(receivedAt, virtualMs) {
  offsets.push([receivedAt, receivedAt - virtualMs]);
  while (offsets[0][0] < receivedAt - 3000) offsets.shift();
  offset = Math.min(...offsets.map((o) => o[1]));
}
let audio = null,
  master = null;
const sounding = new Map(); // beep number -> { osc, at }

function pageTime(virtualMs) {
  return virtualMs + offset + PLAY_DELAY_MS;
}
function later(at, fn) {
  setTimeout(fn, Math.max(0, at - performance.now()));
}
function audioTime(at) {
  return audio.currentTime + Math.max(0, at - performance.now()) / 1000;
}

// Audio may start only from a gesture of the user.
function wakeAudio() {
  if (!audio) {
    try {
      audio = new AudioContext();
      master = audio.createGain();
      master.gain.value = $('mute').checked ? 0 : 0.08;
      master.connect(audio.destination);
    } catch {
      audio = null;
    }
  }
  if (audio && audio.state === 'suspended') audio.resume();
}
$('mute').addEventListener('change', () => {
  if (master) master.gain.value = $('mute').checked ? 0 : 0.08;
});

function setBuzzer(on) {
  $('buzzer-lamp').dataset.on = String(on);
}

function playEvent(e) {
  const at = pageTime(e.t_ms);
  if (e.kind === 'led') {
    later(at, () => {
      ledLamps[e.led].dataset.on = String(e.on);
    });
  } else if (e.kind === 'beep') {
    // The end is placed with the same clock as the start, so that the beep keeps its length.
    const beep = { at, start: e.t_ms, hz: e.hz || 833.3, osc: null };
    sounding.set(e.beep, beep);
    panel.beeps.push({ beep: e.beep, hz: beep.hz, on: at, off: null });
    later(at, () => setBuzzer(true));
    if (audio) {
      beep.osc = audio.createOscillator();
      beep.osc.type = 'square';
      beep.osc.frequency.value = beep.hz;
      beep.osc.connect(master);
      beep.osc.start(audioTime(at));
    }
  } else if (e.kind === 'beep_end') {
    const beep = sounding.get(e.beep);
    sounding.delete(e.beep);
    const off = Math.max(beep ? beep.at + (e.t_ms - beep.start) : at, performance.now());
    const entry = panel.beeps.find((b) => b.beep === e.beep);
    if (entry) entry.off = off;
    later(off, () => {
      if (sounding.size === 0) setBuzzer(false);
    });
    if (beep && beep.osc) beep.osc.stop(audioTime(off));
  }
  if (panel.beeps.length > 100) panel.beeps.shift();
}

// ---- buttons ------------------------------------------------------------------------------------
const keys = [...document.querySelectorAll('.key')];
const held = new Set(); // reasons a button is held: 'pointer:N', 'key:N'
let buttonQueue = Promise.resolve(); // presses and releases reach the instrument in order

function sayButton(text) {
  $('button-message').textContent = text;
}
// This page's presses until the instrument takes them (each press it serves beeps): a press
// it has not taken TAKEN_MS after the button went up is said under the buttons.
const TAKEN_MS = 3000;
let latest = null; // the latest state
const watched = []; // { n, beeps, upAt }
function watchPress(n) {
  if (latest) watched.push({ n, beeps: latest.beeps, upAt: null });
}
function checkPresses(s) {
  for (const w of [...watched]) {
    const b = s.buttons[w.n];
    let verdict = null;
    if (s.beeps > w.beeps) verdict = '';
    else if (b.down) continue;
    if (verdict === null && w.upAt === null) w.upAt = s.now_ms;
    if (verdict === null && w.n === 4 && w.upAt - b.since_ms < ERASE_HOLD_MS)
      verdict =
        `Button 4 erases only when held ${ERASE_HOLD_MS / 1000} s; this press was ` +
        `${Math.round(w.upAt - b.since_ms)} ms`;
    else if (verdict === null && s.now_ms - w.upAt > TAKEN_MS)
      verdict =
        `Button ${w.n}: the instrument did not take this press` +
        (s.halted ? ` (it is halted on "${s.halted}")` : ' (it was busy)');
    if (verdict === null) continue;
    watched.splice(watched.indexOf(w), 1);
    if (verdict) sayButton(verdict);
  }
}
function hold(n, reason, on) {
  const before = [...held].some((r) => r.endsWith(':' + n));
  if (on) held.add(reason + ':' + n);
  else held.delete(reason + ':' + n);
  const after = [...held].some((r) => r.endsWith(':' + n));
  if (before === after) return;
  keys[n].classList.toggle('held', after);
  // A press of any length is served: the server holds it until the firmware has seen it.
  buttonQueue = buttonQueue
    .then(async () => {
      const r = await post('/api/button', { button: n, pressed: after, client });
      if (!r.ok) throw new Error(r.reply.error || String(r.status));
      if (after) {
        sayButton('');
        watchPress(n);
      }
    })
    .catch((e) => sayButton(`Button ${n} was not ${after ? 'pressed' : 'let go'}: ${e.message || 'no connection'}`));
}
function releaseAll() {
  for (const r of [...held]) hold(Number(r.split(':')[1]), r.split(':')[0], false);
}

keys.forEach((el, n) => {
  el.addEventListener('pointerdown', (ev) => {
    wakeAudio();
    el.setPointerCapture(ev.pointerId);
    hold(n, 'pointer', true);
    ev.preventDefault();
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture'])
    el.addEventListener(type, () => hold(n, 'pointer', false));
  el.addEventListener('contextmenu', (ev) => ev.preventDefault());
});

function typing(ev) {
  return ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement;
}
window.addEventListener('keydown', (ev) => {
  const n = BUTTON_KEYS.indexOf(ev.key);
  if (n < 0 || typing(ev) || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  wakeAudio();
  if (!ev.repeat) hold(n, 'key', true);
  ev.preventDefault();
});
window.addEventListener('keyup', (ev) => {
  const n = BUTTON_KEYS.indexOf(ev.key);
  if (n >= 0) hold(n, 'key', false);
});
// A key let go while another window had the focus would never send its keyup.
window.addEventListener('blur', releaseAll);
// A tab that closes lets go of what it holds (the server also lets go of a tab that stops asking).
window.addEventListener('pagehide', () => {
  for (const r of [...held]) {
    const n = Number(r.split(':')[1]);
    held.delete(r);
    send('POST', '/api/button', { button: n, pressed: false, client }, 'application/json', true).catch(() => {});
  }
});

// The buttons as the instrument has them: down while any tab holds them; button 4's progress
// toward the erase.
function showButtons(buttons, nowMs) {
  buttons.forEach((b, n) => {
    keys[n].classList.toggle('down', b.down);
    keys[n].title = b.holders > 1 ? `held from ${b.holders} pages` : '';
  });
  const b4 = buttons[4];
  const progress = b4.down ? Math.min(1, (nowMs - b4.since_ms) / ERASE_HOLD_MS) : 0;
  keys[4].style.setProperty('--progress', String(progress));
  keys[4].classList.toggle('erasing', progress >= 1);
}

// ---- controls ------------------------------------------------------------------------------------
$('power-cycle').addEventListener('click', () => post('/api/power-cycle', {}));
for (const device of ['sensor', 'eeprom']) {
  $(device + '-plugged').addEventListener('change', (ev) =>
    post('/api/device', { device, plugged: ev.target.checked }),
  );
}

// ---- the sample -----------------------------------------------------------------------------------
async function putSample(body) {
  const r = await post('/api/sample', body);
  const msg = $('sample-error');
  msg.textContent = r.ok ? '' : r.reply.error || `refused (${r.status})`;
  msg.className = r.ok ? 'message' : 'message error';
  // The choice shows what is in front of the sensor, the refused one or not.
  sampleShown = '';
  if (r.ok) showSample(r.reply);
  else if (r.reply.sample) showSample(r.reply.sample);
  else if (lastSample) showSample(lastSample);
}
// Each choice hands the focus back, so that the keys 0-5 press buttons again.
$('catalogue').addEventListener('change', (ev) => {
  if (ev.target.value) putSample({ name: ev.target.value });
  ev.target.blur();
});
$('srgb').addEventListener('change', (ev) => {
  putSample({ srgb: ev.target.value });
  ev.target.blur();
});
$('counts-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = ev.target.elements;
  putSample({ counts: ['g', 'r', 'b', 'c'].map((k) => Number(f[k].value)) });
});

async function loadCatalogue() {
  const list = await (await fetch('/api/catalogue')).json();
  const select = $('catalogue');
  select.append(new Option('—', ''));
  for (const s of list) {
    const o = new Option(`${s.name}  (x ${s.x.toFixed(3)}, y ${s.y.toFixed(3)}, Y ${s.Y.toFixed(3)})`, s.name);
    if (s.swatch) o.style.background = s.swatch;
    select.append(o);
  }
  sampleShown = '';
  if (lastSample) showSample(lastSample);
}

let sampleShown = '',
  lastSample = null;
function showSample(s) {
  lastSample = s;
  const key = JSON.stringify(s);
  if (key === sampleShown) return;
  sampleShown = key;
  $('swatch').style.background = s.swatch;
  $('sample-label').textContent = s.label;
  const [g, r, b, c] = s.counts;
  $('sample-counts').textContent = `G ${g}  R ${r}  B ${b}  C ${c}`;
  const f = $('counts-form').elements;
  if (!$('counts-form').contains(document.activeElement)) [f.g.value, f.r.value, f.b.value, f.c.value] = s.counts;
  $('srgb').value = s.label.startsWith('sRGB #') ? s.label.slice(5).toLowerCase() : s.swatch;
  const select = $('catalogue');
  const option = [...select.options].find((o) => o.value === s.label);
  if (select.options.length) select.options[0].text = option ? '—' : `— ${s.label} (not from the catalogue) —`;
  select.value = option ? s.label : '';
}

// ---- the reference memory ---------------------------------------------------------------------------
let recordsShown = '';
function showRecords(records, selected) {
  const key = JSON.stringify(records);
  const body = $('records').tBodies[0];
  if (key !== recordsShown) {
    recordsShown = key;
    body.replaceChildren(
      ...records.map((r) => {
        const tr = document.createElement('tr');
        tr.className = r.kind;
        const num = (v, d) => (v === null ? '–' : v.toFixed(d));
        const c = r.c === null ? '–' : r.record === 0 ? `C ${r.c}` : r.c.toFixed(2);
        for (const text of [r.record, r.kind, num(r.x, 2), num(r.y, 2), c]) {
          const td = document.createElement('td');
          td.textContent = text;
          tr.append(td);
        }
        return tr;
      }),
    );
  }
  // The record the instrument has selected, as its screen shows it.
  [...body.rows].forEach((tr, n) => {
    tr.classList.toggle('selected', n === selected);
    if (n === selected) tr.setAttribute('aria-current', 'true');
    else tr.removeAttribute('aria-current');
  });
}

const uploadSay = (text, ok) => {
  const msg = $('upload-message');
  msg.textContent = text;
  msg.className = ok ? 'message ok' : 'message error';
};
let pending = null; // the chosen image, until it is confirmed or cancelled
function confirmBox(show) {
  $('upload-confirm').hidden = !show;
}

// What an upload would change, asked of the server before anything changes.
$('upload').addEventListener('change', async (ev) => {
  const file = ev.target.files[0];
  ev.target.value = '';
  if (!file) return;
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch {
    return uploadSay(`refused: ${file.name} cannot be read; the records are unchanged`, false);
  }
  const r = await send('POST', '/api/eeprom-preview', bytes, 'application/octet-stream');
  if (!r.ok) return uploadSay(r.reply.error || `refused (${r.status}); the records are unchanged`, false);
  const p = r.reply;
  const list = (what, records) => (records.length ? `${records.length} ${what} (${records.join(', ')})` : '');
  const parts = [
    list('added', p.added),
    list('replaced', p.replaced),
    list('emptied', p.emptied),
    list('foreign', p.foreign),
  ].filter(Boolean);
  pending = { name: file.name, bytes };
  $('upload-summary').textContent =
    `${file.name}: ${parts.length ? parts.join('; ') : 'no record changes'}` +
    `, ${p.unchanged} unchanged. Load it into the EEPROM?`;
  uploadSay('', true);
  confirmBox(true);
});
$('upload-cancel').addEventListener('click', () => {
  pending = null;
  confirmBox(false);
  uploadSay('upload cancelled; the records are unchanged', true);
});
async function retryBusy(request) {
  for (let attempt = 0; attempt < 10; ++attempt) {
    const r = await request();
    if (r.status !== 409 || r.reply.error === 'there is nothing to undo') return r;
    await sleep(20); // the EEPROM was in a write cycle
  }
  return { ok: false, status: 409, reply: { error: 'refused: the EEPROM stayed busy; the records are unchanged' } };
}
$('upload-load').addEventListener('click', async () => {
  if (!pending) return;
  const { name, bytes } = pending;
  pending = null;
  confirmBox(false);
  const r = await retryBusy(() => send('PUT', '/api/eeprom', bytes, 'application/octet-stream'));
  if (r.ok) return uploadSay(`${name} loaded into the EEPROM; Undo puts the old records back`, true);
  return uploadSay(r.reply.error || `refused (${r.status}); the records are unchanged`, false);
});
$('undo').addEventListener('click', async () => {
  const r = await retryBusy(() => post('/api/eeprom-undo', {}));
  uploadSay(
    r.ok ? `the records before the ${r.reply.undone} are back` : r.reply.error || `refused (${r.status})`,
    r.ok,
  );
});

// ---- state ---------------------------------------------------------------------------------------
let version = 0,
  seq = 0;

function applyState(s, receivedAt) {
  noteClock(receivedAt, s.now_ms);
  if (seq === 0 || s.events_lost) {
    s.leds.forEach((on, n) => {
      ledLamps[n].dataset.on = String(on);
    });
  } else {
    for (const e of s.events) playEvent(e);
  }
  version = s.version;
  seq = s.seq;
  if (s.frame.generation !== panel.shownGeneration) {
    frameWanted = s.frame.generation;
    loadFrame();
  }
  showSample(s.sample);
  showRecords(s.records, s.selected);
  showButtons(s.buttons, s.now_ms);
  latest = s;
  checkPresses(s);
  $('undo').hidden = !s.undo;
  $('undo').textContent = s.undo ? `Undo the ${s.undo}` : 'Undo';
  $('sensor-plugged').checked = s.sensor_plugged;
  $('eeprom-plugged').checked = s.eeprom_plugged;
  const since = `${(s.powered_ms / 1000).toFixed(1)} s since power-up`;
  $('status').textContent =
    `${s.build} · ` +
    (s.fault
      ? `stopped: ${s.fault}`
      : s.halted
        ? `halted on "${s.halted}" until a power-cycle · ${since}`
        : `running · ${since}`);
  $('status').dataset.state = s.fault || s.halted ? 'halted' : 'running';
  // What the board reports of the firmware: an unpowered peripheral, a wrong clock, ...
  $('problems').textContent = s.problems.length ? 'Board: ' + s.problems.join('; ') : '';
  document.body.dataset.version = String(version);
}

// Short requests, one at a time, rather than a request held open: a browser has six
// connections to a server, and tabs that each held one would leave none for the buttons.
let lastAnswer = performance.now();
async function poll() {
  for (;;) {
    try {
      const r = await fetch(`/api/state?since=${seq}&after=${version}&wait=0&client=${client}`, { cache: 'no-store' });
      if (!r.ok) throw new Error(String(r.status));
      const s = await r.json();
      lastAnswer = performance.now();
      if (s.unchanged) noteClock(lastAnswer, s.now_ms);
      else applyState(s, lastAnswer);
    } catch {
      // the status says so once the answers have stopped for LOST_MS
    }
    if (performance.now() - lastAnswer > LOST_MS) {
      $('status').textContent = 'no connection to the simulator';
      $('status').dataset.state = 'lost';
    }
    await sleep(document.hidden ? HIDDEN_POLL_MS : POLL_MS);
  }
}

loadCatalogue().catch(() => {});
poll();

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
const LOST_MS = 2000; // no answer for this long: the page says it has no connection
const REQUEST_MS = 2000; // a request with no answer by then is given up
const TAKEN_MS = 1000; // a press the instrument has not acted on this long after its turn is said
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
async function send(method, path, body, type = 'application/json', keepalive = false, basis = undefined) {
  const headers = { 'Content-Type': type };
  if (basis) headers['X-Preview-Basis'] = basis;
  const r = await fetch(path, {
    method,
    headers,
    keepalive,
    body: type === 'application/json' ? JSON.stringify(body ?? {}) : body,
    signal: keepalive ? undefined : AbortSignal.timeout(REQUEST_MS),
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
  el.setAttribute('role', 'img');
  el.setAttribute('aria-label', `LED ${n} off`);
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

// The lamps as they look and as assistive technology reads them.
function setLed(n, on) {
  ledLamps[n].dataset.on = String(on);
  ledLamps[n].setAttribute('aria-label', `LED ${n} ${on ? 'on' : 'off'}`);
}
function setBuzzer(on) {
  $('buzzer-lamp').dataset.on = String(on);
  $('buzzer-lamp').setAttribute('aria-label', on ? 'buzzer sounding' : 'buzzer silent');
}

function playEvent(e) {
  const at = pageTime(e.t_ms);
  if (e.kind === 'led') {
    later(at, () => setLed(e.led, e.on));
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
const held = new Set(); // reasons a button is held: 'pointer:N', 'key:N', 'enter:N'
let buttonQueue = Promise.resolve(); // presses and releases reach the instrument in order

function sayButton(text) {
  $('button-message').textContent = text;
}
// The page's connection and the instrument's clock, as the state requests find them.
let connected = true,
  stalledSince = null;
// This page's presses until the instrument acts on them (each press it serves beeps). A press
// is due once its button is up at the instrument with nothing waiting; one without its beep
// TAKEN_MS after that, or while the instrument's clock stands still, is said, naming it.
let latest = null; // the latest state
let pressCount = 0;
const watched = []; // { n, number, beeps, dueAt, upMs }
function watchPress(n) {
  if (!latest) return;
  watched.push({ n, number: ++pressCount, beeps: latest.beeps + watched.length, dueAt: null, upMs: null });
}
function pressName(w) {
  return `Button ${w.n} (press ${w.number} of this page)`;
}
function checkPresses(s) {
  const now = performance.now();
  for (const w of [...watched]) {
    const b = s.buttons[w.n];
    let verdict = null;
    if (s.beeps > w.beeps) {
      verdict = '';
    } else if (stalledSince !== null && now - stalledSince > TAKEN_MS) {
      verdict = `${pressName(w)}: the instrument did not act on it: its clock stands still`;
    } else if (!b.down && b.waiting === 0) {
      if (w.dueAt === null) [w.dueAt, w.upMs] = [now, clockMs ?? s.now_ms];
      if (w.n === 4 && w.upMs - b.since_ms < ERASE_HOLD_MS && (clockMs ?? s.now_ms) - w.upMs > 300)
        verdict =
          `Button 4 erases only when held ${ERASE_HOLD_MS / 1000} s; this press was ` +
          `${Math.round(w.upMs - b.since_ms)} ms`;
      else if (now - w.dueAt > TAKEN_MS)
        verdict =
          `${pressName(w)}: the instrument did not act on it` +
          (s.halted ? ` (it is halted on "${s.halted}")` : ' (it was busy)');
    }
    if (verdict === null) continue;
    watched.splice(watched.indexOf(w), 1);
    if (verdict) sayButton(verdict);
  }
}
function hold(n, reason, on) {
  if (on && !connected) {
    sayButton(`Button ${n} was not pressed: no connection to the simulator`);
    return;
  }
  const before = [...held].some((r) => r.endsWith(':' + n));
  if (on) held.add(reason + ':' + n);
  else held.delete(reason + ':' + n);
  const after = [...held].some((r) => r.endsWith(':' + n));
  if (before === after) return;
  keys[n].classList.toggle('held', after);
  // A press of any length is served: the server holds it until the firmware has seen it, and
  // a press made before the last one is over waits for its turn there.
  buttonQueue = buttonQueue
    .then(async () => {
      const r = await post('/api/button', { button: n, pressed: after, client });
      if (!r.ok) throw new Error(r.reply.error || String(r.status));
      if (after) {
        sayButton('');
        watchPress(n);
      }
    })
    .catch((e) =>
      sayButton(
        `Button ${n} was not ${after ? 'pressed' : 'let go'}: ` +
          (e.name === 'TimeoutError' || e.name === 'TypeError' ? 'no connection' : e.message),
      ),
    );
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
  // Enter and Space press the focused button as long as they are held.
  el.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    ev.stopPropagation();
    wakeAudio();
    if (!ev.repeat) hold(n, 'enter', true);
  });
  el.addEventListener('keyup', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    hold(n, 'enter', false);
  });
  el.addEventListener('blur', () => hold(n, 'enter', false));
});

// Digits go to a text field that has the focus; anywhere else they press buttons.
const TEXT_TYPES = new Set(['text', 'number', 'search', 'email', 'url', 'tel', 'password']);
function typing(ev) {
  const t = ev.target;
  return (
    (t instanceof HTMLInputElement && TEXT_TYPES.has(t.type)) ||
    t instanceof HTMLTextAreaElement ||
    (t instanceof HTMLElement && t.isContentEditable)
  );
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
    keys[n].setAttribute('aria-pressed', String(b.down));
    keys[n].title = b.holders > 1 ? `held from ${b.holders} pages` : '';
    keys[n].dataset.waiting = String(b.waiting);
  });
  const waiting = buttons.map((b, n) => (b.waiting ? `button ${n}: ${b.waiting}` : '')).filter(Boolean);
  const text = waiting.length ? `Presses waiting for their turn: ${waiting.join(', ')}` : '';
  if ($('waiting').textContent !== text) $('waiting').textContent = text;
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
    if (s.refused) {
      // Offered for what it is: a colour the sensor cannot produce, and why.
      o.disabled = true;
      o.text = `${s.name}: the sensor cannot produce it`;
      o.title = s.refused;
      o.dataset.refused = s.refused;
    }
    select.append(o);
  }
  const refused = list.filter((s) => s.refused);
  if (refused.length) {
    const box = $('catalogue-refused');
    box.querySelector('summary').textContent =
      `${refused.length} of the catalogue's samples the sensor cannot produce (shown, not offered)`;
    box.querySelector('ul').replaceChildren(
      ...refused.map((s) => {
        const li = document.createElement('li');
        li.textContent = s.refused;
        return li;
      }),
    );
    box.hidden = false;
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
  showPreview(file.name, bytes, r.reply);
  uploadSay('', true);
});
// What loading `bytes` would change, to be confirmed; `p.basis` names the records it was made on.
function showPreview(name, bytes, p) {
  const list = (what, records) => (records.length ? `${records.length} ${what} (${records.join(', ')})` : '');
  const parts = [
    list('added', p.added),
    list('replaced', p.replaced),
    list('emptied', p.emptied),
    list('foreign', p.foreign),
  ].filter(Boolean);
  pending = { name, bytes, basis: p.basis };
  $('upload-summary').textContent =
    `${name}: ${parts.length ? parts.join('; ') : 'no record changes'}` +
    `, ${p.unchanged} unchanged. Load it into the EEPROM?`;
  confirmBox(true);
}
$('upload-cancel').addEventListener('click', () => {
  pending = null;
  confirmBox(false);
  uploadSay('upload cancelled; the records are unchanged', true);
});
async function retryBusy(request) {
  for (let attempt = 0; attempt < 10; ++attempt) {
    const r = await request();
    if (r.status !== 409 || r.reply.error === 'there is nothing to undo' || r.reply.preview) return r;
    await sleep(20); // the EEPROM was in a write cycle
  }
  return { ok: false, status: 409, reply: { error: 'refused: the EEPROM stayed busy; the records are unchanged' } };
}
$('upload-load').addEventListener('click', async () => {
  if (!pending) return;
  const { name, bytes, basis } = pending;
  pending = null;
  confirmBox(false);
  const r = await retryBusy(() => send('PUT', '/api/eeprom', bytes, 'application/octet-stream', false, basis));
  if (r.status === 409 && r.reply.preview) {
    // The records changed since this preview (another page, the instrument): a new one to confirm.
    showPreview(name, bytes, { ...r.reply.preview, basis: r.reply.basis });
    return uploadSay(r.reply.error, false);
  }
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
  seq = 0,
  run = null;

// A new server run (the simulator restarted): everything is taken again from it.
function meetRun(s) {
  if (run === s.run) return false;
  const restarted = run !== null;
  run = s.run;
  if (!restarted) return false;
  version = 0;
  seq = 0;
  recordsShown = '';
  sampleShown = '';
  frameWanted = -1;
  offsets.length = 0;
  watched.length = 0;
  for (const r of [...held]) held.delete(r);
  keys.forEach((k) => k.classList.remove('held'));
  sayButton('');
  restartedAt = performance.now();
  return true;
}
let restartedAt = null;

function applyState(s, receivedAt) {
  noteClock(receivedAt, s.now_ms);
  if (seq === 0 || s.events_lost) {
    s.leds.forEach((on, n) => setLed(n, on));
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
  showStatus();
  // What the board reports of the firmware: an unpowered peripheral, a wrong clock, ...
  $('problems').textContent = s.problems.length ? 'Board: ' + s.problems.join('; ') : '';
  document.body.dataset.version = String(version);
}

// The status line: the build, what the instrument is doing, and the page's connection.
function showStatus() {
  let text, state;
  if (tokenRefused) {
    [text, state] = ["refused: this page's access token is not the simulator's; open the address it printed", 'lost'];
  } else if (!connected) {
    [text, state] = ['no connection to the simulator: presses are refused until it answers', 'lost'];
  } else if (latest) {
    const s = latest;
    const since = `${(s.powered_ms / 1000).toFixed(1)} s since power-up`;
    if (coreDebugger === 'halted') [text, state] = [`halted by the debugger · ${since}`, 'halted'];
    else if (coreDebugger === 'waiting') [text, state] = ['waiting for the debugger', 'halted'];
    else if (s.fault) [text, state] = [`stopped: ${s.fault}`, 'halted'];
    else if (s.halted) [text, state] = [`halted on "${s.halted}" until a power-cycle · ${since}`, 'halted'];
    else if (stalledSince !== null && performance.now() - stalledSince > TAKEN_MS)
      [text, state] = [`not running: the instrument's clock stands still at ${since}`, 'halted'];
    else [text, state] = [`running · ${since}`, 'running'];
    text = `${s.build} · ${text}`;
    if (restartedAt !== null && performance.now() - restartedAt < 10000) text = `simulator restarted · ${text}`;
  } else {
    return;
  }
  if ($('status').textContent !== text) $('status').textContent = text;
  $('status').dataset.state = state;
}

// The instrument's clock as the answers give it: standing still (a debugger's halt, a host that
// stopped the simulator's loop) is said.
let clockMs = null;
function noteRunning(nowMs) {
  if (nowMs !== clockMs) {
    clockMs = nowMs;
    stalledSince = null;
  } else if (stalledSince === null) {
    stalledSince = performance.now();
  }
}

// Short requests, one at a time, rather than a request held open: a browser has six
// connections to a server, and tabs that each held one would leave none for the buttons.
// A request unanswered after REQUEST_MS is given up, so that a server that stopped answering
// shows as no connection within LOST_MS.
let lastAnswer = performance.now(),
  tokenRefused = false,
  coreDebugger = null; // where a debugger has the emulated core: 'halted', 'waiting' or null
async function poll() {
  for (;;) {
    try {
      const r = await fetch(`/api/state?since=${seq}&after=${version}&wait=0&client=${client}`, {
        cache: 'no-store',
        signal: AbortSignal.timeout(REQUEST_MS),
      });
      lastAnswer = performance.now();
      connected = true;
      tokenRefused = r.status === 403;
      if (!r.ok) throw new Error(String(r.status));
      const s = await r.json();
      coreDebugger = s.debugger ?? null;
      if (meetRun(s)) continue; // asked again, for everything
      noteRunning(s.now_ms);
      if (s.unchanged) noteClock(lastAnswer, s.now_ms);
      else applyState(s, lastAnswer);
      if (latest) checkPresses(latest);
    } catch {
      // the status says so once the answers have stopped for LOST_MS
    }
    if (performance.now() - lastAnswer > LOST_MS) {
      if (connected) {
        // Presses still queued on the page are given up, and said so.
        for (const w of watched.splice(0)) sayButton(`${pressName(w)}: not known to be acted on: no connection`);
      }
      connected = false;
    }
    showStatus();
    await sleep(document.hidden ? HIDDEN_POLL_MS : POLL_MS);
  }
}

loadCatalogue().catch(() => {});
poll();

'use strict';
// The board's page: one WebSocket to the simulator, commands out, events in. Everything it shows
// comes from the events; board time is in nanoseconds throughout.

const $ = (id) => document.getElementById(id);
const KNOB_MAX = 4095;
const VREF = 3.3;
const PASSES_KEPT = 400;
const EDGES_KEPT = 300000;  // per pin
const PIN_COLOURS = ['--c0', '--c1', '--c2', '--c3', '--c4', '--c5', '--c6'];

const page = {
  ws: null,
  hello: null,
  state: {},
  passes: [],       // [t, sample, led0..led4]
  acks: [],         // the latest answers, newest last (for scripts and tests)
  answered: {},     // answers so far by command, all of them (acks keeps the last 50 only)
  duty: [0, 0, 0, 0, 0],
  dutyOver: null,   // [from, to]: the board time the duty was measured over (null: not from a frame)
  knob: 0,          // what the knob shows
  knobPending: null,
  dirty: { leds: true, strip: true, chart: true, state: true },
};
window.lumidrift = page;  // for scripts driving the page

// --- strip: edges per pin ----------------------------------------------------------------------
const strip = {
  level0: [], edges: [], start: 0, end: 0, gaps: [],
  frozen: false, span: 200000, viewEnd: null, cursor: null, cursorPin: 0,
};
page.strip = strip;

function resetStrip(n) {
  strip.level0 = new Array(n).fill(0);
  strip.edges = Array.from({ length: n }, () => []);
  strip.start = strip.end = 0;
  strip.gaps = [];
}

function levelAt(p, t) {
  const e = strip.edges[p];
  let lo = 0, hi = e.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (e[m] <= t) lo = m + 1; else hi = m; }
  return strip.level0[p] ^ (lo & 1);
}

function firstAfter(e, t) {  // index of the first edge > t
  let lo = 0, hi = e.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (e[m] <= t) lo = m + 1; else hi = m; }
  return lo;
}

function addFrame(f) {
  const n = f.levels.length;
  if (strip.edges.length !== n) resetStrip(n);
  if (strip.end === 0 || f.from !== strip.end) {
    // First frame, or the stream went on elsewhere: start the record again from this frame.
    if (strip.end !== 0 && f.from > strip.end) strip.gaps.push([strip.end, f.from]);
    if (strip.end === 0 || f.from < strip.end) {
      resetStrip(n);
      strip.start = f.from;
      strip.level0 = f.levels.slice();
    }
  }
  for (let p = 0; p < n; ++p) {
    const e = strip.edges[p];
    // A pin whose recorded level differs from the frame's starting level missed an edge in a gap.
    if ((levelAt(p, f.from) !== f.levels[p])) e.push(f.from);
    for (const dt of f.edges[p]) e.push(f.from + dt);
    if (e.length > EDGES_KEPT * 1.5) {  // trimmed now and then: a splice moves every edge kept
      const drop = e.length - EDGES_KEPT;
      if (drop & 1) strip.level0[p] ^= 1;
      e.splice(0, drop);
    }
  }
  if (f.cut !== null) strip.gaps.push([f.cut, f.to]);
  if (strip.gaps.length > 200) strip.gaps.splice(0, strip.gaps.length - 200);
  strip.end = f.to;
  let oldest = strip.end;
  for (const e of strip.edges) if (e.length) oldest = Math.min(oldest, e[0]);
  strip.start = Math.max(strip.start, Math.min(oldest, strip.end));
}

// --- connection --------------------------------------------------------------------------------
let nextId = 1;
function send(cmd, extra = {}) {
  if (!page.ws || page.ws.readyState !== WebSocket.OPEN) return 0;
  const id = nextId++;
  page.ws.send(JSON.stringify(Object.assign({ cmd, id }, extra)));
  return id;
}

function connect() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  page.ws = ws;
  $('status').textContent = 'connecting…';
  ws.onopen = () => {
    $('status').textContent = 'connected';
    send('flow', { window: 2 });  // the server sends the next frame once this page has taken one
  };
  ws.onclose = () => {
    $('status').textContent = 'disconnected; retrying';
    setTimeout(connect, 1000);
  };
  ws.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    if (ev.ev === 'frame') onFrame(ev);
    else if (ev.ev === 'hello') onHello(ev);
    else if (ev.ev === 'registers') { showRegisters(ev); ack(ev); }
    else if (ev.ev === 'ack') ack(ev);
    else if (ev.ev === 'error') { ack(ev); $('stopped').textContent = ev.message; }
  };
}

let knobAnswered = true;
let knobAnsweredAfter = 0;  // the board's command count once the page's last knob turn took effect
function ack(ev) {
  if (ev.id !== undefined && ev.id === page.knobSentId) { knobAnswered = true; knobAnsweredAfter = ev.commands ?? 0; }
  page.acks.push(ev);
  if (page.acks.length > 50) page.acks.shift();
  if (ev.cmd !== undefined) page.answered[ev.cmd] = (page.answered[ev.cmd] || 0) + 1;
}

function onHello(h) {
  page.hello = h;
  knobAnswered = true;
  knobAnsweredAfter = 0;
  resetStrip(h.pins.length);
  buildLeds(h);
  buildFaults(h.fault_names);
  const sel = $('block');
  sel.replaceChildren(...h.blocks.map((b) => new Option(b, b)));
  sel.value = h.blocks.includes('TIM1') ? 'TIM1' : h.blocks[0];
  page.passes = h.passes.slice(-PASSES_KEPT);
  page.duty = h.duty;
  page.dutyOver = null;
  onState(h.state);
  requestRegisters();
  markAll();
}

function onFrame(f) {
  page.ws.send('{"cmd":"seen"}');
  addFrame(f);
  page.duty = f.duty;
  page.dutyOver = [f.from, f.to];
  for (const p of f.passes) page.passes.push(p);
  if (page.passes.length > PASSES_KEPT) page.passes.splice(0, page.passes.length - PASSES_KEPT);
  for (const d of f.diag) addDiagnostic(d);
  onState(f.state);
  markAll();
}

function onState(s) {
  const was = page.state;
  page.state = s;
  // The board's knob, unless a turn of this page's is still on its way. Answers overtake frames
  // that wait for the page, and a paused board's time stands still, so a state counts once it has
  // seen as many commands as the answer did.
  if (page.knobPending === null && knobAnswered && s.commands >= knobAnsweredAfter) page.knob = s.knob;
  if (was.running !== s.running || was.t !== s.t) regsStale = true;
}

function markAll() { for (const k in page.dirty) page.dirty[k] = true; }

// --- the board -----------------------------------------------------------------------------------
function buildLeds(h) {
  const box = $('leds');
  box.replaceChildren();
  for (let i = 0; i < 5; ++i) {
    const d = document.createElement('div');
    d.className = 'led';
    d.innerHTML = `<span>LED${i}</span><div class="halo"><div class="glow"></div><div class="lamp" id="led${i}" role="img"></div></div>` +
      `<span>${h.pin_labels[i]}</span><span class="duty" id="led${i}-duty">–</span>`;
    box.append(d);
  }
}

function buildFaults(names) {
  const box = $('faults');
  box.replaceChildren();
  for (const n of names) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = 'fault-' + n;
    b.textContent = n;
    b.setAttribute('aria-pressed', 'false');
    b.title = 'inject the fault ' + n + ' (it stays until the program ends)';
    b.onclick = () => send('fault', { name: n });
    box.append(b);
  }
}

function formatTime(ns) {
  if (ns >= 1e9) return (ns / 1e9).toFixed(6) + ' s';
  if (ns >= 1e6) return (ns / 1e6).toFixed(3) + ' ms';
  if (ns >= 1e3) return (ns / 1e3).toFixed(3) + ' µs';
  return ns.toFixed(0) + ' ns';
}

function drawLeds() {
  for (let i = 0; i < 5; ++i) {
    const lamp = $('led' + i);
    if (!lamp) return;
    const d = page.duty[i] || 0;
    // Opacity only: the browser composites it without painting the glow again.
    lamp.style.opacity = (0.06 + 0.94 * Math.pow(d, 1 / 2.2)).toFixed(3);
    lamp.previousElementSibling.style.opacity = d.toFixed(3);
    lamp.dataset.duty = d.toFixed(5);
    lamp.setAttribute('aria-label', `LED${i} ${(d * 100).toFixed(1)} %`);
    $('led' + i + '-duty').textContent = (d * 100).toFixed(1) + ' %';
  }
}

function drawState() {
  const s = page.state;
  const t = $('board-time');
  t.textContent = formatTime(s.t || 0);
  t.dataset.ns = s.t;
  $('achieved').textContent = s.running ? (s.achieved ? s.achieved.toFixed(s.achieved < 1 ? 3 : 1) + '×' : '…') : 'paused';
  $('pass-count').textContent = s.passes;
  $('run').textContent = s.running ? 'Pause' : 'Run';
  $('run').setAttribute('aria-pressed', s.running ? 'false' : 'true');
  $('stopped').textContent = s.stopped ? 'stopped: ' + s.stopped : '';
  $('b1').setAttribute('aria-pressed', s.b1_held ? 'true' : 'false');
  $('b1-irqs').textContent = s.b1_irqs;
  const n = strip.edges.length;
  if (n === 7) {
    const b1 = levelAt(6, strip.end);
    $('b1-pin').textContent = b1 ? 'high' : 'low';
    $('b1-pin').dataset.level = b1;
    const ld2 = levelAt(5, strip.end);
    $('ld2').dataset.level = ld2;
    $('ld2').setAttribute('aria-label', 'LD2 ' + (ld2 ? 'on' : 'off'));
  }
  for (const b of document.querySelectorAll('#faults button'))
    b.setAttribute('aria-pressed', (s.faults || []).includes(b.textContent) ? 'true' : 'false');
  const speed = String(s.speed);
  if ([...$('speed').options].some((o) => o.value === speed) && document.activeElement !== $('speed')) $('speed').value = speed;
  drawKnob();
  const last = [...page.passes].reverse().find((p) => p[1] !== null);
  $('last-sample').textContent = last ? last[1] : '–';
  $('last-compare').textContent = last ? last.slice(2).map((v) => (v === null ? '–' : v)).join(' ') : '–';
}

function drawKnob() {
  const v = page.knob;
  $('knob').setAttribute('aria-valuenow', v);
  $('knob').setAttribute('aria-valuetext', `${v} (${(v * VREF / KNOB_MAX).toFixed(3)} V)`);
  $('knob-pointer').style.transform = `rotate(${-135 + 270 * v / KNOB_MAX}deg)`;
  $('knob-sample').textContent = v;
  $('knob-volts').textContent = (v * VREF / KNOB_MAX).toFixed(3) + ' V';
  $('knob-percent').textContent = Math.round(100 * v / KNOB_MAX) + ' %';
}

function setKnob(v) {
  v = Math.max(0, Math.min(KNOB_MAX, Math.round(v)));
  page.knob = v;
  page.knobPending = v;
  page.dirty.state = true;
  if (!knobTimer) knobTimer = setTimeout(flushKnob, 15);  // at most one knob command per 15 ms
}

let knobTimer = 0;
function flushKnob() {
  knobTimer = 0;
  if (page.knobPending === null) return;
  page.knobSentId = send('set-control', { control: 'knob', value: page.knobPending });
  knobAnswered = false;
  page.knobPending = null;
}

// A drag turns the knob by how far the pointer went, up or right for more, from where the knob was
// when the drag began: a press alone changes nothing, and where on the knob it starts does not matter.
const KNOB_DRAG_PX = 300;       // a drag this long sweeps the whole range
const KNOB_FINE_DIVISOR = 16;   // with Shift held a drag moves this many times less
let knobDrag = null;            // { x, y, value, fine }: the drag's start

function knobFromDrag(e) {
  // Shift pressed or let go mid-drag: go on from here at the new rate rather than jump.
  if (e.shiftKey !== knobDrag.fine) knobDrag = { x: e.clientX, y: e.clientY, value: page.knob, fine: e.shiftKey };
  const along = (e.clientX - knobDrag.x) - (e.clientY - knobDrag.y);
  return knobDrag.value + along / KNOB_DRAG_PX * KNOB_MAX / (knobDrag.fine ? KNOB_FINE_DIVISOR : 1);
}

function wireBoard() {
  const k = $('knob');
  k.addEventListener('pointerdown', (e) => {
    k.setPointerCapture(e.pointerId);
    k.focus();
    knobDrag = { x: e.clientX, y: e.clientY, value: page.knob, fine: e.shiftKey };
  });
  k.addEventListener('pointermove', (e) => { if (knobDrag && k.hasPointerCapture(e.pointerId)) setKnob(knobFromDrag(e)); });
  k.addEventListener('lostpointercapture', () => { knobDrag = null; });
  k.addEventListener('wheel', (e) => { e.preventDefault(); setKnob(page.knob + (e.deltaY < 0 ? 1 : -1) * (e.shiftKey ? 1 : 32)); }, { passive: false });
  k.addEventListener('keydown', (e) => {
    const step = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1, PageUp: 256, PageDown: -256 }[e.key];
    if (step !== undefined) setKnob(page.knob + step * (e.shiftKey ? 16 : 1));
    else if (e.key === 'Home') setKnob(0);
    else if (e.key === 'End') setKnob(KNOB_MAX);
    else return;
    e.preventDefault();
  });

  const b = $('b1');
  let held = false;
  const press = () => { if (!held) { held = true; b.setAttribute('aria-pressed', 'true'); send('press', { control: 'b1' }); } };
  const release = () => { if (held) { held = false; b.setAttribute('aria-pressed', 'false'); send('release', { control: 'b1' }); } };
  b.addEventListener('pointerdown', (e) => { b.setPointerCapture(e.pointerId); press(); });
  b.addEventListener('pointerup', release);
  b.addEventListener('pointercancel', release);
  b.addEventListener('lostpointercapture', release);
  b.addEventListener('keydown', (e) => { if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); if (!e.repeat) press(); } });
  b.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); release(); } });
  b.addEventListener('blur', release);
  b.addEventListener('click', (e) => e.preventDefault());

  $('run').onclick = () => send(page.state.running ? 'pause' : 'run');
  $('step-pass').onclick = () => send('step', { unit: 'pass' });
  $('step-ms').onclick = () => send('step', { unit: 'ms' });
  $('speed').onchange = (e) => send('speed', { value: e.target.value === 'max' ? 'max' : Number(e.target.value) });
  $('reset').onclick = () => send('reset');
  $('block').onchange = () => {
    const body = $('regs').tBodies[0];
    body.replaceChildren();
    delete body.dataset.block;
    requestRegisters();
  };
  $('regs-refresh').onclick = requestRegisters;
}

// --- registers and diagnostics -----------------------------------------------------------------
let regsStale = false;
function requestRegisters() { if ($('block').value) send('registers', { block: $('block').value }); regsStale = false; }

function hex(v, digits = 8) { return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(digits, '0'); }

function showRegisters(ev) {
  if (ev.block !== $('block').value) return;
  const body = $('regs').tBodies[0];
  body.dataset.block = ev.block;
  body.replaceChildren(...ev.regs.map((r) => {
    const tr = document.createElement('tr');
    tr.dataset.reg = r.name;
    tr.dataset.value = r.value;
    const off = r.offset === undefined ? '' : ` <small>+${hex(r.offset, 2)}</small>`;
    const fields = (r.fields || []).map((f) =>
      `<span class="field${f.modelled ? '' : ' unmodelled'}" title="bits ${f.lsb + f.width - 1}:${f.lsb}, ${f.access}` +
      `${f.modelled ? '' : ', not modelled'}">${f.name}=${f.width > 4 ? f.value : f.value.toString(2).padStart(f.width, '0')}</span>`).join('');
    tr.innerHTML = `<td>${r.name}${off}</td><td>${hex(r.value)}</td><td>${fields}</td>`;
    return tr;
  }));
}

function addDiagnostic(d) {
  const list = $('diag');
  const li = document.createElement('li');
  li.className = d.kind;
  li.textContent = `${formatTime(d.t)} ${d.block} ${d.kind}: ${d.message}`;
  list.append(li);
  while (list.children.length > 500) list.firstChild.remove();
  $('diag-count').textContent = Number($('diag-count').textContent) + 1;
}

// --- strip drawing ---------------------------------------------------------------------------------
function cssColour(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim(); }

function niceStep(span, px) {
  const raw = span / Math.max(px / 110, 1);
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

function viewWindow() {
  const end = strip.frozen && strip.viewEnd !== null ? strip.viewEnd : strip.end;
  return [end - strip.span, end];
}

// Layout of the strip in CSS pixels: one row per pin, the high and low lines of a trace in the middle
// of its row so that the low line of one pin and the high line of the next stay well apart.
const STRIP = { left: 44, axis: 20, row: 32, trace: 14 };
const stripHeight = (n) => n * STRIP.row + STRIP.axis;
const stripRow = (p) => { const y0 = p * STRIP.row + (STRIP.row - STRIP.trace) / 2; return [y0, y0 + STRIP.trace]; };
const NOT_SENT_LABEL = 'edges not sent';

let notSentPattern = null;
function notSentFill(g) {  // dark diagonal hatching: nothing is known about the pins there
  if (!notSentPattern) {
    const tile = document.createElement('canvas');
    tile.width = tile.height = 8;
    const t = tile.getContext('2d');
    t.fillStyle = '#0d0f12';
    t.fillRect(0, 0, 8, 8);
    t.strokeStyle = '#4a4f5a';
    t.lineWidth = 1.5;
    t.beginPath(); t.moveTo(-2, 10); t.lineTo(10, -2); t.moveTo(-2, 2); t.lineTo(2, -2); t.moveTo(6, 10); t.lineTo(10, 6); t.stroke();
    notSentPattern = g.createPattern(tile, 'repeat');
  }
  return notSentPattern;
}

function drawStrip() {
  const c = $('strip');
  const names = page.hello ? page.hello.pins : [];
  const n = names.length;
  const dpr = window.devicePixelRatio || 1;
  const H = stripHeight(n || 7);
  const w = Math.max(300, Math.round(c.clientWidth * dpr));
  const h = Math.round(H * dpr);
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const W = w / dpr, left = STRIP.left, bottom = H - STRIP.axis;
  g.clearRect(0, 0, W, H);
  if (!n) return;
  const [a, b] = viewWindow();
  const x = (t) => left + (t - a) / (b - a) * (W - left);
  g.font = '12px system-ui, sans-serif';
  for (let p = 0; p < n; ++p) {
    const [y0, y1] = stripRow(p);
    g.fillStyle = cssColour('--muted');
    g.fillText(names[p], 4, (y0 + y1) / 2 + 4);
    g.strokeStyle = cssColour(PIN_COLOURS[p]);
    g.fillStyle = g.strokeStyle;
    g.lineWidth = 1.5;
    const e = strip.edges[p];
    let i = firstAfter(e, a);
    let level = levelAt(p, a);
    let px = left;
    g.beginPath();
    g.moveTo(px, level ? y0 : y1);
    const pxPerNs = (W - left) / (b - a);
    while (i < e.length && e[i] <= b) {
      const ex = x(e[i]);
      const j = firstAfter(e, a + (Math.floor(ex) + 1 - left) / pxPerNs);
      if (j - i >= 3) {  // several edges in one pixel column: shade it
        g.lineTo(ex, level ? y0 : y1);
        g.stroke();
        g.globalAlpha = 0.5;
        g.fillRect(ex, y0, Math.max(1, x(e[j - 1]) - ex), y1 - y0);
        g.globalAlpha = 1;
        level ^= (j - i) & 1;
        i = j;
        px = x(e[j - 1]);
        g.beginPath();
        g.moveTo(px, level ? y0 : y1);
        continue;
      }
      g.lineTo(ex, level ? y0 : y1);
      level ^= 1;
      g.lineTo(ex, level ? y0 : y1);
      ++i;
    }
    g.lineTo(x(Math.min(b, strip.end)), level ? y0 : y1);
    g.stroke();
  }
  // Stretches whose edges the page did not get (a frame that stopped keeping them, frames that gave
  // way to newer ones): hatched over the traces, which would otherwise go on flat as if the pins
  // had stood still.
  const notSent = [];
  for (const [s, e] of strip.gaps) {
    if (e <= a || s >= b) continue;
    const x0 = x(Math.max(s, a)), x1 = Math.max(x0 + 1, x(Math.min(e, b)));
    notSent.push([x0, x1]);
    g.fillStyle = notSentFill(g);
    g.fillRect(x0, 0, x1 - x0, bottom);
  }
  g.font = '12px system-ui, sans-serif';
  const labels = [];
  const labelBox = [g.measureText(NOT_SENT_LABEL).width + 8, 18];
  for (const [x0, x1] of notSent) {
    if (x1 - x0 < labelBox[0]) continue;
    const box = [(x0 + x1 - labelBox[0]) / 2, bottom / 2 - 10, ...labelBox];
    labels.push(box);
    g.fillStyle = '#0d0f12';
    g.fillRect(...box);
    g.fillStyle = cssColour('--text');
    g.fillText(NOT_SENT_LABEL, box[0] + 4, box[1] + 13);
  }
  if (strip.start > a) { g.fillStyle = 'rgba(0,0,0,0.5)'; g.fillRect(left, 0, x(strip.start) - left, bottom); }
  // Board-time axis.
  const lines = [];  // x of each line drawn from top to bottom: the grid and the cursor
  const step = niceStep(b - a, W - left);
  g.fillStyle = cssColour('--muted');
  g.strokeStyle = '#444';
  g.lineWidth = 1;
  for (let t = Math.ceil(a / step) * step; t <= b; t += step) {
    const tx = x(t);
    lines.push(tx);
    g.beginPath(); g.moveTo(tx, 0); g.lineTo(tx, bottom); g.stroke();
    g.fillText(formatTime(t), tx + 2, H - 6);
  }
  if (strip.cursor !== null && strip.cursor >= a && strip.cursor <= b) {
    g.strokeStyle = cssColour('--focus');
    lines.push(x(strip.cursor));
    g.beginPath(); g.moveTo(x(strip.cursor), 0); g.lineTo(x(strip.cursor), bottom); g.stroke();
  }
  // What was drawn where, in CSS pixels, for scripts and tests.
  page.stripDrawn = { window: [a, b], rows: names.map((_, p) => stripRow(p)), notSent, labels, lines,
    tracesTo: x(Math.min(b, strip.end)) };
  $('strip-info').textContent = `${formatTime(strip.span)} shown${strip.frozen ? ', frozen' : ''}` +
    (notSent.length ? `; hatched: ${NOT_SENT_LABEL} (the board ran faster than the page reads)` : '');
}

// Duty of the period of `pin` around time t: rising edge to rising edge.
function periodAt(p, t) {
  const e = strip.edges[p];
  let i = firstAfter(e, t) - 1;
  while (i >= 0 && levelAt(p, e[i]) !== 1) --i;  // the rising edge at or before t
  if (i < 0) return null;
  let j = i + 1;
  while (j < e.length && levelAt(p, e[j]) !== 1) ++j;  // the next rising edge
  if (j >= e.length || i + 1 >= e.length) return null;
  return { rise: e[i], fall: e[i + 1], next: e[j] };
}

function readCursor() {
  if (strip.cursor === null) return;
  const p = strip.cursorPin;
  const name = page.hello.pins[p];
  const per = periodAt(p, strip.cursor);
  $('cursor-read').textContent = per
    ? `${name} at ${formatTime(strip.cursor)}: period ${formatTime(per.next - per.rise)}, high ${formatTime(per.fall - per.rise)}, duty ${(100 * (per.fall - per.rise) / (per.next - per.rise)).toFixed(2)} %`
    : `${name} at ${formatTime(strip.cursor)}: level ${levelAt(p, strip.cursor) ? 'high' : 'low'}, no whole period here`;
}

function wireStrip() {
  const c = $('strip');
  const timeAt = (clientX) => {
    const r = c.getBoundingClientRect();
    const [a, b] = viewWindow();
    return a + (clientX - r.left - STRIP.left) / (r.width - STRIP.left) * (b - a);
  };
  const freeze = (on) => {
    strip.frozen = on;
    if (on) strip.viewEnd = strip.end;
    $('freeze').setAttribute('aria-pressed', on ? 'true' : 'false');
    page.dirty.strip = true;
  };
  $('freeze').onclick = () => freeze(!strip.frozen);
  const zoom = (f, around) => {
    const [a, b] = viewWindow();
    const t = around === undefined ? (a + b) / 2 : around;
    strip.span = Math.max(1000, Math.min(1e9, strip.span * f));
    if (strip.frozen) strip.viewEnd = t + (b - t) * (strip.span / (b - a));
    page.dirty.strip = true;
  };
  $('zoom-in').onclick = () => zoom(1 / 2);
  $('zoom-out').onclick = () => zoom(2);
  c.addEventListener('wheel', (e) => { e.preventDefault(); if (!strip.frozen) freeze(true); zoom(e.deltaY < 0 ? 1 / 1.5 : 1.5, timeAt(e.clientX)); }, { passive: false });
  let drag = null;
  c.addEventListener('pointerdown', (e) => { c.setPointerCapture(e.pointerId); drag = { x: e.clientX, moved: false }; });
  c.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) {
      if (!strip.frozen) freeze(true);
      drag.moved = true;
      strip.viewEnd -= dx / (c.getBoundingClientRect().width - STRIP.left) * strip.span;
      drag.x = e.clientX;
      page.dirty.strip = true;
    }
  });
  c.addEventListener('pointerup', (e) => {
    if (drag && !drag.moved) {
      const r = c.getBoundingClientRect();
      strip.cursor = timeAt(e.clientX);
      const n = strip.edges.length;
      strip.cursorPin = Math.max(0, Math.min(n - 1, Math.floor((e.clientY - r.top) * stripHeight(n) / r.height / STRIP.row)));
      if (!strip.frozen) freeze(true);
      readCursor();
      page.dirty.strip = true;
    }
    drag = null;
  });
  c.addEventListener('keydown', (e) => {
    const [a, b] = viewWindow();
    if (strip.cursor === null) strip.cursor = (a + b) / 2;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') strip.cursor += (e.key === 'ArrowLeft' ? -1 : 1) * (b - a) / 100;
    else if (e.key === 'ArrowUp') strip.cursorPin = Math.max(0, strip.cursorPin - 1);
    else if (e.key === 'ArrowDown') strip.cursorPin = Math.min(strip.edges.length - 1, strip.cursorPin + 1);
    else if (e.key === '+' || e.key === '=') zoom(1 / 2, strip.cursor);
    else if (e.key === '-') zoom(2, strip.cursor);
    else if (e.key === 'f') freeze(!strip.frozen);
    else return;
    e.preventDefault();
    if (!strip.frozen) freeze(true);
    readCursor();
    page.dirty.strip = true;
  });
}

// --- chart of the last passes ----------------------------------------------------------------------
function drawChart() {
  const c = $('chart');
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(300, Math.round(c.clientWidth * dpr));
  const h = Math.round(180 * dpr);
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const W = w / dpr, H = 180, left = 30, top = 16;
  g.clearRect(0, 0, W, H);
  const ps = page.passes.slice(-200);
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = cssColour('--muted');
  for (const v of [0, 128, 255]) g.fillText(v, 2, top + (H - top - 4) * (1 - v / 255) + 4);
  for (let led = 0; led < 5; ++led) {
    g.strokeStyle = cssColour(PIN_COLOURS[led]);
    g.fillStyle = g.strokeStyle;
    g.fillText('led' + led, left + led * 48, 11);
    g.lineWidth = 1.5;
    g.setLineDash(led % 2 ? [4, 3] : []);
    g.beginPath();
    let started = false;
    ps.forEach((p, i) => {
      const v = p[2 + led];
      if (v === null) { started = false; return; }
      const px = left + (W - left) * (ps.length < 2 ? 0 : i / (ps.length - 1));
      const py = top + (H - top - 4) * (1 - v / 255);
      if (started) g.lineTo(px, py); else g.moveTo(px, py);
      started = true;
    });
    g.stroke();
  }
  g.setLineDash([]);
}

// --- the drawing loop: one paint per display frame, whatever arrived since -------------------------
let lastRegs = 0;
function paint(now) {
  if (page.dirty.leds) { drawLeds(); page.dirty.leds = false; }
  if (page.dirty.state) { drawState(); page.dirty.state = false; }
  if (page.dirty.strip) { drawStrip(); page.dirty.strip = false; }
  if (page.dirty.chart) { drawChart(); page.dirty.chart = false; }
  if (regsStale && now - lastRegs > 500) { requestRegisters(); lastRegs = now; }
  requestAnimationFrame(paint);
}

window.addEventListener('resize', markAll);
window.addEventListener('DOMContentLoaded', () => {
  wireBoard();
  wireStrip();
  connect();
  requestAnimationFrame(paint);
});

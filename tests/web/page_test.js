'use strict';
// The page in Debian's headless Chromium against lumidrift-sim --web running the firmware image:
// LED glows against the compare registers, the knob by drag and keys, B1 by mouse and space bar,
// the strip's traces and the stretches it never got, pause and steps, a fault, the text's contrast,
// a strip of other pins (PB4's PWM from a small image), the terminal against a small image that
// greets and echoes on USART2, and no console errors on the way.
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SIM = process.env.LUMIDRIFT_SIM;
const ELF = process.env.LUMIDRIFT_FIRMWARE_ELF;
const PB4_ELF = process.env.LUMIDRIFT_WEB_PB4_ELF;  // TIM3 CH1 on PB4 at 10 kHz, 25 % high
const SERIAL_ECHO_ELF = process.env.LUMIDRIFT_SERIAL_ECHO_ELF;  // says "hi", echoes upper-cased
const CHROMIUM = process.env.LUMIDRIFT_CHROMIUM || '/usr/bin/chromium';
const MS = 1e6;  // board time is in ns
const MIN_CONTRAST = 4.5;  // text against what lies behind it
const MIN_TRACE_GAP_PX = 12;  // between one pin's trace and the next one's
// Columns are read this far from the lines the strip draws from top to bottom (time grid, cursor):
// a line's pixels are no trace's, yet the grid's grey lies a third of the way to led4's pink.
const LINE_CLEAR_PX = 2;
const DUTY_TOLERANCE = 0.004;
const PWM_PERIOD_NS = 256 / 8e6 * 1e9;  // 256 counts of the 8 MHz timer clock
// An LED's duty is read from a frame that began this long after the pass that set its compare
// value started (the pass is 2 ms), and that lasted long enough for a part period at either end to
// stay inside the tolerance.
const DUTY_SETTLE_NS = 10 * MS;
const DUTY_MIN_SPAN_NS = PWM_PERIOD_NS / DUTY_TOLERANCE;

// In the page: text whose contrast with what lies behind it is below MIN_CONTRAST, from the
// computed styles (each background up the tree laid over the ones below it).
function lowContrast([root, min]) {
  const parse = (c) => {
    const m = c.match(/^rgba?\(([^)]+)\)$/);
    if (!m) return null;
    const v = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.backgroundImage !== 'none') return null;
      const c = parse(st.backgroundColor);
      if (c === null) return null;
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reverse().reduce((under, c) => over(c, under), [255, 255, 255, 1]);
  };
  const low = [];
  for (const el of document.querySelectorAll(`${root}, ${root} *`)) {
    if (['OPTION', 'SCRIPT', 'STYLE', 'TITLE'].includes(el.tagName)) continue;
    const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    if (!text || !el.getClientRects().length || getComputedStyle(el).visibility !== 'visible') continue;
    const where = `"${text.slice(0, 30)}" in ${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className}`;
    const bg = behind(el), fg = parse(getComputedStyle(el).color);
    if (bg === null || fg === null) { low.push(`${where}: colours not plain rgb, cannot tell`); continue; }
    const [hi, lo] = [luminance(over(fg, bg)), luminance(bg)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < min) low.push(`${where}: ${ratio.toFixed(2)}:1`);
  }
  return low;
}

// In the page: runs check() while the diagnostics list holds one entry of each alerting kind and
// the board shows why it stopped, as the page shows them.
function withAlertsShown(check) {
  const alerts = ['firmware_error', 'fault_taken', 'lockup', 'not_modelled'].map((kind) => {
    const li = document.createElement('li');
    li.className = kind;
    li.textContent = `0 ns TEST ${kind}: as the page shows it`;
    return document.getElementById('diag').appendChild(li);
  });
  const stopped = document.getElementById('stopped');
  const was = stopped.textContent;
  stopped.textContent = 'stopped: lockup';
  try {
    return check();
  } finally {
    for (const li of alerts) li.remove();
    stopped.textContent = was;
  }
}

// In the page: for the strip's columns xs (CSS px), down to row `to`, the rows (CSS px) where each
// pin's trace shows and how many pixels nothing was drawn on; the labels the strip says it wrote
// are left out, and the callers choose columns clear of its lines. A pixel is the pin's whose
// colour it is nearest to, somewhere on the way from the strip's background to that colour and at
// least a third of the way.
function stripPixels([xs, to]) {
  const c = document.getElementById('strip');
  const g = c.getContext('2d');
  const scale = c.width / c.clientWidth;
  const rgb = (v) => (v.match(/\d+/g) || []).slice(0, 3).map(Number);
  const hex = (v) => [1, 3, 5].map((i) => parseInt(v.trim().slice(i, i + 2), 16));
  const bg = rgb(getComputedStyle(c).backgroundColor);
  const root = getComputedStyle(document.documentElement);
  const colours = window.lumidrift.hello.pins.map((_, p) => hex(root.getPropertyValue('--c' + p)).map((v, i) => v - bg[i]));
  const labels = window.lumidrift.stripDrawn.labels;
  const ink = colours.map(() => []);
  let bare = 0;
  for (const x of xs) {
    const d = g.getImageData(Math.round(x * scale), 0, 1, Math.round(to * scale)).data;
    for (let y = 0; 4 * y < d.length; ++y) {
      const at = y / scale;
      if (labels.some(([lx, ly, lw, lh]) => x >= lx && x <= lx + lw && at >= ly && at <= ly + lh)) continue;
      const alpha = d[4 * y + 3] / 255;
      if (alpha === 0) { ++bare; continue; }
      const off = [0, 1, 2].map((i) => (d[4 * y + i] - bg[i]) * alpha);
      let best = null, bestMiss = 24;
      colours.forEach((dir, p) => {
        const along = dir.reduce((s, v, i) => s + v * off[i], 0) / dir.reduce((s, v) => s + v * v, 0);
        const miss = Math.hypot(...off.map((v, i) => v - along * dir[i]));
        if (along > 1 / 3 && miss < bestMiss) { best = p; bestMiss = miss; }
      });
      if (best !== null) ink[best].push(at);
    }
  }
  return { ink, bare };
}

function startSim(args = [ELF]) {
  return new Promise((resolve, reject) => {
    const sim = spawn(SIM, ['--web', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    sim.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/port (\d+)/);
      if (m) resolve({ sim, url: `http://127.0.0.1:${m[1]}/` });
    });
    sim.stderr.on('data', (d) => process.stderr.write(d));
    sim.on('exit', (code) => reject(new Error(`lumidrift-sim exited with ${code} before serving: ${out}`)));
  });
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidrift-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox does not start as root; anyone else keeps it (the driver would turn it off).
  const root = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, args, headless: true,
    chromiumSandbox: !root, viewport: { width: 1280, height: 900 } });
  return { profile, context };
}

// A strip of other pins than the default: the rows the hello names, PB4's PWM drawn on its own row,
// the LEDs still by their pins, B1 said to be off the strip.
async function otherPins() {
  const { sim, url } = await startSim(['--web-pins', 'PA5,PB4', PB4_ELF]);
  const { profile, context } = await launch();
  const errors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.bringToFront();
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => window.lumidrift.hello && window.lumidrift.strip.end > 5e6 &&
      window.lumidrift.stripDrawn && window.lumidrift.stripDrawn.rows.length === 2);
    assert.deepEqual(await page.evaluate(() => window.lumidrift.hello.pins), ['ld2', 'pb4']);
    const led0 = await page.evaluate(() => document.getElementById('led0').parentElement.nextElementSibling.textContent);
    assert.equal(led0, 'PA6', 'the LEDs keep their pins');
    assert.equal(await page.textContent('#b1-pin'), 'not on the strip');
    await page.click('#freeze');
    const drawn = await page.evaluate(`(() => {
      const d = window.lumidrift.stripDrawn;
      const xs = Array.from({ length: 60 }, (_, i) => 50 + i * 10);
      return { rows: d.rows, px: (${stripPixels})([xs, d.rows.at(-1)[1] + 4]) };
    })()`);
    const near = (ys, y) => ys.some((v) => Math.abs(v - y) <= 2);
    const [[ld2Hi, ld2Lo], [pb4Hi, pb4Lo]] = drawn.rows;
    const [ld2, pb4] = drawn.px.ink;
    assert.ok(near(pb4, pb4Hi) && near(pb4, pb4Lo), `PB4's trace goes high and low on its row: ${pb4Hi}/${pb4Lo}`);
    assert.ok(pb4.every((y) => y >= pb4Hi - 2 && y <= pb4Lo + 2), 'PB4 draws on its own row only');
    assert.ok(near(ld2, ld2Lo) && !near(ld2, ld2Hi), 'PA5 stays low on its row');
    await page.waitForTimeout(200);
    assert.deepEqual(errors, [], 'no console errors');
  } finally {
    await context.close();
    sim.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function main() {
  const { sim, url } = await startSim();
  const { profile, context } = await launch();
  const errors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.bringToFront();  // a page in the background gets its timers and frames throttled
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => window.lumidrift.hello && window.lumidrift.state.passes > 2);
    // The page's policy allows no code from strings, and a predicate polled on a timer runs as the
    // page's own task: the pixel reader is put in once, by the driver, and the predicates call it.
    await page.evaluate(`window.lumidriftTest = { stripPixels: ${stripPixels} }`);

    const state = () => page.evaluate(() => window.lumidrift.state);
    const lastAck = (cmd) => page.evaluate((c) => [...window.lumidrift.acks].reverse().find((a) => a.cmd === c) || null, cmd);
    // Counted over the whole run: the page keeps only the last 50 answers, so a count of those can
    // stand still while answers come.
    const acksOf = (cmd) => page.evaluate((c) => window.lumidrift.answered[c] || 0, cmd);
    async function nextAck(cmd, act) {
      const before = await acksOf(cmd);
      await act();
      await page.waitForFunction(([c, n]) => (window.lumidrift.answered[c] || 0) > n, [cmd, before]);
      return lastAck(cmd);
    }
    // The answer to the last knob command, once the page has sent it.
    async function settledKnob() {
      return page.waitForFunction(() => window.lumidrift.knobPending === null &&
        window.lumidrift.acks.find((a) => a.id === window.lumidrift.knobSentId) || false).then((h) => h.jsonValue());
    }
    // The first pass that began after board time t.
    const passAfter = (t) => page.waitForFunction((t0) => window.lumidrift.passes.find((p) => p[0] > t0) || false, t)
      .then((h) => h.jsonValue());
    async function compareRegisters() {
      const values = {};
      for (const block of ['TIM3', 'TIM1']) {
        await page.selectOption('#block', block);
        await nextAck('registers', () => page.click('#regs-refresh'));
        await page.waitForFunction((b) => document.querySelector(`#regs tbody[data-block="${b}"] tr[data-reg="CCR1"]`), block);
        for (const reg of ['CCR1', 'CCR2', 'CCR3'])
          values[`${block} ${reg}`] = Number(await page.getAttribute(`#regs tr[data-reg="${reg}"]`, 'data-value'));
      }
      // LED order: TIM3 CH1, TIM3 CH2, TIM1 CH2, TIM1 CH1, TIM1 CH3.
      return [values['TIM3 CCR1'], values['TIM3 CCR2'], values['TIM1 CCR2'], values['TIM1 CCR1'], values['TIM1 CCR3']];
    }

    // LED glows at the ends and the middle of the knob, against the compare values in the timers.
    for (const [sample, keys] of [[0, ['Home']], [2048, ['Home', ...Array(8).fill('PageUp')]], [4095, ['End']]]) {
      await page.focus('#knob');
      for (const k of keys) await page.keyboard.press(k);
      // The keys reach the page in order but not at once: wait for the knob to show their sum.
      await page.waitForFunction((v) => document.getElementById('knob-sample').textContent === String(v), sample);
      const ack = await settledKnob();
      assert.equal(Number(await page.textContent('#knob-sample')), sample, 'the knob stays where the keys set it');
      const pass = await passAfter(ack.t);
      assert.equal(pass[1], sample, `the first pass after the knob went to ${sample} converted ${pass[1]}`);
      // The glows as drawn (nothing newer waits for a paint) from a frame wholly after the new
      // compare values reached the pins; frames last longer on a loaded machine.
      const duty = await page.waitForFunction(([t, settle, span]) => {
        const over = window.lumidrift.dutyOver;
        if (window.lumidrift.dirty.leds || !over || over[0] < t + settle || over[1] - over[0] < span) return false;
        return [0, 1, 2, 3, 4].map((i) => Number(document.getElementById('led' + i).dataset.duty));
      }, [pass[0], DUTY_SETTLE_NS, DUTY_MIN_SPAN_NS]).then((h) => h.jsonValue());
      await page.click('#run');  // hold the board while the registers are read
      await page.waitForFunction(() => !window.lumidrift.state.running);
      const compare = await compareRegisters();
      assert.deepEqual(compare, pass.slice(2), `knob ${sample}: the timers hold the pass's compare values`);
      for (let i = 0; i < 5; ++i)
        assert.ok(Math.abs(duty[i] - compare[i] / 256) < DUTY_TOLERANCE, `knob ${sample}: LED${i} glows ${duty[i]}, compare ${compare[i]}`);
      const opacity = await page.evaluate(() => [0, 4].map((i) => Number(getComputedStyle(document.getElementById('led' + i)).opacity)));
      assert.ok(sample === 2048 || (opacity[0] > opacity[1]) === (sample > 2048), `knob ${sample}: LED0/LED4 opacity ${opacity}`);
      await page.click('#run');
      await page.waitForFunction(() => window.lumidrift.state.running);
    }

    // Drag the knob: it turns by how far the pointer went, up or right for more, from where it stood
    // when the drag began, wherever on the knob that is; a press alone leaves it where it was.
    const box = await page.locator('#knob').boundingBox();
    const cx = box.x + box.width / 2, cy = box.y + box.height / 2, nearTop = box.y + box.height * 0.15;
    const KNOB_START = 2048;
    async function dragKnob([x, y], [dx, dy]) {
      await page.focus('#knob');
      for (const k of ['Home', ...Array(KNOB_START / 256).fill('PageUp')]) await page.keyboard.press(k);
      await page.waitForFunction((v) => document.getElementById('knob-sample').textContent === String(v), KNOB_START);
      await settledKnob();
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 1; i <= 10; ++i) await page.mouse.move(x + dx * i / 10, y + dy * i / 10);
      await page.mouse.up();
      // A loaded machine may hand the page its pointer events late: a drag has landed once the knob
      // left where it started (bounded; a drag that never lands fails the checks below).
      if (dx || dy)
        await page.waitForFunction((v) => window.lumidrift.knob !== v, KNOB_START, { timeout: 10000 }).catch(() => {});
      const ack = await settledKnob();
      // The number shown once the page has drawn the knob it sent (drawing waits for a frame).
      await page.waitForFunction(() => document.getElementById('knob-sample').textContent === String(window.lumidrift.knob));
      return { turn: Number(await page.textContent('#knob-sample')) - KNOB_START, ack };
    }
    const press = await dragKnob([cx, nearTop], [0, 0]);
    const right30 = await dragKnob([cx - 15, nearTop], [30, 0]);
    const left60 = await dragKnob([cx + 30, nearTop], [-60, 0]);
    const up60 = await dragKnob([cx, cy + 30], [0, -60]);
    const right60 = await dragKnob([cx - 30, nearTop], [60, 0]);
    assert.equal(press.turn, 0, 'a press without a drag leaves the knob');
    assert.ok(right60.turn > 0 && right60.turn <= 1024, `60 px right near the top turns the knob by ${right60.turn}, at most 1024`);
    assert.ok(Math.abs(right60.turn - 2 * right30.turn) <= 2, `half the drag, half the turn (${right30.turn} for 30 px, ${right60.turn} for 60)`);
    assert.ok(Math.abs(left60.turn + right60.turn) <= 1, `left turns back as far (${left60.turn})`);
    assert.ok(Math.abs(up60.turn - right60.turn) <= 1, `up from the middle turns as far as right at the top (${up60.turn})`);
    const dragPass = await passAfter(right60.ack.t);
    assert.equal(dragPass[1], KNOB_START + right60.turn, 'the next pass converts the dragged knob');

    // Hold B1 (mouse, then space bar): PC13 low while held; the release's rising edge is acknowledged.
    for (const how of ['mouse', 'space']) {
      const irqs = (await state()).b1_irqs;
      if (how === 'mouse') {
        const b = await page.locator('#b1').boundingBox();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
      } else {
        await page.focus('#b1');
        await page.keyboard.down(' ');
      }
      await page.waitForFunction(() => window.lumidrift.state.b1_held && document.getElementById('b1-pin').dataset.level === '0');
      await page.waitForTimeout(50);
      assert.equal((await state()).b1_irqs, irqs, `${how}: pressing does not interrupt (rising edge only)`);
      const b1Low = await page.evaluate(lowContrast, ['#b1', MIN_CONTRAST]);
      assert.deepEqual(b1Low, [], `B1 held: its labels stay readable (${b1Low.join('; ')})`);
      if (how === 'mouse') await page.mouse.up(); else await page.keyboard.up(' ');
      await page.waitForFunction((n) => window.lumidrift.state.b1_irqs === n + 1 &&
        document.getElementById('b1-pin').dataset.level === '1', irqs);
    }

    // The strip: each pin's trace keeps clear of the next one's, at the board's own pace (LD2 low and
    // B1 high lie next to each other); columns right of the names, inside what the traces reach and
    // outside any stretch not sent. The columns are chosen and read in one turn of the page, so no
    // redraw comes between; on a loaded machine the newest frames may still be on their way, so the
    // page has a few seconds to show the traces there.
    const traceColumns = await page.waitForFunction(([fractions, below, minGap, lineClear, last]) => {
      const pixels = window.lumidriftTest.stripPixels;
      const d = window.lumidrift.stripDrawn;
      const width = document.getElementById('strip').clientWidth;
      const xs = fractions.map((f) => Math.round(f * width)).filter((x) => x < d.tracesTo - 2 &&
        !d.notSent.some(([x0, x1]) => x >= x0 - 2 && x <= x1 + 2) && !d.lines.some((lx) => Math.abs(x - lx) < lineClear));
      const read = xs.map((x) => ({ x, ink: pixels([[x], d.rows.at(-1)[1] + below]).ink }));
      const good = read.length > 0 && read.every(({ ink }) => ink.every((ys, p) => ys.length > 0 &&
        (p + 1 === ink.length || Math.min(...ink[p + 1]) - Math.max(...ys) >= minGap)));
      return good || window.performance.now() > last ? read : false;
    }, [[0.3, 0.5, 0.7, 0.9], MIN_TRACE_GAP_PX / 2, MIN_TRACE_GAP_PX, LINE_CLEAR_PX,
      await page.evaluate(() => window.performance.now() + 5000)], { polling: 100 }).then((h) => h.jsonValue());
    assert.ok(traceColumns.length > 0, 'at 1x the page gets the edges of most of the strip');
    for (const { x, ink } of traceColumns) {
      ink.forEach((ys, p) => assert.ok(ys.length > 0, `column ${x}: trace ${p} drawn`));
      for (let p = 0; p + 1 < ink.length; ++p) {
        const gap = Math.min(...ink[p + 1]) - Math.max(...ink[p]);
        assert.ok(gap >= MIN_TRACE_GAP_PX, `column ${x}: traces ${p} and ${p + 1} ${gap} px apart`);
      }
    }

    // As fast as it goes the board changes its pins faster than the page takes them: the stretches
    // whose edges were not sent are covered (nothing shows through, no trace goes across), and said so.
    // The band is found and read in one turn of the page, frozen.
    // A slow simulator (a sanitizer build on a loaded machine) may not outrun the page by itself:
    // then the page is kept busy for a moment, as a slow page would be, so that frames give way to
    // newer ones and their edges are not sent.
    await page.selectOption('#speed', 'max');
    const hasBand = () => window.lumidrift.stripDrawn.notSent.some(([x0, x1]) => x1 - x0 >= 20);
    const readFrozenBand = ([below, lineClear]) => {
      const pixels = window.lumidriftTest.stripPixels;
      const d = window.lumidrift.stripDrawn;
      const band = window.lumidrift.strip.frozen && d.notSent.find(([x0, x1]) => x1 - x0 >= 20);
      if (!band) return false;
      const [x0, x1] = band;
      const xs = [0.1, 0.3, 0.5, 0.7, 0.9].map((f) => x0 + 3 + f * (x1 - x0 - 6))
        .filter((x) => !d.lines.some((lx) => Math.abs(x - lx) < lineClear));
      const inside = pixels([xs, d.rows.at(-1)[1] + below]);
      return { band, xs, inside, info: document.getElementById('strip-info').textContent };
    };
    // Frozen, the view may no longer hold the stretch seen running: then it thaws and tries again.
    let unsent = null;
    for (let tries = 0; !unsent; ++tries) {
      assert.ok(tries < 20, 'frames a busy page cannot take give way to newer ones, leaving a stretch not sent');
      if (!(await page.evaluate(hasBand))) {
        await page.evaluate(() => { for (const end = performance.now() + 300; performance.now() < end;); });
        await page.waitForFunction(hasBand, null, { timeout: 2000 }).catch(() => {});
        continue;
      }
      await page.click('#freeze');
      unsent = await page.waitForFunction(readFrozenBand, [MIN_TRACE_GAP_PX / 2, LINE_CLEAR_PX],
        { polling: 100, timeout: 3000 }).then((h) => h.jsonValue()).catch(() => null);
      if (!unsent) await page.click('#freeze');
    }
    const [x0, x1] = unsent.band;
    const { inside } = unsent;
    assert.ok(unsent.xs.length > 0, `columns read across the stretch ${x0}-${x1} px not sent`);
    assert.deepEqual(inside.ink.map((ys) => ys.length), inside.ink.map(() => 0), `no trace across the stretch ${x0}-${x1} px not sent`);
    assert.equal(inside.bare, 0, 'the stretch not sent is covered over all the traces');
    assert.match(unsent.info, /edges not sent/, 'the strip says that it did not get those edges');
    await page.click('#freeze');
    await page.selectOption('#speed', '1');
    await page.waitForFunction(() => window.lumidrift.state.speed === 1);

    // Pause, then step one pass twice and one millisecond.
    await page.click('#run');
    await page.waitForFunction(() => !window.lumidrift.state.running);
    const held = (await state()).t;
    await page.waitForTimeout(200);
    assert.equal((await state()).t, held, 'board time stands while paused');
    const first = await nextAck('step', () => page.click('#step-pass'));
    const passesBefore = (await page.waitForFunction((t) => window.lumidrift.state.t === t && window.lumidrift.state, first.t)
      .then((h) => h.jsonValue())).passes;
    const second = await nextAck('step', () => page.click('#step-pass'));
    await page.waitForFunction((t) => window.lumidrift.state.t === t, second.t);
    // Each step stops where a pass starts; the pass the first step stopped at is complete now.
    const stepped = await page.waitForFunction((t) => window.lumidrift.passes.find((p) => Math.abs(p[0] - t) < 1000) || false, first.t)
      .then((h) => h.jsonValue());
    assert.ok(stepped[0] <= first.t, 'the first step stopped right after a pass started its conversion');
    assert.ok(Math.abs(second.t - first.t - 2 * MS) < 0.01 * MS, `one pass is 2 ms of board time (${second.t - first.t} ns)`);
    assert.equal((await state()).passes, passesBefore + 1, 'one step, one pass');
    const third = await nextAck('step', () => page.click('#step-ms'));
    assert.equal(third.t - second.t, 1 * MS, 'step 1 ms');

    // A fault: conversions that never end leave the passes without a sample.
    await nextAck('fault', () => page.click('#fault-adc-never-ends'));
    await page.waitForFunction(() => document.getElementById('fault-adc-never-ends').getAttribute('aria-pressed') === 'true');
    // The button runs or pauses by the state the page last saw: wait for it to show the pause.
    await page.waitForFunction(() => !window.lumidrift.state.running);
    const run = await nextAck('run', () => page.click('#run'));
    const faulty = await passAfter(run.t);
    assert.equal(faulty[1], null, 'a pass under adc-never-ends has no sample');

    // Every text on the page, the alerts among it, is readable against what lies behind it.
    const unreadable = await page.evaluate(`(${withAlertsShown})(() => (${lowContrast})(['body', ${MIN_CONTRAST}]))`);
    assert.deepEqual(unreadable, [], `text below ${MIN_CONTRAST}:1: ${unreadable.join('; ')}`);

    await page.waitForTimeout(200);
    assert.deepEqual(errors, [], 'no console errors');
    console.log('page test passed');
  } finally {
    await context.close();
    sim.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// The terminal: the greeting the image printed before the page came shows, and a line typed and
// sent with Enter comes back upper-cased.
async function terminal() {
  const { sim, url } = await startSim([SERIAL_ECHO_ELF]);
  const { profile, context } = await launch();
  const errors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.bringToFront();
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('term-out').textContent === 'hi\n');
    assert.equal(await page.getAttribute('#term-tabs [data-channel="serial"]', 'aria-selected'), 'true',
      'the serial tab is the one shown');
    await page.focus('#term-in');
    await page.keyboard.type('abc xyz');
    await page.keyboard.press('Enter');
    const echoed = 'hi\nABC XYZ\n';
    await page.waitForFunction((n) => document.getElementById('term-out').textContent.length >= n, echoed.length);
    assert.equal(await page.textContent('#term-out'), echoed, 'the line typed went to USART2 RX with its LF and came back');
    assert.equal(await page.inputValue('#term-in'), '', 'the input line is empty again after it sent');
    assert.equal(await page.evaluate(() => window.lumidrift.answered.serial || 0), 1, 'one line, one serial command');
    const low = await page.evaluate(lowContrast, ['#terminal-panel', MIN_CONTRAST]);
    assert.deepEqual(low, [], `the terminal is readable (${low.join('; ')})`);
    await page.waitForTimeout(200);
    assert.deepEqual(errors, [], 'no console errors');
  } finally {
    await context.close();
    sim.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(otherPins).then(() => console.log('page test with other pins passed'))
  .then(terminal).then(() => console.log('page test of the terminal passed')).catch((e) => {
  console.error(e);
  process.exit(1);
});

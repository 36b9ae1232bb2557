'use strict';
// The page in Debian's headless Chromium against lumidrift-sim --web running the firmware image:
// LED glows against the compare registers, the knob by drag and keys, B1 by mouse and space bar,
// pause and steps, a fault, and no console errors on the way.
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SIM = process.env.LUMIDRIFT_SIM;
const ELF = process.env.LUMIDRIFT_FIRMWARE_ELF;
const CHROMIUM = process.env.LUMIDRIFT_CHROMIUM || '/usr/bin/chromium';
const MS = 1e6;  // board time is in ns

function startSim() {
  return new Promise((resolve, reject) => {
    const sim = spawn(SIM, ['--web', '0', ELF], { stdio: ['ignore', 'pipe', 'pipe'] });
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

async function main() {
  const { sim, url } = await startSim();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidrift-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox does not start as root; anyone else keeps it (the driver would turn it off).
  const root = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, args, headless: true,
    chromiumSandbox: !root, viewport: { width: 1280, height: 900 } });
  const errors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.bringToFront();  // a page in the background gets its timers and frames throttled
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => window.lumidrift.hello && window.lumidrift.state.passes > 2);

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
      // Two whole frames after the new compare values reached the pins.
      await page.waitForFunction((t) => window.lumidrift.state.t > t + 40e6, pass[0]);
      const duty = await page.evaluate(() => [0, 1, 2, 3, 4].map((i) => Number(document.getElementById('led' + i).dataset.duty)));
      await page.click('#run');  // hold the board while the registers are read
      await page.waitForFunction(() => !window.lumidrift.state.running);
      const compare = await compareRegisters();
      assert.deepEqual(compare, pass.slice(2), `knob ${sample}: the timers hold the pass's compare values`);
      for (let i = 0; i < 5; ++i)
        assert.ok(Math.abs(duty[i] - compare[i] / 256) < 0.004, `knob ${sample}: LED${i} glows ${duty[i]}, compare ${compare[i]}`);
      const opacity = await page.evaluate(() => [0, 4].map((i) => Number(getComputedStyle(document.getElementById('led' + i)).opacity)));
      assert.ok(sample === 2048 || (opacity[0] > opacity[1]) === (sample > 2048), `knob ${sample}: LED0/LED4 opacity ${opacity}`);
      await page.click('#run');
      await page.waitForFunction(() => window.lumidrift.state.running);
    }

    // Drag the knob: the first pass after the last knob command takes the sample the knob shows.
    const box = await page.locator('#knob').boundingBox();
    const cx = box.x + box.width / 2, cy = box.y + box.height / 2, r = box.width * 0.35;
    await page.mouse.move(cx - r, cy - r * 0.2);
    await page.mouse.down();
    for (let i = 1; i <= 10; ++i) await page.mouse.move(cx - r + (r * 1.4) * i / 10, cy - r);
    await page.mouse.up();
    const dragAck = await settledKnob();
    // The number shown once the page has drawn the knob it sent (drawing waits for a frame).
    await page.waitForFunction(() => document.getElementById('knob-sample').textContent === String(window.lumidrift.knob));
    const shown = Number(await page.textContent('#knob-sample'));
    assert.ok(shown > 0 && shown < 4095, `the drag left the knob inside its range (${shown})`);
    const dragPass = await passAfter(dragAck.t);
    assert.equal(dragPass[1], shown, 'the next pass converts the dragged knob');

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
      if (how === 'mouse') await page.mouse.up(); else await page.keyboard.up(' ');
      await page.waitForFunction((n) => window.lumidrift.state.b1_irqs === n + 1 &&
        document.getElementById('b1-pin').dataset.level === '1', irqs);
    }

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

    await page.waitForTimeout(200);
    assert.deepEqual(errors, [], 'no console errors');
    console.log('page test passed');
  } finally {
    await context.close();
    sim.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

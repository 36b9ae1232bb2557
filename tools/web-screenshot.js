'use strict';
// Takes docs/web.png: the page of `make web` in headless Chromium, the knob at 2600, the strip
// frozen with its cursor on LED1. Usage: NODE_PATH=build/host/tests/web/node/node_modules \
//   node tools/web-screenshot.js http://127.0.0.1:PORT/ docs/web.png
const { chromium } = require('playwright-core');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

(async () => {
  const [url, out] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidrift-shot-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', args,
    headless: true, viewport: { width: 1280, height: 1000 } });
  const page = context.pages()[0];
  await page.bringToFront();  // a page in the background gets its timers throttled
  await page.bringToFront();  // a page in the background gets its timers throttled
  await page.goto(url);
  await page.waitForFunction(() => window.lumidrift.hello && window.lumidrift.state.passes > 2);
  for (let v = 0; v <= 4095; v += 64) {  // a sweep for the chart of the last passes
    await page.evaluate((k) => setKnob(k), v);
    await page.waitForFunction((k) => window.lumidrift.passes.some((p) => p[1] === k), v);
  }
  await page.evaluate(() => setKnob(2600));
  await page.waitForFunction(() => window.lumidrift.passes.slice(-20).every((p) => p[1] === 2600));
  await page.selectOption('#block', 'TIM3');
  await page.waitForSelector('#regs tbody[data-block="TIM3"] tr');
  const strip = await page.locator('#strip').boundingBox();
  await page.mouse.click(strip.x + strip.width * 0.55, strip.y + strip.height * 0.2);
  await page.waitForTimeout(300);
  await page.screenshot({ path: out });
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
})();

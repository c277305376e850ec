// node bench/viewer/large_view.mjs [RUNS]
//
// The large view and the fast scroll of the viewer page in Debian's
// Chromium against the real web server on loopback (started as the browser
// tests start it, as root, with the build in ZUVAV_BUILD_DIR or build/):
//   large view: from choosing a 24-megapixel JPEG (6000 x 4000) in the grid
//               until the large view shows its fitted preview, and until it
//               shows the original decoded;
//   fast scroll: the 12,000-picture folder scrolled from top to end, a
//               screen and a half each frame: the picture requests made and
//               the most in flight at once, and the time from the scroll's
//               stop until every thumbnail on screen is shown.
// Each run uses a fresh browser context, so nothing comes from its cache.
// Prints the median, the fastest and the slowest of RUNS (default 5).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import {
  CHROMIUM_ARGS, LOCALE, TIME_ZONE, ViewerServer, buildDir, canRun, chromiumPath, repo,
} from '../../tests/web/harness.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const runs = Number(process.argv[2] || 5);
const why = canRun();
if (why) {
  console.error(`large_view: ${why}`);
  process.exit(2);
}

function summary(name, values, unit = 'ms') {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const show = (v) => `${v.toFixed(0).padStart(6)} ${unit}`;
  console.log(`${name.padEnd(38)} median ${show(median)}   min ${show(sorted[0])}   max ${show(sorted.at(-1))}   (${values.length} runs)`);
}

const server = new ViewerServer();
let browser;
const previewTimes = [];
const originalTimes = [];
const requests = [];
const mostInFlight = [];
const settleTimes = [];
try {
  await server.start({ crashPreload: '' });
  execFileSync(join(buildDir, 'bin', 'zuvav-make-gallery'), ['--large', join(server.share, 'trips', 'big-picture.jpg')]);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE, viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    await page.goto(`${server.url}#/photo/trips`);
    await page.getByLabel('Account').fill('alice');
    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.locator('[aria-label="big-picture.jpg"][data-thumb=shown]').waitFor({ timeout: 60000 });

    const [preview, original] = await page.evaluate(() => new Promise((done) => {
      const start = performance.now();
      let previewAt = 0;
      const viewer = document.getElementById('viewer');
      const poll = () => {
        if (!previewAt && viewer.dataset.shown !== 'none' && !viewer.hidden) {
          previewAt = performance.now() - start;
        }
        if (viewer.dataset.shown === 'original') {
          done([previewAt, performance.now() - start]);
        } else {
          requestAnimationFrame(poll);
        }
      };
      document.querySelector('[aria-label="big-picture.jpg"]').click();
      requestAnimationFrame(poll);
    }));
    previewTimes.push(preview);
    originalTimes.push(original);
    await page.keyboard.press('Escape');
    await page.locator('#viewer').waitFor({ state: 'hidden' });

    await page.getByRole('navigation', { name: 'Folder path' }).getByRole('button', { name: 'photo' }).click();
    await page.getByRole('button', { name: 'overfull', exact: true }).click();
    await page.getByText('12,000 pictures', { exact: true }).waitFor({ timeout: 60000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.cell-button')].every((c) => c.dataset.thumb !== 'loading'));
    const open = new Set();
    let made = 0;
    let most = 0;
    const isPicture = (request) => /VORNA\.Vaultry\.(Thumbnail|Preview|Download)/.test(request.url());
    page.on('request', (request) => {
      if (isPicture(request)) {
        open.add(request);
        made += 1;
        most = Math.max(most, open.size);
      }
    });
    page.on('requestfinished', (request) => open.delete(request));
    page.on('requestfailed', (request) => open.delete(request));
    settleTimes.push(await page.locator('#grid').evaluate((grid) => new Promise((done) => {
      const shown = () => [...document.querySelectorAll('.cell-button')].every((c) => c.dataset.thumb !== 'loading');
      let stoppedAt = 0;
      const poll = () => (shown() && document.querySelector('[aria-label="img-12000.jpg"]')
        ? done(performance.now() - stoppedAt) : requestAnimationFrame(poll));
      const step = () => {
        grid.scrollTop += grid.clientHeight * 1.5;
        if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) {
          stoppedAt = performance.now();
          requestAnimationFrame(poll);
        } else {
          requestAnimationFrame(step);
        }
      };
      requestAnimationFrame(step);
    })));
    requests.push(made);
    mostInFlight.push(most);
    await context.close();
  }
} finally {
  await browser?.close();
  await server.stop();
}
summary('24 MP JPEG: fitted preview shown', previewTimes);
summary('24 MP JPEG: original shown', originalTimes);
summary('fast scroll: picture requests', requests, '  ');
summary('fast scroll: most in flight', mostInFlight, '  ');
summary('fast scroll: stop to thumbnails shown', settleTimes);

// node bench/viewer/first_screen.mjs [RUNS]
//
// Time to first screen of the viewer page in Debian's Chromium against the
// real web server on loopback (started as the browser tests start it, as
// root, with the build in ZUVAV_BUILD_DIR or build/):
//   folder: from choosing the 10,000-picture folder until its first screen
//           of cells is in the document with every thumbnail on it shown;
//   panel:  from choosing a picture until the large view shows its original
//           and the information its metadata sections.
// Each run uses a fresh browser context, so nothing comes from its cache.
// Prints the median, the fastest and the slowest of RUNS (default 10).
import { createRequire } from 'node:module';
import { join } from 'node:path';

import {
  CHROMIUM_ARGS, ViewerServer, canRun, chromiumPath, repo,
} from '../../tests/web/harness.mjs';
import { loggedInPage } from './log_in.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const runs = Number(process.argv[2] || 10);
const why = canRun();
if (why) {
  console.error(`first_screen: ${why}`);
  process.exit(2);
}

function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name.padEnd(30)} median ${median.toFixed(0).padStart(5)} ms   ` +
    `min ${sorted[0].toFixed(0).padStart(5)} ms   max ${sorted.at(-1).toFixed(0).padStart(5)} ms   (${times.length} runs)`);
}

const server = new ViewerServer();
let browser;
const folderTimes = [];
const panelTimes = [];
try {
  await server.start({ crashPreload: '' });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  for (let run = 0; run < runs; run += 1) {
    const { context, page } = await loggedInPage(browser, server, 'alice');

    folderTimes.push(await page.evaluate(() => new Promise((done) => {
      const start = performance.now();
      const settled = () => {
        const cells = [...document.querySelectorAll('.cell-button')];
        return document.querySelector('[aria-label="img-00001.jpg"]') && cells.length > 0 &&
          cells.every((c) => c.dataset.thumb === 'shown');
      };
      const poll = () => (settled() ? done(performance.now() - start) : requestAnimationFrame(poll));
      [...document.querySelectorAll('#dir-list button')].find((b) => b.textContent === 'big').click();
      requestAnimationFrame(poll);
    })));

    panelTimes.push(await page.evaluate(() => new Promise((done) => {
      const start = performance.now();
      const poll = () => {
        const viewer = document.getElementById('viewer');
        const ready = !viewer.hidden && viewer.dataset.shown === 'original' &&
          document.getElementById('panel-meta').getAttribute('aria-busy') === 'false' &&
          document.querySelectorAll('#panel-meta .meta-section').length === 3;
        return ready ? done(performance.now() - start) : requestAnimationFrame(poll);
      };
      document.querySelector('[aria-label="img-00007.jpg"]').click();
      requestAnimationFrame(poll);
    })));
    await context.close();
  }
} finally {
  await browser?.close();
  await server.stop();
}
summary('10,000-picture folder', folderTimes);
summary('large view of one picture', panelTimes);

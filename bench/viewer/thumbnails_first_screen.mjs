// taskset -c 0,1 node bench/viewer/thumbnails_first_screen.mjs [RUNS]
//
// The viewer page's first screen of a folder of 48 camera-sized JPEGs, cold
// cache, in Debian's Chromium against the real web server on loopback
// (started as the browser tests start it, as root, with the build in
// ZUVAV_BUILD_DIR or build/). The pictures are 4032 x 3024 at quality 90,
// noise, about 5 MB each: more to decode than a phone's photograph of that
// size; every run copies them into a new folder, so that neither the
// server's thumbnail cache nor the browser's cache has them. The window is
// large enough for all 48 cells. Timed: from choosing the folder until
// every cell in the document shows its thumbnail. Run under
// `taskset -c 0,1` for the figure on 2 cores (server and browser share them).
// Prints the median, the fastest and the slowest of RUNS (default 5).
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { CHROMIUM_ARGS, ViewerServer, canRun, chromiumPath, repo } from '../../tests/web/harness.mjs';
import { loggedInPage } from './log_in.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const runs = Number(process.argv[2] || 5);
const COUNT = 48;
const VIEWPORT = { width: 1920, height: 1600 };
const why = canRun();
if (why) {
  console.error(`thumbnails_first_screen: ${why}`);
  process.exit(2);
}

// One camera-sized colour JPEG made with the libvips command-line tools.
function cameraPicture(dir) {
  const noise = join(dir, 'noise.v');
  const rgb = join(dir, 'rgb.v');
  const jpeg = join(dir, 'camera.jpg');
  execFileSync('vips', ['gaussnoise', noise, '4032', '3024', '--mean', '128', '--sigma', '12']);
  execFileSync('vips', ['bandjoin', `${noise} ${noise} ${noise}`, rgb]);
  execFileSync('vips', ['copy', rgb, `${jpeg}[Q=90]`, '--interpretation', 'srgb']);
  return jpeg;
}

const server = new ViewerServer();
let browser;
const times = [];
const cellCounts = [];
try {
  // The server's own worker count, as an installed server would run.
  await server.start({ crashPreload: '', workers: 0 });
  const source = cameraPicture(server.dir);
  for (let run = 0; run < runs; run += 1) {
    const folder = join(server.share, `camera-${run}`);
    mkdirSync(folder);
    chmodSync(folder, 0o755);
    for (let i = 0; i < COUNT; i += 1) {
      const file = join(folder, `IMG_${String(i).padStart(4, '0')}.jpg`);
      copyFileSync(source, file);
      chmodSync(file, 0o644);
    }
  }
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  for (let run = 0; run < runs; run += 1) {
    const { context, page } = await loggedInPage(browser, server, 'alice', VIEWPORT);
    const [ms, cells] = await page.evaluate((name) => new Promise((done) => {
      const start = performance.now();
      const poll = () => {
        const all = [...document.querySelectorAll('.cell-button')];
        if (document.querySelector('[aria-label="IMG_0000.jpg"]') && all.length > 0 &&
            all.every((c) => c.dataset.thumb === 'shown')) {
          done([performance.now() - start, all.length]);
        } else {
          requestAnimationFrame(poll);
        }
      };
      [...document.querySelectorAll('#dir-list button')].find((b) => b.textContent === name).click();
      requestAnimationFrame(poll);
    }), `camera-${run}`);
    times.push(ms);
    cellCounts.push(cells);
    await context.close();
  }
} finally {
  await browser?.close();
  await server.stop();
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`first screen of ${Math.min(...cellCounts)} to ${Math.max(...cellCounts)} cells, cold cache   ` +
  `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0).padStart(5)} ms   ` +
  `min ${sorted[0].toFixed(0).padStart(5)} ms   max ${sorted.at(-1).toFixed(0).padStart(5)} ms   (${times.length} runs)`);

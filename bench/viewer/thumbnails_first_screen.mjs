// taskset -c 0,1 node bench/viewer/thumbnails_first_screen.mjs [RUNS]
//
// A first screen of 48 thumbnails from the thumbnail service, cold cache, in
// Debian's Chromium against the real web server on loopback (started as the
// browser tests start it, as root, with the build in ZUVAV_BUILD_DIR or
// build/). The folder holds 48 camera-sized JPEGs (4032 x 3024 at quality
// 90, noise, about 5 MB each: more to decode than a phone's photograph of
// that size); every run makes them anew under new
// names, so that neither the server's cache nor the browser's has them.
// Timed: from putting 48 <img> of "VORNA.Vaultry.Thumbnail" (size 256) into
// the logged-in page until every one of them is decoded and shown. Run under
// `taskset -c 0,1` for the figure on 2 cores (server and browser share them).
// Prints the median, the fastest and the slowest of RUNS (default 5).
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import {
  CHROMIUM_ARGS, ViewerServer, canRun, chromiumPath, repo,
} from '../../tests/web/harness.mjs';
import { loggedInPage } from './log_in.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const runs = Number(process.argv[2] || 5);
const COUNT = 48;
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
try {
  await server.start({ crashPreload: '' });
  const source = cameraPicture(server.dir);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  for (let run = 0; run < runs; run += 1) {
    const folder = `camera-${run}`;
    mkdirSync(join(server.share, folder));
    chmodSync(join(server.share, folder), 0o755);
    const paths = [];
    for (let i = 0; i < COUNT; i += 1) {
      const name = `IMG_${String(i).padStart(4, '0')}.jpg`;
      copyFileSync(source, join(server.share, folder, name));
      chmodSync(join(server.share, folder, name), 0o644);
      paths.push(`/photo/${folder}/${name}`);
    }
    const { context, page } = await loggedInPage(browser, server, 'alice');
    times.push(await page.evaluate((all) => new Promise((done, fail) => {
      const hex = (path) => [...new TextEncoder().encode(path)].map((b) => b.toString(16).padStart(2, '0')).join('');
      const start = performance.now();
      let left = all.length;
      const screen = document.createElement('div');
      document.body.append(screen);
      for (const path of all) {
        const img = document.createElement('img');
        img.width = 160;
        img.height = 160;
        img.addEventListener('load', () => {
          left -= 1;
          if (left === 0) {
            done(performance.now() - start);
          }
        });
        img.addEventListener('error', () => fail(new Error(`no thumbnail for ${path}`)));
        img.src = `/webapi/entry.cgi?${new URLSearchParams({
          api: 'VORNA.Vaultry.Thumbnail', version: '1', method: 'get', path: hex(path), size: '256',
        })}`;
        screen.append(img);
      }
    }), paths));
    await context.close();
  }
} finally {
  await browser?.close();
  await server.stop();
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`48 thumbnails, cold cache      median ${sorted[Math.floor(sorted.length / 2)].toFixed(0).padStart(5)} ms   ` +
  `min ${sorted[0].toFixed(0).padStart(5)} ms   max ${sorted.at(-1).toFixed(0).padStart(5)} ms   (${times.length} runs)`);

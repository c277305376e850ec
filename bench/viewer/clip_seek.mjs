// node bench/viewer/clip_seek.mjs [SEEKS] [GB]
//
// A seek into the middle of a large clip in the large view, in Debian's
// Chromium against the real web server on loopback (started as the browser
// tests start it, as root, with the build in ZUVAV_BUILD_DIR or build/): a
// phone's clip of GB gigabytes (default 1; 1920 x 1080 H.264 at 40 Mbit/s,
// a key frame every second: ten seconds made by ffmpeg, then repeated by
// copying its stream, which codes nothing again) is opened in the page, and
// the player is sent to SEEKS (default 9) places around its middle. Timed
// is each seek from the new position set to the first frame of it that the
// player presents (requestVideoFrameCallback); the browser fetches only the
// byte ranges it needs. Prints the median and the slowest (target: median
// <= 300 ms).
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { CHROMIUM_ARGS, ViewerServer, canRun, chromiumPath, repo } from '../../tests/web/harness.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const seeks = Number(process.argv[2] || 9);
const gigabytes = Number(process.argv[3] || 1);
const TARGET_MS = 300;
const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH');
if (why) {
  console.error(`clip_seek: ${why}`);
  process.exit(2);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ffmpeg = (args) => execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);

const server = new ViewerServer();
let browser;
try {
  await server.start({ crashPreload: '' });
  const piece = join(server.dir, 'piece.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=30:d=10', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-b:v', '40M', '-maxrate', '40M', '-bufsize', '80M', '-g', '30', '-pix_fmt', 'yuv420p', piece]);
  const loops = Math.max(0, Math.ceil((gigabytes * 1e9) / statSync(piece).size) - 1);
  const clip = join(server.share, 'long-clip.mp4');
  ffmpeg(['-stream_loop', String(loops), '-i', piece, '-c', 'copy', '-movflags', '+faststart', clip]);
  execFileSync('chmod', ['a+r', clip]);
  const bytes = statSync(clip).size;

  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(60000);
  let asked = 0;
  page.on('request', (request) => {
    asked += request.headers().range ? 1 : 0;
  });
  await page.goto(`${server.url}#/photo?open=long-clip.mp4`);
  await page.getByLabel('Account').fill('alice');
  await page.getByLabel('Password').fill(server.passwords.alice);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#viewer[data-shown=clip]').waitFor();
  const times = await page.locator('video.viewer-clip').evaluate(async (video, count) => {
    if (video.readyState < 2) {
      await new Promise((resolve, reject) => {
        video.addEventListener('loadeddata', resolve, { once: true });
        video.addEventListener('error', () => reject(new Error(`media error ${video.error?.code}`)), { once: true });
      });
    }
    video.muted = true;
    const spent = [];
    for (let i = 0; i < count; i += 1) {
      // Around the middle, never twice the same place, each away from the
      // last so that nothing of it is still buffered.
      const at = video.duration * (0.5 + (i % 2 ? 1 : -1) * 0.04 * Math.ceil(i / 2));
      const shown = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve(performance.now())));
      const begin = performance.now();
      video.currentTime = at;
      spent.push((await shown) - begin);
    }
    return { spent, duration: video.duration };
  }, seeks);
  const line = (label, ms) => console.log(`${label.padEnd(44)} ${ms.toFixed(0)} ms`);
  console.log(`clip of ${(bytes / 1e9).toFixed(2)} GB, ${times.duration.toFixed(0)} s; ${seeks} seeks about its middle, ${asked} range requests in all`);
  line('first frame after a seek, median', median(times.spent));
  line('first frame after a seek, slowest', Math.max(...times.spent));
  console.log(`target: median <= ${TARGET_MS} ms: ${median(times.spent) <= TARGET_MS ? 'met' : 'missed'}`);
} finally {
  await browser?.close();
  await server.stop();
}

// taskset -c 0,1 node bench/viewer/timeline.mjs [RUNS] [PICTURES] [YEARS]
//
// The timeline and the search in Debian's Chromium against the real web
// server on loopback (started as the browser tests start it, as root, with
// the build in ZUVAV_BUILD_DIR or build/), over a folder of PICTURES
// (default 100,000) small JPEGs taken over YEARS (default 10) years, read
// by the server's own indexer before anything is timed. The server's
// thumbnail cache is warm: a first round, not counted, makes the
// thumbnails of every screen timed; each round is a new browser context, so
// the browser's own cache is cold, and begins once the folder view it logs
// in to has drawn its first screen. Timed, each until every cell in the
// document (the screen and the row beyond it) shows its thumbnail:
//   timeline     from asking for the folder's timeline;
//   jump         from pressing the scrubber on the year five years back;
//   search word  from sending a word that three pictures have;
//   search all   from choosing the camera every picture has.
// Prints the median, the fastest and the slowest of RUNS (default 5) of each.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { CHROMIUM_ARGS, ViewerServer, buildDir, canRun, chromiumPath, repo } from '../../tests/web/harness.mjs';
import { loggedInPage } from './log_in.mjs';

const require = createRequire(join(repo, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const runs = Number(process.argv[2] || 5);
const pictures = Number(process.argv[3] || 100000);
const years = Number(process.argv[4] || 10);
const VIEWPORT = { width: 1280, height: 800 };
const FOLDER = '/photo/timeline-bench';
const why = canRun();
if (why) {
  console.error(`timeline: ${why}`);
  process.exit(2);
}

// Resolves once every cell in the library shows its thumbnail and check
// holds; to the ms since the mark named start was set in the page.
function screenShown(page, start, check = '') {
  return page.waitForFunction(([mark, test]) => {
    const cells = [...document.querySelectorAll('#library .cell-button')];
    const ready = document.querySelector('#library[aria-busy=false]') && cells.length > 0 &&
      cells.every((c) => c.dataset.thumb === 'shown') && !document.querySelector('#library .cell-pending') &&
      (!test || [...document.querySelectorAll('#library .day-heading')].some((h) => h.textContent.includes(test)));
    return ready && window[mark] ? performance.now() - window[mark] : false;
  }, [start, check], { polling: 'raf', timeout: 120000 }).then((handle) => handle.jsonValue());
}

// Until the indexer has read every picture of folder (made after the
// server started: the indexer finds them by their events).
async function indexRead(page, folder, count) {
  for (;;) {
    const perDay = await page.evaluate(async (hexFolder) => {
      const body = JSON.stringify({ api: 'VORNA.Vaultry.Search', version: 1, method: 'timeline', params: { folder: hexFolder } });
      const answer = await fetch('/webapi/entry.cgi', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return (await answer.json()).data;
    }, Buffer.from(folder).toString('hex'));
    if (perDay && perDay.days.reduce((sum, d) => sum + d.count, perDay.undated) >= count) {
      return;
    }
    await page.waitForTimeout(500);
  }
}

const server = new ViewerServer();
let browser;
const times = { timeline: [], jump: [], 'search word': [], 'search all': [] };
let jumpedTo = '';
let allFound = '';
try {
  await server.start({ crashPreload: '', workers: 0 });
  execFileSync(join(buildDir, 'bin', 'zuvav-make-gallery'),
    ['--many', String(pictures), '--years', String(years), join(server.share, 'timeline-bench')]);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  for (let run = 0; run <= runs; run += 1) {
    const { context, page } = await loggedInPage(browser, server, 'alice', VIEWPORT);
    if (run === 0) {
      await indexRead(page, FOLDER, pictures);
    }
    // Timed from a page at rest: the folder view's first screen drawn.
    await page.waitForFunction(() => [...document.querySelectorAll('#folder-pictures .cell-button, .tile')]
      .every((c) => (c.dataset.thumb ?? c.dataset.cover) !== 'loading'), null, { timeout: 60000 });
    await page.evaluate((folder) => {
      window.timelineAsked = performance.now();
      location.hash = `#/timeline?folder=${encodeURIComponent(folder)}`;
    }, FOLDER);
    const timeline = await screenShown(page, 'timelineAsked');

    // The year five years back on the scrubber, pressed where its label is.
    const label = await page.evaluate(() => {
      const labels = [...document.querySelectorAll('.scrubber-year')];
      const target = String(Number(labels[0].textContent) - 5);
      const found = labels.find((l) => l.textContent === target);
      const box = found.getBoundingClientRect();
      document.getElementById('scrubber').addEventListener('pointerdown', () => {
        window.jumpPressed = performance.now();
      }, { capture: true, once: true });
      return { year: target, x: box.right, y: box.top + box.height / 2 };
    });
    jumpedTo = label.year;
    await page.mouse.click(label.x - 4, label.y);
    const jump = await screenShown(page, 'jumpPressed', label.year);

    const box = page.getByRole('combobox', { name: 'Search pictures' });
    await box.fill('img-04242');
    await page.evaluate(() => {
      window.wordSent = performance.now();
      document.getElementById('search-form').requestSubmit();
    });
    const word = await screenShown(page, 'wordSent', '');

    await page.evaluate(() => {
      window.cameraChosen = performance.now();
      location.hash = '#/search?camera=Orvik+K7';
    });
    const all = await screenShown(page, 'cameraChosen', '');
    allFound = await page.locator('#library-count').textContent();
    if (run > 0) {
      times.timeline.push(timeline);
      times.jump.push(jump);
      times['search word'].push(word);
      times['search all'].push(all);
    }
    await context.close();
  }
} finally {
  await browser?.close();
  await server.stop();
}
const what = {
  timeline: `timeline of ${pictures.toLocaleString('en')} pictures to its first screen`,
  jump: `scrubber jump of five years (to ${jumpedTo}) to its screen`,
  'search word': 'search of a word three pictures have to its first screen',
  'search all': `search of the camera all have (${allFound}) to its first screen`,
};
for (const [key, values] of Object.entries(times)) {
  const sorted = [...values].sort((a, b) => a - b);
  console.log(`${what[key].padEnd(70)} median ${sorted[Math.floor(sorted.length / 2)].toFixed(0).padStart(5)} ms   ` +
    `min ${sorted[0].toFixed(0).padStart(5)} ms   max ${sorted.at(-1).toFixed(0).padStart(5)} ms   (${sorted.length} runs)`);
}

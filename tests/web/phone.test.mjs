// A folder copied off a phone, in Debian's Chromium against the real web
// server, at desktop and phone size: every picture and clip listed and
// counted, thumbnails upright, clips with their duration that play and
// seek, live photos as one picture, crafted files failing on their own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CHROMIUM_ARGS, LOCALE, TIME_ZONE, ViewerServer, buildDir, canRun, chromiumPath,
} from './harness.mjs';
import {
  CLIPS, CRAFTED, LIVE_PHOTOS, OTHER_FILES, PHONE_PICTURES, PHONE_TOOLS, SIDEWAYS, makePhoneFolder,
} from './phone_folder.mjs';

function missingTool() {
  for (const tool of PHONE_TOOLS) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return '';
}

const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH') || missingTool();
const outputDir = process.env.ZUVAV_TEST_OUTPUT || join(buildDir, 'test-output', 'web');
const FOLDER = '/photo/phone';

const SIZES = {
  desktop: { viewport: { width: 1400, height: 900 } },
  phone: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 3 },
};

let server;
let browser;
let folder;

// Logged in as alice, in the phone's folder, with every thumbnail settled.
async function phoneFolder(size) {
  const context = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE, ...SIZES[size] });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Uncaught/.test(msg.text())) {
      page.problems.push(msg.text());
    }
  });
  await page.goto(`${server.url}#${FOLDER}`);
  await page.getByLabel('Account').fill('alice');
  await page.getByLabel('Password').fill(server.passwords.alice);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: FOLDER, exact: true }).waitFor();
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('.cell-button')];
    return cells.length > 0 && cells.every((c) => c.dataset.thumb !== 'loading');
  }, null, { timeout: 60000 });
  return page;
}

const cellNamed = (page, name) => page.locator(`.cell-button[data-index]`).filter({
  has: page.locator('.cell-name', { hasText: new RegExp(`^${name.replace('.', '\\.')}$`) }),
});

// name -> {thumb, width, height, label, mark} of every cell in the grid.
const cells = (page) => page.locator('.cell-button').evaluateAll((buttons) => Object.fromEntries(buttons.map((b) => {
  const canvas = b.querySelector('canvas');
  return [b.querySelector('.cell-name').textContent, {
    thumb: b.dataset.thumb, width: canvas?.width ?? 0, height: canvas?.height ?? 0,
    label: b.getAttribute('aria-label'), mark: b.querySelector('.cell-mark')?.textContent ?? '',
  }];
})));

const hex = (text) => Buffer.from(text).toString('hex');

describe('a phone\'s folder', { skip: why || false }, () => {
  before(async () => {
    const playwright = await import('playwright-core');
    mkdirSync(outputDir, { recursive: true });
    server = new ViewerServer(); // stopped in after() even when it fails to start
    await server.start();
    folder = makePhoneFolder(server.share, join(server.share, 'phone'));
    browser = await playwright.chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const size of Object.keys(SIZES)) {
    test(`${size}: every picture and clip listed and counted, upright, clips with their length, live photos as one`, async () => {
      const page = await phoneFolder(size);
      const shown = await cells(page);
      const stills = [...PHONE_PICTURES, 'broken-still.heic', 'huge.webp'];
      const clips = [...Object.keys(CLIPS), 'broken-clip.mp4'];
      assert.deepEqual(Object.keys(shown).sort(), [...stills, ...clips].sort());
      assert.equal(await page.locator('#picture-count').textContent(), `${stills.length} pictures, ${clips.length} clips`);
      assert.equal(await page.locator('#other-count').textContent(), `${OTHER_FILES.length} other files`);
      for (const name of PHONE_PICTURES) {
        assert.equal(shown[name].thumb, 'shown', name);
        const upright = SIDEWAYS.includes(name) ? shown[name].height > shown[name].width : shown[name].width > shown[name].height;
        assert.ok(upright, `${name}: ${shown[name].width} x ${shown[name].height}`);
      }
      for (const [name, seconds] of Object.entries(CLIPS)) {
        assert.equal(shown[name].thumb, 'shown', name);
        await page.waitForFunction((n) => [...document.querySelectorAll('.cell-button')]
          .find((b) => b.querySelector('.cell-name').textContent === n)?.querySelector('.cell-mark')?.textContent.includes(':'), name);
        assert.equal((await cells(page))[name].mark, `▶ 0:0${seconds}`, name);
      }
      for (const [still, clip] of Object.entries(LIVE_PHOTOS)) {
        assert.equal(shown[clip], undefined, `${clip} is the live photo ${still}`);
        assert.equal(shown[still].label, `${still} (live photo)`);
        assert.equal(shown[still].mark, '◉');
      }
      for (const name of CRAFTED) {
        assert.equal(shown[name].thumb, 'none', name);
      }
      await page.screenshot({ path: join(outputDir, `phone-formats-${size}.png`) });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    test(`${size}: a HEIC's large view is a JPEG of the screen's size, a live photo plays its clip on a press`, async () => {
      const page = await phoneFolder(size);
      const asked = [];
      page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.searchParams.get('api') === 'VORNA.Vaultry.Thumbnail' && url.searchParams.get('method') === 'get') {
          asked.push([Buffer.from(url.searchParams.get('path'), 'hex').toString(), url.searchParams.get('size')]);
        }
      });
      await cellNamed(page, 'IMG_0002.HEIC').click();
      await page.getByRole('dialog', { name: 'IMG_0002.HEIC' }).waitFor();
      await page.locator('#viewer[data-shown=preview]').waitFor();
      // Where the stage has more device pixels than 1024 (the phone's three
      // a point), the 2048 follows: the picture's own 800 x 1200.
      const sharper = await page.locator('#viewer-stage').evaluate((stage) =>
        Math.max(stage.clientWidth, stage.clientHeight) * devicePixelRatio > 1024);
      assert.equal(sharper, size === 'phone');
      await page.waitForFunction((more) => {
        const { height } = document.getElementById('viewer-preview');
        return more ? height > 1024 : height === 1024;
      }, sharper);
      // Upright, as the phone shows it: its turn applied once.
      assert.ok(await page.locator('#viewer-preview').evaluate((c) => c.height > c.width));
      assert.deepEqual(asked.filter(([path]) => path.endsWith('IMG_0002.HEIC')).map(([, s]) => s),
        sharper ? ['1024', '2048'] : ['1024']);
      assert.equal(await page.locator('#viewer-image').getAttribute('src'), null);
      assert.equal(await page.locator('#viewer-download').getAttribute('download'), 'IMG_0002.HEIC');
      await page.screenshot({ path: join(outputDir, `phone-heic-large-${size}.png`) });

      await page.getByRole('button', { name: 'Previous picture' }).click();
      await page.getByRole('dialog', { name: 'IMG_0001.HEIC' }).waitFor();
      const play = page.getByRole('button', { name: /Play the live photo/ });
      await page.locator('#viewer[data-shown=preview]').waitFor();
      await page.screenshot({ path: join(outputDir, `phone-live-still-${size}.png`) });
      await play.click();
      const video = page.locator('video.viewer-clip');
      await video.waitFor();
      await page.waitForFunction(() => {
        const v = document.querySelector('video.viewer-clip');
        return v && !v.hidden && v.currentTime > 0.2;
      });
      assert.match(await video.getAttribute('src'), new RegExp(`path=${hex(`${FOLDER}/IMG_0001.MOV`)}`));
      await page.screenshot({ path: join(outputDir, `phone-live-playing-${size}.png`) });
      // Played to its end, the still is back.
      await page.waitForFunction(() => document.querySelector('video.viewer-clip').hidden, null, { timeout: 10000 });
      await play.waitFor();
      // An address that names the clip opens its live photo.
      await page.goto(`${server.url}#${FOLDER}?open=IMG_0003.MOV`);
      await page.getByRole('dialog', { name: 'IMG_0003.JPG' }).waitFor();
      await play.waitFor();
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  for (const size of Object.keys(SIZES)) {
    test(`${size}: a clip plays in the large view and seeks by byte ranges, answered exactly`, async () => {
      const page = await phoneFolder(size);
      const ranges = [];
      page.on('request', (request) => {
        const range = request.headers().range;
        if (range && new URL(request.url()).searchParams.get('api') === 'VORNA.Vaultry.Download') {
          ranges.push(range);
        }
      });
      await cellNamed(page, 'VID_0009.MOV').click();
      await page.getByRole('dialog', { name: 'VID_0009.MOV' }).waitFor();
      await page.locator('#viewer[data-shown=clip]').waitFor();
      const seeked = await page.locator('video.viewer-clip').evaluate(async (video) => {
        if (video.readyState < 1) {
          await new Promise((resolve, reject) => {
            video.addEventListener('loadedmetadata', resolve, { once: true });
            video.addEventListener('error', () => reject(new Error(`media error ${video.error?.code}`)), { once: true });
          });
        }
        const done = new Promise((resolve) => video.addEventListener('seeked', resolve, { once: true }));
        video.currentTime = video.duration / 2;
        await done;
        return { duration: video.duration, at: video.currentTime, width: video.videoWidth };
      });
      assert.ok(Math.abs(seeked.duration - CLIPS['VID_0009.MOV']) < 0.1, JSON.stringify(seeked));
      assert.ok(Math.abs(seeked.at - seeked.duration / 2) < 0.1, JSON.stringify(seeked));
      assert.equal(seeked.width, 640);
      assert.ok(ranges.length > 0, 'the player asked for ranges');
      // The information: the clip's own facts, where a picture has its EXIF
      // (on a phone below the clip, once asked for).
      if (size === 'phone') {
        await page.getByRole('button', { name: 'Information' }).tap();
      }
      await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
      const summary = await page.locator('.summary-list').textContent();
      assert.match(summary, /Length0:03/);
      assert.match(summary, /Size640 × 360/);
      assert.match(summary, /Frame rate25 frames a second/);
      assert.match(summary, /Recorded1 May 2026, 12:20/);
      assert.match(summary, /Place48\.857700, 2\.295000Show on OpenStreetMap/);
      await page.screenshot({ path: join(outputDir, `phone-clip-${size}.png`) });

      // A range in the middle answers exactly its bytes; one past the end 416.
      const bytes = readFileSync(join(folder, 'VID_0009.MOV'));
      const from = Math.floor(bytes.length / 3);
      const to = from + 999;
      const answers = await page.evaluate(async ([path, first, last, length]) => {
        const url = `/webapi/entry.cgi?api=VORNA.Vaultry.Download&version=1&method=get&path=${path}`;
        const part = await fetch(url, { headers: { Range: `bytes=${first}-${last}` }, cache: 'no-store' });
        const past = await fetch(url, { headers: { Range: `bytes=${length + 10}-` }, cache: 'no-store' });
        return {
          status: part.status, range: part.headers.get('content-range'), type: part.headers.get('content-type'),
          body: [...new Uint8Array(await part.arrayBuffer())], past: past.status,
        };
      }, [hex(`${FOLDER}/VID_0009.MOV`), from, to, bytes.length]);
      assert.equal(answers.status, 206);
      assert.equal(answers.range, `bytes ${from}-${to}/${bytes.length}`);
      assert.equal(answers.type, 'video/quicktime');
      assert.deepEqual(Buffer.from(answers.body), bytes.subarray(from, to + 1));
      assert.equal(answers.past, 416);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('a slideshow plays a clip to its end, then goes on', async () => {
    const page = await phoneFolder('desktop');
    await cellNamed(page, 'PXL_0007.heif').click();
    await page.getByRole('dialog', { name: 'PXL_0007.heif' }).waitFor();
    await page.getByRole('button', { name: 'Slideshow' }).click();
    await page.locator('#viewer-interval').selectOption('2');
    await page.getByRole('dialog', { name: 'VID_0008.mp4' }).waitFor();
    // Two seconds of the clip, not two of the interval: it is still playing
    // after a second and a half.
    await page.waitForFunction(() => document.querySelector('video.viewer-clip').currentTime > 1.5);
    assert.equal(await page.getByRole('dialog', { name: 'VID_0008.mp4' }).count(), 1);
    await page.getByRole('dialog', { name: 'VID_0009.MOV' }).waitFor();
    await page.waitForFunction(() => document.querySelector('video.viewer-clip').currentTime > 0.5);
    // The last: the slideshow ends with the clip.
    await page.locator('#viewer-slideshow[aria-pressed=false]').waitFor({ timeout: 10000 });
    assert.equal(await page.getByRole('dialog', { name: 'VID_0009.MOV' }).count(), 1);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a live photo stays two files: selected, it downloads as its still and its clip', async () => {
    const page = await phoneFolder('desktop');
    const posted = [];
    page.on('request', (request) => {
      const form = new URLSearchParams(request.postData() ?? '');
      if (form.get('api') === 'VORNA.Vaultry.Archive') {
        posted.push(JSON.parse(form.get('paths')).map((path) => Buffer.from(path, 'hex').toString()));
      }
    });
    await page.getByRole('checkbox', { name: 'Select IMG_0001.HEIC' }).click();
    await page.getByRole('checkbox', { name: 'Select VID_0008.mp4' }).click();
    await page.getByRole('region', { name: 'Selection' }).getByText('2 selected').waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download', exact: true }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'phone.zip');
    const files = ['IMG_0001.HEIC', 'IMG_0001.MOV', 'VID_0008.mp4'].map((name) => `${FOLDER}/${name}`);
    // The check of the answer's head, then the form that saves it.
    assert.deepEqual(posted, [files, files]);
    await download.cancel();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('crafted files say they cannot be shown, and the server serves on', async () => {
    const page = await phoneFolder('desktop');
    for (const name of ['broken-still.heic', 'huge.webp']) {
      await cellNamed(page, name).click();
      await page.getByRole('dialog', { name }).waitFor();
      await page.getByText('This picture cannot be shown.').waitFor();
      await page.getByRole('button', { name: 'Close the picture' }).click();
    }
    await cellNamed(page, 'broken-clip.mp4').click();
    await page.getByRole('dialog', { name: 'broken-clip.mp4' }).waitFor();
    await page.getByText('This clip cannot be played here.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Close the picture' }).click();
    // Each answered with an error of its own, not a server that stopped.
    const codes = await page.evaluate(async (paths) => Promise.all(paths.map(async (path) => {
      const r = await fetch(`/webapi/entry.cgi?api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=${path}`, { cache: 'no-store' });
      return (await r.json()).error?.code;
    })), CRAFTED.map((name) => hex(`${FOLDER}/${name}`)));
    assert.deepEqual(codes, CRAFTED.map(() => 100));
    await cellNamed(page, 'IMG_0004.AVIF').click();
    await page.locator('#viewer[data-shown=preview]').waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

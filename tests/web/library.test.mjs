// The timeline and the search in Debian's Chromium against the real web
// server, whose share is indexed, as the two users of different rights see
// them: by labels, roles and visible text, on a desktop and a phone.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { CHROMIUM_ARGS, ViewerServer, buildDir, canRun, chromiumPath, openPage } from './harness.mjs';

const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH');
const outputDir = process.env.ZUVAV_TEST_OUTPUT || join(buildDir, 'test-output', 'web');

const SIZES = [
  { name: 'desktop', options: { viewport: { width: 1400, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true } },
];

let playwright;
let server;
let browser;

const hex = (text) => Buffer.from(text).toString('hex');

// Logged in as user at address (the folder view's first screen without one).
async function loggedIn(user, options, address = '') {
  const page = await openPage(browser, server.url, options, address);
  await page.getByLabel('Account').fill(user);
  await page.getByLabel('Password').fill(server.passwords[user]);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('button', { name: 'Log out' }).waitFor();
  return page;
}

// The index has read the whole share: its first pass is over and nothing waits.
async function indexRead(page) {
  const until = Date.now() + 120000;
  for (;;) {
    const shares = await page.evaluate(async () => {
      const answer = await fetch('/webapi/entry.cgi?api=VORNA.Vaultry.Index&version=1&method=status');
      return (await answer.json()).data.shares;
    });
    if (shares.every((s) => s.last_full_pass !== null && s.waiting === 0)) {
      return;
    }
    assert.ok(Date.now() < until, 'the index did not read the share within two minutes');
    await page.waitForTimeout(250);
  }
}

const libraryShown = (page) => page.locator('#library[aria-busy=false]').waitFor();
// The library counts text (so its new list is laid out) and has its first
// pictures.
async function found(page, text) {
  await page.locator('#library-count').getByText(text, { exact: true }).waitFor();
  await libraryShown(page);
}
const headings = (page) => page.locator('#library .day-heading').allTextContents();
// The names of the cells shown in the library, in the order of the list.
const names = (page) => page.locator('#library .cell-button').evaluateAll((buttons) => buttons
  .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
  .map((b) => b.getAttribute('aria-label')));
const count = (page) => page.locator('#library-count').textContent();
// A screenshot once every thumbnail on screen is drawn (or a placeholder).
async function shot(page, name) {
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('#library .cell-button')];
    return cells.length > 0 && cells.every((c) => c.dataset.thumb !== 'loading');
  }, null, { timeout: 60000 });
  await page.screenshot({ path: join(outputDir, name) });
}
// The large view's "N of M" (hidden on a phone, but there).
const position = (page, text) => page.locator('#viewer-position', { hasText: text }).waitFor({ state: 'attached' });
const libraryCell = (page, name) => page.locator('#library').getByRole('button', { name, exact: true });

// How wide the page is laid out: a phone widens it for anything wider than
// its screen.
const pageWidth = (page) => page.evaluate(() => document.documentElement.scrollWidth);

// The open picture's share path, from its download link.
async function openPath(page) {
  const href = await page.locator('#viewer-download').getAttribute('href');
  return Buffer.from(new URL(href, server.url).searchParams.get('path'), 'hex').toString();
}

describe('timeline and search', { skip: why || false }, () => {
  before(async () => {
    playwright = await import('playwright-core');
    mkdirSync(outputDir, { recursive: true });
    server = new ViewerServer(); // stopped in after() even when it fails to start
    await server.start();
    browser = await playwright.chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
    const page = await loggedIn('alice', SIZES[0].options);
    await indexRead(page);
    await page.context().close();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const size of SIZES) {
    test(`the timeline (${size.name}): newest first in days with their place, the undated last, the scrubber jumps`, async () => {
      const page = await loggedIn('alice', size.options);
      await page.getByRole('link', { name: 'Timeline', exact: true }).click();
      await libraryShown(page);
      assert.equal(new URL(page.url()).hash, '#/timeline');
      assert.equal(await count(page), '22,020 pictures');
      await page.locator('#library .cell-button[data-thumb=shown]').first().waitFor();
      assert.deepEqual((await headings(page)).slice(0, 3), [
        'Wednesday 1 May 2024 · Bergen', 'Saturday 9 September 2023 · Bergen', 'Wednesday 2 August 2023 · Bergen',
      ]);
      assert.deepEqual((await names(page)).slice(0, 3), ['beach-walk.jpg', 'river-delta.nef', 'mountain-lake.jpg']);
      assert.equal(await pageWidth(page), size.options.viewport.width);
      await shot(page, `timeline-${size.name}.png`);

      // To the last month: the undated picture under its own heading, the
      // oldest dated one above it.
      const scrubber = page.getByRole('slider', { name: 'Jump to a month' });
      await scrubber.focus();
      await page.keyboard.press('End');
      await page.getByRole('heading', { name: 'No date taken' }).waitFor();
      await libraryCell(page, 'notes.jpg').waitFor();
      assert.equal(await scrubber.getAttribute('aria-valuetext'), 'No date taken');
      await page.keyboard.press('ArrowUp');
      await page.getByRole('heading', { name: 'Thursday 24 December 1998 · Bergen' }).waitFor();
      await libraryCell(page, 'archive-scan.tif').waitFor();

      // A drag from the bottom to the top of the scrubber: back to the newest.
      const track = await page.locator('#scrubber').boundingBox();
      await page.mouse.move(track.x + track.width / 2, track.y + track.height - 2);
      await page.mouse.down();
      await page.mouse.move(track.x + track.width / 2, track.y + track.height / 2, { steps: 4 });
      await page.mouse.move(track.x + track.width / 2, track.y + 1, { steps: 4 });
      await page.mouse.up();
      await libraryCell(page, 'beach-walk.jpg').waitFor();
      assert.equal(await scrubber.getAttribute('aria-valuetext'), 'May 2024');
      if (size.name === 'phone') {
        const handle = await scrubber.boundingBox();
        assert.ok(handle.height >= 44 && handle.width >= 36, `the handle is ${handle.width} x ${handle.height}`);
      }

      // Down by months to June 2023, whose newest days come first: one
      // without a place is headed by its date alone.
      for (let i = 0; i < 4; i += 1) {
        await page.keyboard.press('ArrowDown');
      }
      assert.equal(await scrubber.getAttribute('aria-valuetext'), 'June 2023');
      await libraryCell(page, 'lighthouse-gps.jpg').waitFor();
      assert.ok((await headings(page)).includes('Tuesday 20 June 2023'));
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('a picture of the timeline opens with previous and next over the list; its address reloads there', async () => {
    const page = await loggedIn('alice', SIZES[0].options, '#/timeline');
    await libraryShown(page);
    await libraryCell(page, 'river-delta.nef').click();
    await position(page, '2 of 22,020');
    await page.keyboard.press('ArrowRight');
    await page.locator('#viewer-title').getByText('mountain-lake.jpg').waitFor();
    assert.match(page.url(), /#\/timeline\?open=%2Fphoto%2Fmountain-lake\.jpg&at=2$/);
    await page.reload();
    await position(page, '3 of 22,020');
    assert.equal(await openPath(page), '/photo/mountain-lake.jpg');
    await page.keyboard.press('Escape');
    await page.locator('#viewer').waitFor({ state: 'hidden' });
    assert.equal(new URL(page.url()).hash, '#/timeline');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const size of SIZES) {
    test(`a search (${size.name}) by word, by camera and by date range; each address reloads and goes Back`, async () => {
      // From the timeline, where a phone has its search box too.
      const page = await loggedIn('alice', size.options, '#/timeline');
      await libraryShown(page);
      const box = page.getByRole('combobox', { name: 'Search pictures' });

      // A word, typed and sent.
      await box.fill('glacier');
      await box.press('Enter');
      await libraryShown(page);
      assert.equal(new URL(page.url()).hash, '#/search?q=glacier');
      await found(page, '2 pictures found');
      assert.deepEqual(await names(page), ['glacier.jpg', 'crash-on-read.jpg']);

      // A camera, chosen among the suggestions.
      await box.fill('mark');
      const suggestion = page.getByRole('listbox', { name: 'Suggestions' }).getByRole('option', { name: /ORVIK K7 MARK II/ });
      await suggestion.waitFor();
      assert.equal(await suggestion.textContent(), 'ORVIK K7 MARK II' + 'camera');
      await suggestion.click();
      await found(page, '1 picture found');
      assert.equal(new URL(page.url()).hash, '#/search?camera=ORVIK+K7+MARK+II');
      assert.deepEqual(await names(page), ['quay-xmp-gps.jpg']);
      assert.equal(await page.getByLabel('Camera').inputValue(), 'ORVIK K7 MARK II');
      assert.equal(await pageWidth(page), size.options.viewport.width);
      await shot(page, `search-${size.name}.png`);

      // A date range from the filters: the camera dropped, two dates set.
      await page.getByLabel('Camera').selectOption('');
      await found(page, '22,020 pictures found');
      await page.getByLabel('From', { exact: true }).fill('2023-06-20');
      await found(page, '7 pictures found');
      await page.getByLabel('To', { exact: true }).fill('2023-06-30');
      await found(page, '3 pictures found');
      assert.equal(new URL(page.url()).hash, '#/search?from=2023-06-20&to=2023-06-30');
      assert.deepEqual(await names(page), ['quay-morning.jpg', 'quay-xmp-gps.jpg', 'lighthouse-gps.jpg']);
      assert.deepEqual(await headings(page), [
        'Friday 23 June 2023 · Bergen', 'Thursday 22 June 2023 · Bergen', 'Tuesday 20 June 2023',
      ]);

      await page.reload();
      await found(page, '3 pictures found');
      assert.deepEqual(await names(page), ['quay-morning.jpg', 'quay-xmp-gps.jpg', 'lighthouse-gps.jpg']);
      assert.equal(await page.getByLabel('From', { exact: true }).inputValue(), '2023-06-20');

      // Back through the searches to the camera's, as it was.
      for (let i = 0; i < 3; i += 1) {
        await page.goBack();
      }
      await found(page, '1 picture found');
      assert.deepEqual(await names(page), ['quay-xmp-gps.jpg']);
      await page.goBack();
      await found(page, '2 pictures found');
      assert.equal(await box.inputValue(), 'glacier');

      // Each result opens with previous and next over the results.
      await libraryCell(page, 'glacier.jpg').click();
      await position(page, '1 of 2');
      await page.keyboard.press('ArrowRight');
      await page.locator('#viewer-title').getByText('crash-on-read.jpg').waitFor();
      assert.equal(await page.locator('#viewer-next').isDisabled(), true);
      assert.deepEqual(page.problems.filter((p) => !/crash-on-read/.test(p)), []);
      await page.context().close();
    });
  }

  test("neither user sees the other's private pictures in the timeline or a search", async () => {
    for (const [user, other] of [['alice', 'bob'], ['bob', 'alice']]) {
      const page = await loggedIn(user, SIZES[0].options, '#/search?q=secret');
      await found(page, '1 picture found');
      await libraryCell(page, 'secret.jpg').click();
      await position(page, '1 of 1');
      assert.equal(await openPath(page), `/photo/private-${user}/secret.jpg`);

      // The day of the forest trail: the share's picture and the user's own.
      await page.goto(`${server.url}#/search?from=2019-10-12&to=2019-10-12`);
      await found(page, '2 pictures found');
      assert.deepEqual((await names(page)).sort(), ['forest-trail.jpg', 'secret.jpg']);
      const answer = await page.evaluate(async (folder) => {
        const body = JSON.stringify({ api: 'VORNA.Vaultry.Search', version: 1, method: 'query', params: { folder } });
        const reply = await fetch('/webapi/entry.cgi', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        return (await reply.json()).data;
      }, hex(`/photo/private-${other}`));
      assert.equal(answer.total, 0);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });

  test('a folder of an indexed share sorts by date taken; its timeline is of it and below', async () => {
    const page = await loggedIn('alice', SIZES[0].options, '#/photo/places');
    await page.getByRole('heading', { name: '/photo/places', exact: true }).waitFor();
    await page.locator('#folder-pictures .cell-button').nth(1).waitFor();
    const listed = async (address) => {
      await page.waitForURL(address);
      await page.locator('#browser-view[aria-busy=false]').waitFor({ state: 'attached' });
    };
    await page.getByLabel('Sort by').selectOption('taken');
    await listed(/sort=taken$/);
    await page.getByLabel('Order', { exact: true }).selectOption('DESC');
    await listed(/sort=taken&order=DESC$/);
    const order = await page.locator('#folder-pictures .cell-name').allTextContents();
    assert.deepEqual(order, ['quay-morning.jpg', 'quay-xmp-gps.jpg']);
    assert.match(page.url(), /#\/photo\/places\?sort=taken&order=DESC$/);

    await page.goto(`${server.url}#/photo`);
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    await page.getByLabel('Sort by').selectOption('taken');
    await listed(/#\/photo\?sort=taken$/);
    const top = await page.locator('#folder-pictures .cell-name').allTextContents();
    // Oldest first; the one without a date taken last (here: not on screen).
    assert.deepEqual(top.slice(0, 3), ['archive-scan.tif', 'bare-scan.tiff', 'crash-on-read.jpg']);

    await page.getByRole('link', { name: 'Timeline of this folder' }).click();
    await libraryShown(page);
    assert.equal(await page.getByRole('heading', { name: 'Timeline of /photo', exact: true }).count(), 1);
    await page.goto(`${server.url}#/timeline?folder=%2Fphoto%2Fplaces`);
    await page.getByRole('heading', { name: 'Timeline of /photo/places' }).waitFor();
    await found(page, '2 pictures');
    assert.deepEqual(await names(page), ['quay-morning.jpg', 'quay-xmp-gps.jpg']);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('pictures of the timeline are selected and download together', async () => {
    const page = await loggedIn('alice', SIZES[0].options, '#/timeline');
    await libraryShown(page);
    await libraryCell(page, 'beach-walk.jpg').waitFor();
    await page.getByRole('checkbox', { name: /beach-walk\.jpg/ }).click();
    await page.getByRole('checkbox', { name: /river-delta\.nef/ }).click();
    const bar = page.getByRole('region', { name: 'Selection', exact: true });
    await bar.getByText('2 selected').waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      bar.getByRole('button', { name: 'Download' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'timeline.zip');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const size of SIZES) {
  test(`while the index reads (${size.name}), a bar shows how far and about how long is left`, async () => {
    const page = await loggedIn('alice', size.options);
    // The index's answers as a large rescan gives them, a second apart.
    let read = 2000;
    await page.route('**/webapi/entry.cgi*', async (route) => {
      const body = route.request().postData() ?? '';
      if (!body.includes('VORNA.Vaultry.Index')) {
        return route.fallback();
      }
      read += 1000;
      const share = { name: 'photo', path: '/photo', known: 60000, read, waiting: 60000 - read, unreadable: 0,
        last_full_pass: '2026-01-01T00:00:00Z', follows_events: true };
      return route.fulfill({ json: { success: true, data: { shares: [share] } } });
    });
    await page.goto(`${server.url}#/timeline`);
    const bar = page.getByRole('status');
    await bar.getByText(/of 60,000 · about \d+ minutes? left/).waitFor({ timeout: 20000 });
    const progress = page.getByRole('progressbar', { name: 'Pictures read by the index' });
    assert.equal(await progress.getAttribute('max'), '60000');
    assert.ok(Number(await progress.evaluate((p) => p.value)) > 2000);
    await shot(page, `timeline-index-progress-${size.name}.png`);
    await page.context().close();
  });
  }
});

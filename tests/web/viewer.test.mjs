// The viewer page in Debian's Chromium against the real web server, as a
// person uses it: by labels, roles and visible text.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, statSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { crc32 } from 'node:zlib';

import {
  CHROMIUM_ARGS, LOCALE, OVERFULL_COUNT, TIME_ZONE, ViewerServer, buildDir, canRun, chromiumPath, openPage,
} from './harness.mjs';

const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH');
const outputDir = process.env.ZUVAV_TEST_OUTPUT || join(buildDir, 'test-output', 'web');

let playwright;
let server;
let browser;

const WIDE = { viewport: { width: 1400, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };

const newPage = (options = WIDE, address = '') => openPage(browser, server.url, options, address);

async function logIn(page, user = 'alice') {
  await page.getByLabel('Account').fill(user);
  await page.getByLabel('Password').fill(server.passwords[user]);
  await page.getByRole('button', { name: 'Log in' }).click();
}

// Logged in, in the share's top folder, or where address says.
async function loggedIn(user = 'alice', options = WIDE, address = '') {
  const page = await newPage(options, address);
  await logIn(page, user);
  if (!address) {
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    await cell(page, 'archive-scan.tif').waitFor();
  }
  return page;
}

const cell = (page, name) => page.getByRole('button', { name, exact: true });
// A folder in the list of folders (the drawer on a phone), not its tile.
const folderButton = (page, name) => page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name, exact: true });
// A folder's tile above the pictures.
const folderTile = (page, name) => page.getByRole('region', { name: 'Folders in this folder' }).getByRole('button', { name: new RegExp(`^${name} \\(`) });

async function shownNames(page) {
  return page.locator('.cell-name').allTextContents();
}

// Names as people read them: case aside, numbers by value.
const naturally = new Intl.Collator('en', { numeric: true });

// The entries of a ZIP whose entries are stored: name -> bytes, read from
// its central directory, each checked against the CRC-32 it states.
function readStoredZip(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'no end of central directory');
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const entries = new Map();
  for (let i = 0; i < count; i += 1) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, 'central directory entry');
    const method = zip.readUInt16LE(at + 10);
    const crc = zip.readUInt32LE(at + 16);
    const size = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const extraLength = zip.readUInt16LE(at + 30);
    const commentLength = zip.readUInt16LE(at + 32);
    const local = zip.readUInt32LE(at + 42);
    const name = zip.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    assert.equal(method, 0, `${name} is stored`);
    const data = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    const bytes = zip.subarray(data, data + size);
    assert.equal(crc32(bytes) >>> 0, crc, `${name}: CRC-32`);
    entries.set(name, bytes);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

// The pictures of the share's top folder as the page should order them.
function expectedOrder(key, descending) {
  const names = readdirSync(server.share).filter((n) => /\.(jpe?g|tiff?|nef)$/i.test(n));
  const facts = names.map((name) => {
    const st = statSync(join(server.share, name));
    return { name, size: st.size, mtime: st.mtimeMs };
  });
  facts.sort((a, b) => (key === 'name' ? naturally.compare(a.name, b.name) : a[key] - b[key]) ||
    (Buffer.compare(Buffer.from(a.name), Buffer.from(b.name))));
  if (descending) {
    facts.reverse();
  }
  return facts.map((f) => f.name);
}

const shot = (page, name) => page.screenshot({ path: join(outputDir, name) });

async function metaRows(page, family) {
  const section = page.getByRole('region', { name: new RegExp(`^${family}`) });
  return section.locator('tr').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('th').textContent, row.querySelector('td').textContent,
  ]));
}

// Every thumbnail on screen shows a picture (its thumbnail, preview or
// download) or the placeholder.
function thumbnailsShown(page) {
  return page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('.cell-button')];
    return cells.length > 0 && cells.every((c) => c.dataset.thumb !== 'loading');
  }, null, { timeout: 60000 });
}

const familyHeadings = (page) => page.locator('#panel-meta .meta-section h3').allTextContents();

async function openPicture(page, name) {
  await cell(page, name).click();
  await page.getByRole('dialog', { name }).waitFor();
  await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
}

// The large view shows the original (or, for RAW and TIFF, the preview).
const pictureShown = (page, what = 'original') => page.locator(`#viewer[data-shown=${what}]`).waitFor();

// The size of the box the element takes on screen.
const box = (page, selector) => page.locator(selector).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});

describe('viewer page', { skip: why || false }, () => {
  before(async () => {
    playwright = await import('playwright-core');
    mkdirSync(outputDir, { recursive: true });
    server = new ViewerServer(); // stopped in after() even when it fails to start
    await server.start();
    browser = await playwright.chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a wrong password says so; the right one opens the folder view', async () => {
    const page = await newPage();
    await page.getByLabel('Account').fill('alice');
    await page.getByLabel('Password').fill('not the password');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByText('Wrong account or password.').waitFor();
    assert.equal(await page.locator('#browser-view').isVisible(), false);

    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    await cell(page, 'harbour-at-dusk.jpg').waitFor();
    assert.equal(await page.getByRole('list', { name: 'About this folder' }).textContent(),
      'Read-write' + 'Indexed');
    const folders = await page.getByRole('list', { name: 'In this folder' }).getByRole('button').allTextContents();
    assert.deepEqual(folders, ['big', 'empty', 'overfull', 'places', 'private-alice', 'private-bob', 'trips']);

    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the page names an icon of its own, which loads from its origin as a picture', async () => {
    const page = await newPage();
    const href = await page.locator('link[rel="icon"]').getAttribute('href');
    const address = new URL(href, page.url());
    assert.equal(address.origin, new URL(page.url()).origin);
    const answer = await page.request.get(address.href);
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()['content-type'], 'image/svg+xml');
    // Drawn as a picture under the page's own policy.
    const width = await page.evaluate((source) => new Promise((done) => {
      const image = new Image();
      image.onload = () => done(image.naturalWidth);
      image.onerror = () => done(0);
      image.src = source;
    }), address.href);
    assert.ok(width > 0, 'the icon does not draw');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('name, size and date in the locale; sorting by the server', async () => {
    const page = await loggedIn('bob');
    assert.equal(await page.getByRole('list', { name: 'About this folder' }).textContent(),
      'Read-only' + 'Indexed');
    assert.deepEqual(await shownNames(page), expectedOrder('name', false).slice(0, (await shownNames(page)).length));
    // 1687000000 s is 17 June 2023, 13:06 in Oslo; 33,067 bytes.
    assert.match(await cell(page, 'harbour-at-dusk.jpg').textContent(), /33[.,]1 kB17 Jun 2023, 13:06/);

    for (const [by, dir, key] of [['Size', 'Descending', 'size'], ['Date', 'Ascending', 'mtime'], ['Name', 'Descending', 'name']]) {
      const names = expectedOrder(key === 'name' ? 'name' : key, dir === 'Descending');
      await page.getByLabel('Sort by').selectOption({ label: by });
      await page.getByLabel('Order').selectOption({ label: dir });
      await page.locator('.cell-name').first().filter({ hasText: names[0] }).waitFor();
      await page.waitForFunction((first) => document.querySelector('.cell-name')?.textContent === first, names[0]);
      const shown = await shownNames(page);
      assert.deepEqual(shown, names.slice(0, shown.length), `${by} ${dir}`);
    }
    await page.context().close();
  });

  test('a picture opens with its metadata; arrows move, Escape closes', async () => {
    const page = await loggedIn();
    await openPicture(page, 'harbour-at-dusk.jpg');
    assert.deepEqual(await familyHeadings(page), ['EXIF (9)', 'IPTC (2)', 'XMP (1)']);
    const exif = new Map(await metaRows(page, 'EXIF'));
    // Camera time, no zone: shown as it was taken, not shifted to Oslo.
    assert.equal(exif.get('Date and Time (original)'), '14 Jun 2023, 21:08:33');
    assert.equal(exif.get('Artist'), 'Ingrid Solberg');
    const xmp = new Map(await metaRows(page, 'XMP'));
    assert.equal(xmp.get('Title'), 'Harbour at dusk' + 'nb-NO: Havna i skumringen');
    await pictureShown(page);
    await shot(page, 'panel.png');

    await page.keyboard.press('ArrowRight');
    await page.getByRole('dialog', { name: 'hostile-caption.jpg' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('dialog', { name: 'harbour-at-dusk.jpg' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    // The focus is back on the picture, and arrows move through the grid.
    const focused = (name) => page.waitForFunction((n) => document.activeElement?.getAttribute('aria-label') === n, name);
    await focused('harbour-at-dusk.jpg');
    await page.keyboard.press('ArrowRight');
    await focused('hostile-caption.jpg');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'hostile-caption.jpg' }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('markup and control characters in metadata stay text', async () => {
    const page = await loggedIn();
    await openPicture(page, 'hostile-caption.jpg');
    const iptc = new Map(await metaRows(page, 'IPTC'));
    assert.equal(iptc.get('Caption'), '<img src=x onerror=alert(1)>');
    const xmp = new Map(await metaRows(page, 'XMP'));
    assert.equal(xmp.get('Title'), '<script>alert(2)</script>' + 'fr-FR: <b>gras</b>');
    const exif = new Map(await metaRows(page, 'EXIF'));
    assert.equal(exif.get('Artist'), 'Bell<U+0007> and escape<U+001B>[31m red');
    assert.equal(await page.locator('#panel img[src="x"], #panel script, #panel b').count(), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("another user's picture cannot be reached", async () => {
    const page = await loggedIn('bob');
    const answers = await page.evaluate(async () => {
      const hex = (s) => [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, '0')).join('');
      const path = hex('/photo/private-alice/secret.jpg');
      const out = {};
      for (const api of ['VORNA.Vaultry.Download', 'VORNA.Vaultry.Preview']) {
        const r = await fetch(`/webapi/entry.cgi?api=${api}&version=1&method=get&path=${path}`);
        out[api] = [r.headers.get('content-type'), await r.text()];
      }
      return out;
    });
    for (const [api, [type, body]] of Object.entries(answers)) {
      assert.match(type, /application\/json/, api);
      assert.equal(JSON.parse(body).error.code, 105, api);
    }
    await page.context().close();
  });

  test('downloads and previews come typed by their bytes, named, and cached by their tag', async () => {
    const page = await loggedIn();
    const answers = await page.evaluate(async () => {
      const hex = (s) => [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, '0')).join('');
      const get = async (api, path, headers = {}) => {
        const r = await fetch(`/webapi/entry.cgi?api=${api}&version=1&method=get&path=${hex(path)}`, { headers, cache: 'no-store' });
        const h = (name) => r.headers.get(name);
        return { status: r.status, type: h('content-type'), disposition: h('content-disposition'),
          nosniff: h('x-content-type-options'), etag: h('etag'), modified: h('last-modified'), bytes: (await r.arrayBuffer()).byteLength };
      };
      const photo = await get('VORNA.Vaultry.Download', '/photo/harbour-at-dusk.jpg');
      return {
        photo,
        again: await get('VORNA.Vaultry.Download', '/photo/harbour-at-dusk.jpg', { 'If-None-Match': photo.etag }),
        notes: await get('VORNA.Vaultry.Download', '/photo/notes.jpg'),
        raw: await get('VORNA.Vaultry.Preview', '/photo/river-delta.nef'),
      };
    });
    assert.equal(answers.photo.status, 200);
    assert.equal(answers.photo.type, 'image/jpeg');
    assert.match(answers.photo.disposition, /^inline;.*harbour-at-dusk\.jpg/);
    assert.equal(answers.photo.nosniff, 'nosniff');
    assert.equal(answers.photo.bytes, statSync(join(server.share, 'harbour-at-dusk.jpg')).size);
    assert.equal(new Date(answers.photo.modified).getTime() / 1000, 1687000000);
    assert.equal(answers.again.status, 304);
    assert.equal(answers.notes.type, 'application/octet-stream');
    assert.equal(answers.raw.type, 'image/jpeg');
    assert.match(answers.raw.disposition, /river-delta-preview\.jpg/);
    assert.notEqual(answers.raw.etag, null);
    await page.context().close();
  });

  test('a picture that crashes its reader shows an error and the page goes on', async (t) => {
    if (!(await server.callsAreContained())) {
      t.skip('calls run inside the workers: a crash would take the worker down');
      return;
    }
    const page = await loggedIn();
    await openPicture(page, 'crash-on-read.jpg');
    await page.getByText('This file could not be read.').waitFor();
    await page.getByRole('button', { name: 'Next picture' }).click();
    await page.getByRole('dialog', { name: 'fjord-crossing.jpg' }).waitFor();
    await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
    assert.equal(await page.getByText('This file could not be read.').isVisible(), false);
    assert.deepEqual(await familyHeadings(page), ['EXIF (9)', 'IPTC (2)', 'XMP (1)']);
    await page.context().close();
  });

  test('RAW and TIFF show through their previews, a picture without one as a placeholder', async () => {
    const page = await loggedIn();
    const thumb = (name) => cell(page, name).locator('.cell-thumb');
    await thumbnailsShown(page);
    for (const name of ['river-delta.nef', 'archive-scan.tif']) {
      assert.equal(await cell(page, name).getAttribute('data-thumb'), 'shown', name);
      assert.ok(await thumb(name).evaluate((c) => c.width) >= 160, name);
    }
    for (const name of ['bare-scan.tiff', 'notes.jpg']) {
      assert.equal(await cell(page, name).getAttribute('data-thumb'), 'none', name);
      assert.match(await thumb(name).getAttribute('class'), /placeholder/, name);
    }
    await shot(page, 'folder.png');

    // The RAW file's large view is its largest preview at the preview's own
    // size (1200 x 800, more than the 1024 thumbnail shown first), never the
    // original; the summary gives the picture's own size.
    await openPicture(page, 'river-delta.nef');
    await pictureShown(page, 'preview');
    await page.waitForFunction(() => document.getElementById('viewer-preview').width === 1200);
    assert.deepEqual(await page.locator('#viewer-preview').evaluate((c) => [c.width, c.height]), [1200, 800]);
    await page.getByRole('region', { name: 'Summary' }).getByText('4000 × 2667').waitFor();
    assert.equal(await page.locator('#viewer-image').getAttribute('src'), null);
    await shot(page, 'raw-large-view.png');
    await page.context().close();
  });

  test('a folder of 10,000 pictures opens with only its first screen in the document', async () => {
    const page = await loggedIn();
    await folderButton(page, 'big').click();
    await page.getByRole('heading', { name: '/photo/big', exact: true }).waitFor();
    await page.locator('#picture-count').getByText('10,000 pictures').waitFor();
    await cell(page, 'img-00001.jpg').waitFor();
    const first = await page.locator('.cell').count();
    assert.ok(first > 0 && first < 200, `${first} cells in the document`);
    await thumbnailsShown(page);
    await shot(page, 'big-folder.png');

    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = grid.scrollHeight; });
    await cell(page, 'img-10000.jpg').waitFor();
    assert.ok(await page.locator('.cell').count() < 200);
    assert.equal(await cell(page, 'img-00001.jpg').count(), 0);
    await page.context().close();
  });

  test("another user's private folder says it cannot be read; the page goes on", async () => {
    const page = await loggedIn('bob');
    await folderButton(page, 'private-alice').click();
    await page.getByRole('alert').getByText('This folder cannot be read.').waitFor();
    assert.equal(await page.getByRole('heading', { name: '/photo', exact: true }).isVisible(), true);
    await page.getByRole('button', { name: 'Dismiss message' }).click();
    await folderButton(page, 'private-bob').click();
    await page.getByRole('heading', { name: '/photo/private-bob', exact: true }).waitFor();
    await cell(page, 'secret.jpg').waitFor();
    await page.context().close();
  });

  test('a lost session brings back the login form', async () => {
    const page = await loggedIn();
    await thumbnailsShown(page);
    await page.waitForFunction(() => document.querySelectorAll('.tile[data-cover=loading]').length === 0);
    await page.context().clearCookies();
    await folderButton(page, 'trips').click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await page.getByText('Your session has ended. Please log in again.').waitFor();
    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    // Back where it was going, not at the share's top.
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    await cell(page, 'lofoten.jpg').waitFor();
    await page.context().close();
  });


  test('the large view: fitted, zoomed by double click, keys and Ctrl+wheel, full screen, Escape', async () => {
    const page = await loggedIn();
    await openPicture(page, 'glacier.jpg');
    await pictureShown(page);
    const stage = await box(page, '#viewer-stage');
    // Over the whole window, beside the information.
    assert.equal(stage.left, 0);
    assert.ok(stage.width > 900 && stage.height > 800, JSON.stringify(stage));
    await shot(page, 'large-view.png');
    const scale = () => page.locator('#viewer-stage').evaluate((e) => Number(e.dataset.scale));
    assert.equal(await scale(), 1);

    await page.locator('#viewer-stage').dblclick({ position: { x: 300, y: 300 } });
    assert.ok(await scale() >= 2, 'double click zooms in');
    // Dragging pans the zoomed picture.
    const before = await page.locator('#viewer-frame').evaluate((e) => e.style.transform);
    await page.mouse.move(500, 500);
    await page.mouse.down();
    await page.mouse.move(600, 560, { steps: 5 });
    await page.mouse.up();
    assert.notEqual(await page.locator('#viewer-frame').evaluate((e) => e.style.transform), before);
    await shot(page, 'large-view-zoomed.png');
    await page.locator('#viewer-stage').dblclick();
    assert.equal(await scale(), 1, 'a second double click fits it again');

    await page.keyboard.press('+');
    await page.keyboard.press('+');
    assert.ok(Math.abs(await scale() - 1.5625) < 0.001);
    await page.keyboard.press('-');
    assert.ok(Math.abs(await scale() - 1.25) < 0.001);
    await page.keyboard.press('0');
    await page.mouse.move(400, 400);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -300);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => Number(document.getElementById('viewer-stage').dataset.scale) > 1.5);
    await page.getByRole('button', { name: 'Zoom out' }).click();
    await page.getByRole('button', { name: 'Zoom in' }).click();

    // Previous and next by the buttons at the picture's sides.
    await page.getByRole('button', { name: 'Next picture' }).click();
    await page.getByRole('dialog', { name: 'harbour-at-dusk.jpg' }).waitFor();
    assert.equal(await scale(), 1, 'another picture starts fitted');
    await page.getByRole('button', { name: 'Previous picture' }).click();
    await page.getByRole('dialog', { name: 'glacier.jpg' }).waitFor();

    await page.getByRole('button', { name: 'Full screen' }).click();
    await page.waitForFunction(() => document.fullscreenElement?.id === 'viewer');
    await page.getByRole('button', { name: 'Full screen' }).click();
    await page.waitForFunction(() => document.fullscreenElement === null);

    // The information can be hidden; the picture then takes the width.
    await page.getByRole('button', { name: 'Information' }).click();
    assert.equal(await page.locator('#panel').isVisible(), false);
    assert.equal((await box(page, '#viewer-stage')).width, 1400);
    await page.getByRole('button', { name: 'Information' }).click();
    assert.equal(await page.locator('#panel').isVisible(), true);

    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the original downloads byte for byte, as an attachment', async () => {
    const page = await loggedIn();
    await openPicture(page, 'mountain-lake.jpg');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Download the original' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'mountain-lake.jpg');
    const saved = join(outputDir, 'downloaded-mountain-lake.jpg');
    await download.saveAs(saved);
    assert.ok(readFileSync(saved).equals(readFileSync(join(server.share, 'mountain-lake.jpg'))));
    const disposition = await page.evaluate(async () => {
      const link = document.getElementById('viewer-download').href;
      return (await fetch(link)).headers.get('content-disposition');
    });
    assert.match(disposition, /^attachment; filename="mountain-lake\.jpg"/);
    await page.context().close();
  });

  test('the address holds folder, order and picture: reload, Back and Forward land there', async () => {
    const page = await loggedIn();
    await folderButton(page, 'trips').click();
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    await openPicture(page, 'lofoten.jpg');
    assert.match(page.url(), /#\/photo\/trips\?open=lofoten\.jpg$/);
    await page.reload();
    await page.getByRole('dialog', { name: 'lofoten.jpg' }).waitFor();
    await pictureShown(page);

    await page.goBack();
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    await cell(page, 'glacier.jpg').waitFor();
    await page.goForward();
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    await page.goForward();
    await page.getByRole('dialog', { name: 'lofoten.jpg' }).waitFor();

    // Closing goes back to the folder, as Back does.
    await page.getByRole('button', { name: 'Close the picture' }).click();
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    assert.match(page.url(), /#\/photo\/trips$/);

    // The breadcrumb leads up.
    const crumbs = page.getByRole('navigation', { name: 'Folder path' });
    assert.equal(await crumbs.textContent(), 'phototrips');
    await crumbs.getByRole('button', { name: 'photo' }).click();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a link to a picture in an order, opened logged out, lands there after the login', async () => {
    const page = await newPage(WIDE, '#/photo?sort=size&order=DESC&open=glacier.jpg');
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await logIn(page);
    await page.getByRole('dialog', { name: 'glacier.jpg' }).waitFor();
    assert.equal(await page.getByLabel('Sort by').inputValue(), 'size');
    assert.equal(await page.getByLabel('Order').inputValue(), 'DESC');
    // Next follows the order of the address.
    const bySize = expectedOrder('size', true);
    await page.getByRole('button', { name: 'Next picture' }).click();
    await page.getByRole('dialog', { name: bySize[bySize.indexOf('glacier.jpg') + 1] }).waitFor();
    await page.context().close();
  });

  test('the open picture follows a new order and closes when its folder is left', async () => {
    const page = await loggedIn();
    await openPicture(page, 'glacier.jpg');
    // Next by name...
    await page.getByRole('button', { name: 'Next picture' }).click();
    await page.getByRole('dialog', { name: 'harbour-at-dusk.jpg' }).waitFor();
    await page.evaluate(() => { location.hash = '#/photo?sort=mtime&open=harbour-at-dusk.jpg'; });
    await page.waitForFunction(() => document.getElementById('sort-by').value === 'mtime');
    await page.getByRole('dialog', { name: 'harbour-at-dusk.jpg' }).waitFor();
    // ...then by date, as the grid now shows them.
    const byDate = expectedOrder('mtime', false);
    await page.getByRole('button', { name: 'Next picture' }).click();
    await page.getByRole('dialog', { name: byDate[byDate.indexOf('harbour-at-dusk.jpg') + 1] }).waitFor();
    assert.equal(await page.locator('.cell-button[aria-current=true]').getAttribute('aria-label'),
      byDate[byDate.indexOf('harbour-at-dusk.jpg') + 1]);

    await page.evaluate(() => { location.hash = '#/photo/trips'; });
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(await page.locator('#viewer').isVisible(), false);
    await page.getByRole('button', { name: 'Up one folder' }).click();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    assert.equal(await page.locator('#viewer').isVisible(), false);
    await page.context().close();
  });

  test('a phone: nothing wider than the screen, folders in a drawer, the picture across it with its controls', async () => {
    const page = await loggedIn('alice', PHONE);
    await thumbnailsShown(page);
    const overflow = () => page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      wide: [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && getComputedStyle(e).visibility !== 'hidden' && (r.right > innerWidth + 0.5 || r.left < -0.5);
      }).map((e) => e.id || e.className),
    }));
    assert.deepEqual(await overflow(), { page: 390, wide: [] });
    const columns = await page.locator('.cell').evaluateAll((cells) => new Set(cells.map((c) => c.getBoundingClientRect().left)).size);
    assert.equal(columns, 3);
    await shot(page, 'phone-folder.png');

    const toggle = page.getByRole('button', { name: 'Folders' });
    await toggle.tap();
    await folderButton(page, 'trips').waitFor();
    await page.waitForFunction(() => document.getElementById('folders').getBoundingClientRect().left === 0);
    await shot(page, 'phone-drawer.png');
    await folderButton(page, 'trips').tap();
    await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await page.goBack();
    await cell(page, 'archive-scan.tif').waitFor();

    await cell(page, 'harbour-at-dusk.jpg').tap();
    await page.getByRole('dialog', { name: 'harbour-at-dusk.jpg' }).waitFor();
    await pictureShown(page);
    const image = await box(page, '#viewer-stage');
    assert.equal(image.left, 0);
    assert.equal(image.width, 390);
    for (const name of ['Close the picture', 'Next picture', 'Zoom in', 'Information']) {
      const control = await page.getByRole('button', { name }).boundingBox();
      assert.ok(control.x >= 0 && control.y >= 0 && control.x + control.width <= 390 && control.y + control.height <= 844, name);
      assert.ok(control.width >= 44 && control.height >= 44, `${name}: ${control.width} x ${control.height}`);
    }
    assert.deepEqual((await overflow()).wide, []);
    await shot(page, 'phone-large-view.png');

    // A swipe to the left is the next picture, a pinch zooms.
    const touch = (type, points) => page.locator('#viewer-stage').evaluate((stage, [kind, list]) => {
      for (const [id, x, y] of list) {
        stage.dispatchEvent(new PointerEvent(kind, { pointerId: id, pointerType: 'touch', isPrimary: id === 1, clientX: x, clientY: y, bubbles: true }));
      }
    }, [type, points]);
    await touch('pointerdown', [[1, 300, 300]]);
    await touch('pointermove', [[1, 200, 305]]);
    await touch('pointerup', [[1, 120, 305]]);
    await page.getByRole('dialog', { name: 'hostile-caption.jpg' }).waitFor();
    await touch('pointerdown', [[1, 180, 300], [2, 210, 300]]);
    await touch('pointermove', [[1, 120, 300], [2, 270, 300]]);
    await touch('pointerup', [[1, 120, 300], [2, 270, 300]]);
    assert.ok(await page.locator('#viewer-stage').evaluate((e) => Number(e.dataset.scale)) > 2);

    await page.getByRole('button', { name: 'Information' }).tap();
    await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
    const panel = await box(page, '#panel');
    assert.ok(panel.top > 300 && panel.width === 390, JSON.stringify(panel));
    await shot(page, 'phone-information.png');
    await page.getByRole('button', { name: 'Close the picture' }).tap();
    await page.getByRole('dialog').waitFor({ state: 'hidden' });

    // The narrowest phone: still three columns, nothing wider.
    await page.setViewportSize({ width: 320, height: 640 });
    await page.waitForFunction(() => [...document.querySelectorAll('.cell')].every((c) => c.getBoundingClientRect().width < 110));
    assert.equal(await page.locator('.cell').evaluateAll((cells) => new Set(cells.map((c) => c.getBoundingClientRect().left)).size), 3);
    assert.deepEqual(await overflow(), { page: 320, wide: [] });
    await thumbnailsShown(page);
    await shot(page, 'phone-320.png');
    await cell(page, 'hostile-caption.jpg').tap();
    await page.getByRole('dialog', { name: 'hostile-caption.jpg' }).waitFor();
    assert.deepEqual((await overflow()).wide, []);
    await shot(page, 'phone-320-large-view.png');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('where the host has the thumbnail service, the grid asks it for 256 pixels and the large view for 1024', async () => {
    const context = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE, ...WIDE });
    // The service's answer, stood in for by one upright JPEG of 900 x 600.
    const asked = [];
    await context.route(/api=VORNA\.Vaultry\.Thumbnail/, (route) => {
      asked.push(new URL(route.request().url()).searchParams.get('size'));
      return route.fulfill({ status: 200, contentType: 'image/jpeg', body: readFileSync(join(server.share, 'trips', 'lofoten.jpg')) });
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => assert.fail(String(error)));
    await page.goto(server.url);
    await logIn(page);
    await thumbnailsShown(page);
    assert.deepEqual([...new Set(asked)], ['256']);
    assert.deepEqual(await cell(page, 'river-delta.nef').locator('canvas').evaluate((c) => [c.width, c.height]), [256, 171]);
    await openPicture(page, 'river-delta.nef');
    await pictureShown(page, 'preview');
    assert.deepEqual(asked.at(-1), '1024');
    // Then the RAW file's largest embedded preview, larger than that.
    await page.waitForFunction(() => document.getElementById('viewer-preview').width === 1200);
    assert.deepEqual(await page.locator('#viewer-preview').evaluate((c) => [c.width, c.height]), [1200, 800]);
    await context.close();
  });

  test('a portrait stored sideways stands upright in the grid and in the large view', async () => {
    const page = await loggedIn();
    await thumbnailsShown(page);
    const thumb = await cell(page, 'portrait-sideways.jpg').locator('.cell-thumb').evaluate((c) => [c.width, c.height]);
    assert.ok(thumb[1] > thumb[0], `thumbnail ${thumb}`);
    const landscape = await cell(page, 'glacier.jpg').locator('.cell-thumb').evaluate((c) => [c.width, c.height]);
    assert.ok(landscape[0] > landscape[1], `thumbnail ${landscape}`);
    await cell(page, 'portrait-sideways.jpg').scrollIntoViewIfNeeded();
    await shot(page, 'upright-grid.png');

    await openPicture(page, 'portrait-sideways.jpg');
    await pictureShown(page);
    // The preview that comes first, and the original. The thumbnail that
    // serves as the preview may arrive after the original on a busy machine:
    // wait until it is drawn (a canvas starts at 300 x 150).
    await page.waitForFunction(() => {
      const c = document.getElementById('viewer-preview');
      return c.width !== 300 || c.height !== 150;
    });
    assert.deepEqual(await page.locator('#viewer-preview').evaluate((c) => c.height > c.width), true);
    assert.deepEqual(await page.locator('#viewer-image').evaluate((img) => [img.naturalWidth, img.naturalHeight]), [800, 1200]);
    const shown = await box(page, '#viewer-image');
    const rendered = await page.locator('#viewer-image').evaluate((img) => {
      // The picture's box inside its fitted element.
      const scale = Math.min(img.clientWidth / img.naturalWidth, img.clientHeight / img.naturalHeight);
      return [img.naturalWidth * scale, img.naturalHeight * scale];
    });
    assert.ok(rendered[1] > rendered[0] && shown.height > 0);
    await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
    assert.match(await page.locator('.summary-list').textContent(), /Size800 × 1200/);
    await shot(page, 'upright-large-view.png');
    await page.context().close();
  });

  test('a GPS picture shows its exact decimal position and a link to the map; the panel reads', async () => {
    const page = await loggedIn();
    await openPicture(page, 'lighthouse-gps.jpg');
    const summary = page.getByRole('region', { name: 'Summary' });
    // From the file's rationals: 60deg 23' 31.4567", 5deg 19' 20.9876". The
    // printed whole seconds would give 60.391944, 5.322500.
    await summary.getByText('60.392071, 5.322497').waitFor();
    const link = summary.getByRole('link', { name: 'Show on OpenStreetMap' });
    assert.equal(await link.getAttribute('href'),
      'https://www.openstreetmap.org/?mlat=60.392071&mlon=5.322497#map=16/60.392071/5.322497');
    assert.match(await summary.textContent(), /CameraOrvik K7.*Exposure1\/250 s.*ApertureF5\.6.*ISO200.*Taken20 Jun 2023, 16:40:00/);
    await pictureShown(page);
    await summary.getByText('1000 × 667').waitFor();
    // The page still loads nothing from elsewhere.
    const policy = await page.evaluate(async () => (await fetch('/')).headers.get('content-security-policy'));
    assert.match(policy, /^default-src 'self'(;|$)/);

    // Two lines stay two lines; IPTC and XMP dates in the locale.
    const iptc = new Map(await metaRows(page, 'IPTC'));
    assert.equal(iptc.get('Caption'), 'The lighthouse\nat the harbour mouth');
    assert.equal(iptc.get('Date Created'), '20 Jun 2023');
    const xmp = new Map(await metaRows(page, 'XMP'));
    assert.equal(xmp.get('Create Date'), '20 Jun 2023, 16:40:00 UTC+02:00');
    // Pointers are folded under "technical", not gone.
    const technical = page.locator('.meta-technical').first();
    assert.equal(await technical.locator('summary').textContent(), 'Technical (2 rows)');
    assert.equal(await page.getByRole('row', { name: /Exif IFD Pointer/ }).isVisible(), false);
    await technical.locator('summary').click();
    assert.equal(await page.getByRole('row', { name: /Exif IFD Pointer/ }).isVisible(), true);
    // A family folds away.
    await page.locator('.meta-section > summary', { hasText: 'XMP' }).click();
    assert.equal(await page.getByRole('row', { name: /Create Date/ }).isVisible(), false);
    await shot(page, 'gps-panel.png');
    await page.context().close();
  });

  test('a file whose metadata cannot be read says so; an empty folder says so where the grid is', async () => {
    const page = await loggedIn();
    await openPicture(page, 'notes.jpg');
    await page.getByText('The metadata of this picture could not be read.').waitFor();
    assert.equal(await page.locator('#panel-meta .meta-section').count(), 0);
    await page.getByText('This picture cannot be shown.').waitFor();
    await shot(page, 'unreadable.png');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });

    await folderButton(page, 'empty').click();
    await page.getByRole('heading', { name: '/photo/empty', exact: true }).waitFor();
    const message = await box(page, '#grid-empty');
    const toolbar = await box(page, '.toolbar');
    assert.ok(message.top - toolbar.bottom < 5, `${message.top} below ${toolbar.bottom}`);
    assert.equal(await page.getByText('No pictures in this folder.').isVisible(), true);
    await shot(page, 'empty-folder.png');
    await page.context().close();
  });

  test(`a folder of ${OVERFULL_COUNT.toLocaleString('en')} pictures: every one reachable, thumbnails only for what is on screen`, async () => {
    const page = await loggedIn();
    const open = new Set();
    const inFlight = { most: 0, started: 0, cancelled: 0, get now() { return open.size; } };
    const isPicture = (request) => /VORNA\.Vaultry\.(Thumbnail|Preview|Download)/.test(request.url());
    page.on('request', (request) => {
      if (isPicture(request)) {
        open.add(request);
        inFlight.started += 1;
        inFlight.most = Math.max(inFlight.most, open.size);
      }
    });
    const ended = (cancelled) => (request) => {
      if (open.delete(request) && cancelled) {
        inFlight.cancelled += 1;
      }
    };
    page.on('requestfinished', ended(false));
    page.on('requestfailed', ended(true));

    await folderButton(page, 'overfull').click();
    await page.getByRole('heading', { name: '/photo/overfull', exact: true }).waitFor();
    await page.locator('#picture-count').getByText(`${OVERFULL_COUNT.toLocaleString('en')} pictures`, { exact: true }).waitFor();
    await thumbnailsShown(page);
    const perScreen = await page.locator('.cell').count();

    // A fast scroll from the top to the end, a screen and more every frame.
    inFlight.most = inFlight.now;
    inFlight.started = 0;
    await page.locator('#grid').evaluate((grid) => new Promise((done) => {
      const step = () => {
        grid.scrollTop += grid.clientHeight * 1.5;
        if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) {
          done();
        } else {
          requestAnimationFrame(step);
        }
      };
      requestAnimationFrame(step);
    }));
    await cell(page, `img-${String(OVERFULL_COUNT).padStart(5, '0')}.jpg`).waitFor();
    await thumbnailsShown(page);
    console.log(`# fast scroll: ${inFlight.started} requests, at most ${inFlight.most} in flight, ` +
      `${inFlight.cancelled} cancelled, ${perScreen} cells per screen`);
    assert.ok(inFlight.most <= 2 * perScreen, `${inFlight.most} in flight for ${perScreen} cells on a screen`);
    assert.ok(inFlight.started < OVERFULL_COUNT / 10, `${inFlight.started} requests`);
    await shot(page, 'overfull-end.png');

    // Requests for cells scrolled away are cancelled: with answers held
    // back, the cells' requests are still open when the grid jumps on.
    await page.route(/VORNA\.Vaultry\.(Thumbnail|Preview)/, async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue().catch(() => {});
    });
    inFlight.cancelled = 0;
    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = grid.scrollHeight / 2; });
    await page.waitForFunction(() => document.querySelectorAll('.cell-button[data-thumb=loading]').length > 0);
    await page.waitForEvent('request', (request) => isPicture(request));
    const held = inFlight.now;
    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('[aria-label="img-00001.jpg"]'));
    await page.unroute(/VORNA\.Vaultry\.(Thumbnail|Preview)/);
    await thumbnailsShown(page);
    assert.ok(held > 0 && inFlight.cancelled >= held, `${inFlight.cancelled} of ${held} open requests cancelled`);

    // The last pictures come from the windows after the first listing, in
    // the same order.
    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = grid.scrollHeight; });
    await cell(page, `img-${String(OVERFULL_COUNT).padStart(5, '0')}.jpg`).waitFor();
    const names = await shownNames(page);
    assert.equal(names.at(-1), `img-${String(OVERFULL_COUNT).padStart(5, '0')}.jpg`);
    await openPicture(page, names.at(-1));
    assert.equal(await page.locator('#viewer-position').textContent(), `${OVERFULL_COUNT.toLocaleString('en')} of ${OVERFULL_COUNT.toLocaleString('en')}`);
    await page.context().close();
  });

  test('the words follow the browser\'s language', async () => {
    const page = await newPage({ ...WIDE, locale: 'de-DE' });
    await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
    await page.getByLabel('Konto').fill('alice');
    await page.getByLabel('Passwort').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Anmelden' }).click();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    assert.equal(await page.getByRole('list', { name: 'Über diesen Ordner' }).textContent(), 'Lesen und schreiben' + 'Indiziert');
    await page.getByText('16 Bilder').waitFor();
    await openPicture(page, 'glacier.jpg');
    await page.getByRole('button', { name: 'Bild schließen' }).waitFor();
    await shot(page, 'german.png');
    await page.context().close();
  });
  test('folders are tiles with a cover and a count above the pictures; a level of folders is not empty', async () => {
    mkdirSync(join(server.share, 'levels', 'inner'), { recursive: true });
    copyFileSync(join(server.share, 'glacier.jpg'), join(server.share, 'levels', 'inner', 'glacier.jpg'));
    for (const [options, name] of [[WIDE, 'desktop'], [PHONE, 'phone']]) {
      const page = await loggedIn('alice', options);
      const trips = folderTile(page, 'trips');
      await trips.waitFor();
      assert.equal(await trips.getAttribute('aria-label'), 'trips (1 picture)');
      assert.equal(await folderTile(page, 'big').getAttribute('aria-label'), 'big (10,000 pictures)');
      await page.waitForFunction(() => document.querySelectorAll('.tile[data-cover=loading]').length === 0);
      assert.equal(await trips.getAttribute('data-cover'), 'shown');
      // Above the pictures of the level.
      assert.ok((await trips.boundingBox()).y < (await cell(page, 'archive-scan.tif').boundingBox()).y);
      await thumbnailsShown(page);
      await shot(page, `${name}-folder-tiles.png`);
      // A tap on the tile goes down a level: no drawer needed.
      await (options === PHONE ? trips.tap() : trips.click());
      await page.getByRole('heading', { name: '/photo/trips', exact: true }).waitFor();
      await cell(page, 'lofoten.jpg').waitFor();
      assert.equal(await page.locator('#folders').getAttribute('data-open'), 'false');

      await page.goto(`${server.url}#/photo/levels`);
      await folderTile(page, 'inner').waitFor();
      assert.ok(await page.getByText('No pictures in this folder.').isHidden());
      await page.context().close();
    }
  });

  test('names are in natural order: case aside, numbers by value, accents beside their letter', async () => {
    const folder = join(server.share, 'natural');
    mkdirSync(join(folder, 'Album 10'), { recursive: true });
    mkdirSync(join(folder, 'album 9'), { recursive: true });
    const names = ['IMG_10.jpg', 'img_9.jpg', 'a10.jpg', 'A2.jpg', 'Äpfel.jpg', 'apfel2.jpg', 'Zebra.jpg', 'b.jpg'];
    for (const name of names) {
      copyFileSync(join(server.share, 'glacier.jpg'), join(folder, name));
    }
    const page = await loggedIn('bob', WIDE, '#/photo/natural');
    await cell(page, 'Zebra.jpg').waitFor();
    assert.deepEqual(await shownNames(page),
      ['A2.jpg', 'a10.jpg', 'Äpfel.jpg', 'apfel2.jpg', 'b.jpg', 'img_9.jpg', 'IMG_10.jpg', 'Zebra.jpg']);
    assert.deepEqual(await page.locator('.tile-name').allTextContents(), ['album 9', 'Album 10']);
    await page.getByLabel('Order').selectOption({ label: 'Descending' });
    await page.waitForFunction(() => document.querySelector('.cell-name')?.textContent === 'Zebra.jpg');
    assert.deepEqual((await shownNames(page)).slice(0, 3), ['Zebra.jpg', 'IMG_10.jpg', 'img_9.jpg']);
    await page.context().close();
  });

  test('pictures are selected by tick, Shift, Ctrl and Ctrl+A, and several download as one ZIP of the very files', async () => {
    const page = await loggedIn();
    await thumbnailsShown(page);
    const tick = (name) => page.getByRole('checkbox', { name: `Select ${name}` });
    const count = page.getByRole('region', { name: 'Selection' }).locator('.selection-count');
    await tick('beach-walk.jpg').click();
    await count.filter({ hasText: '1 selected' }).waitFor();
    // Shift takes the range, Ctrl one more.
    await cell(page, 'fjord-crossing.jpg').click({ modifiers: ['Shift'] });
    await count.filter({ hasText: '3 selected' }).waitFor();
    await cell(page, 'glacier.jpg').click({ modifiers: ['Control'] });
    await count.filter({ hasText: '4 selected' }).waitFor();
    assert.equal(await tick('crash-on-read.jpg').getAttribute('aria-checked'), 'true');
    assert.equal(await page.getByRole('dialog').count(), 0, 'a click that selects opens nothing');
    await shot(page, 'desktop-selection.png');
    await page.keyboard.press('Control+a');
    await count.filter({ hasText: '16 selected' }).waitFor();
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByRole('region', { name: 'Selection' }).waitFor({ state: 'hidden' });

    const chosen = ['beach-walk.jpg', 'glacier.jpg', 'river-delta.nef'];
    for (const name of chosen) {
      await tick(name).click();
    }
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download', exact: true }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'photo.zip');
    const saved = join(outputDir, 'downloaded-selection.zip');
    await download.saveAs(saved);
    const entries = readStoredZip(readFileSync(saved));
    assert.deepEqual([...entries.keys()], chosen);
    for (const name of chosen) {
      assert.ok(entries.get(name).equals(readFileSync(join(server.share, name))), name);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a download the server refuses is said in words, never saved: a file the user may not read, an ended session', async () => {
    copyFileSync(join(server.share, 'glacier.jpg'), join(server.share, 'root-only.jpg'));
    chmodSync(join(server.share, 'root-only.jpg'), 0o600);
    const page = await loggedIn();
    let saved = 0;
    page.on('download', () => { saved += 1; });
    await openPicture(page, 'root-only.jpg');
    await page.getByRole('link', { name: 'Download the original' }).click();
    await page.getByRole('alert').filter({ hasText: '“root-only.jpg” cannot be downloaded: you may not read it, or it is gone.' }).waitFor();
    await shot(page, 'desktop-download-refused.png');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });

    // In a selection the refused file is named, and no ZIP is saved.
    await page.getByRole('checkbox', { name: 'Select glacier.jpg' }).click();
    await page.getByRole('checkbox', { name: 'Select root-only.jpg' }).click();
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.locator('#notice').filter({ hasText: '“root-only.jpg” cannot be downloaded' }).waitFor();
    await page.getByRole('button', { name: 'Clear' }).click();

    // A session that ended brings the login, and after it the picture.
    await openPicture(page, 'glacier.jpg');
    await page.context().clearCookies();
    await page.getByRole('link', { name: 'Download the original' }).click();
    await page.getByText('Your session has ended. Please log in again.').waitFor();
    assert.equal(saved, 0);
    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('dialog', { name: 'glacier.jpg' }).waitFor();
    await page.context().close();
  });

  test('a session that ends while the grid scrolls brings the login at once, and after it the same place', async () => {
    const page = await loggedIn('alice', WIDE, '#/photo/big');
    await cell(page, 'img-00001.jpg').waitFor();
    await thumbnailsShown(page);
    await page.context().clearCookies();
    const rowHeight = await page.locator('.cell').first().evaluate((c) => c.getBoundingClientRect().height + 10);
    await page.locator('#grid').evaluate((grid, by) => { grid.scrollTop = by; }, rowHeight * 200);
    await page.getByText('Your session has ended. Please log in again.').waitFor();
    await shot(page, 'desktop-session-ended.png');
    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('heading', { name: '/photo/big', exact: true }).waitFor();
    await page.waitForFunction(() => document.getElementById('grid').scrollTop > 0);
    const firstShown = await page.locator('.cell-name').evaluateAll((names) => {
      const top = document.getElementById('grid').getBoundingClientRect().top;
      return names.find((n) => n.getBoundingClientRect().top >= top)?.textContent;
    });
    assert.ok(Number(/img-(\d+)/.exec(firstShown)[1]) > 500, firstShown);
    await page.context().close();
  });

  test('a phone: three square columns upright, more across, sharp thumbnails, a header that makes way', async () => {
    const context = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE, ...PHONE, deviceScaleFactor: 3 });
    const sizes = new Set();
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (url.searchParams.get('api') === 'VORNA.Vaultry.Thumbnail') {
        sizes.add(url.searchParams.get('size'));
      }
    });
    const page = await context.newPage();
    await page.goto(server.url);
    await logIn(page);
    await thumbnailsShown(page);
    const cells = () => page.locator('.cell').evaluateAll((list) => list.map((c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, width: r.width, height: r.height };
    }));
    const upright = await cells();
    assert.equal(new Set(upright.map((c) => c.left)).size, 3);
    for (const c of upright) {
      assert.equal(c.width, c.height, 'square');
      assert.ok(c.width >= 120 && c.width <= 130, `${c.width}`);
    }
    // Three device pixels to a CSS pixel: the grid asks for 512.
    assert.ok(sizes.has('512'), [...sizes].join());
    assert.deepEqual(await cell(page, 'harbour-at-dusk.jpg').locator('canvas').evaluate((c) => [c.width, c.height]), [512, 341]);
    // The picture fills its square: no bars beside a portrait.
    assert.equal(await cell(page, 'portrait-sideways.jpg').locator('canvas').evaluate((c) => getComputedStyle(c).objectFit), 'cover');
    const chrome = () => page.evaluate(() => document.querySelector('.top').getBoundingClientRect().height +
      document.querySelector('.toolbar').getBoundingClientRect().height);
    assert.ok(await chrome() <= 844 * 0.15, `${await chrome()} px of header and toolbar`);
    await shot(page, 'phone-grid.png');
    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = 0; grid.scrollBy(0, 300); });
    await page.waitForFunction(() => document.querySelector('.top').getBoundingClientRect().height === 0);
    await shot(page, 'phone-grid-scrolled.png');
    await page.locator('#grid').evaluate((grid) => grid.scrollBy(0, -200));
    await page.waitForFunction(() => document.querySelector('.top').getBoundingClientRect().height > 0);

    await page.setViewportSize({ width: 844, height: 390 });
    await page.waitForFunction(() => new Set([...document.querySelectorAll('.cell')].map((c) => c.getBoundingClientRect().left)).size > 3);
    await shot(page, 'phone-landscape.png');
    await context.close();
  });

  test('dark mode follows the system, and the toggle is remembered', async () => {
    const page = await loggedIn();
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction((before) => getComputedStyle(document.documentElement).backgroundColor !== before, light);
    const dark = await background();
    const toggle = page.getByRole('button', { name: 'Dark mode' });
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    await thumbnailsShown(page);
    await shot(page, 'desktop-dark.png');
    await toggle.click();
    assert.equal(await background(), light);
    await page.reload();
    await cell(page, 'glacier.jpg').waitFor();
    assert.equal(await background(), light, 'the choice outlives a reload');
    assert.equal(await page.getByRole('button', { name: 'Dark mode' }).getAttribute('aria-pressed'), 'false');
    await page.getByRole('button', { name: 'Dark mode' }).click();
    assert.equal(await background(), dark);
    await page.context().close();

    const phone = await loggedIn('alice', PHONE);
    await phone.emulateMedia({ colorScheme: 'dark' });
    await thumbnailsShown(phone);
    await shot(phone, 'phone-dark.png');
    await phone.context().close();
  });
  test('the panel: a maker said once, a position from XMP alone, folded families stay folded from picture to picture', async () => {
    const page = await loggedIn('alice', WIDE, '#/photo/places?open=quay-morning.jpg');
    await page.getByRole('dialog', { name: 'quay-morning.jpg' }).waitFor();
    await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
    await page.locator('#panel-meta summary').filter({ hasText: 'XMP' }).click();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('dialog', { name: 'quay-xmp-gps.jpg' }).waitFor();
    await page.locator('.summary-position').waitFor();
    const summary = await page.locator('.summary-list').evaluate((list) => Object.fromEntries(
      [...list.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(summary.Camera, 'ORVIK K7 MARK II');
    assert.equal(await page.locator('.summary-position').textContent(), '60.392072, 5.322497');
    assert.match(await page.getByRole('link', { name: 'Show on OpenStreetMap' }).getAttribute('href'), /mlat=60\.392072&mlon=5\.322497/);
    const open = await page.locator('#panel-meta details.meta-section').evaluateAll((all) => all.map((d) => [d.dataset.family, d.open]));
    assert.deepEqual(open, [['exif', true], ['iptc', true], ['xmp', false]]);
    await shot(page, 'desktop-panel-xmp-position.png');
    await page.context().close();
  });

  test('the large view: Space plays a slideshow, Home and End, the wheel zooms about the pointer, a pinch may start on an arrow', async () => {
    const page = await loggedIn();
    await openPicture(page, 'beach-walk.jpg');
    await pictureShown(page);
    await page.keyboard.press('End');
    await page.getByRole('dialog', { name: expectedOrder('name', false).at(-1) }).waitFor();
    await page.keyboard.press('Home');
    await page.getByRole('dialog', { name: expectedOrder('name', false)[0] }).waitFor();

    await page.keyboard.press(' ');
    const slideshow = page.getByRole('button', { name: 'Slideshow' });
    assert.equal(await slideshow.getAttribute('aria-pressed'), 'true');
    await page.getByLabel('Seconds per picture').selectOption('2');
    await page.getByRole('dialog', { name: expectedOrder('name', false)[1] }).waitFor({ timeout: 20000 });
    await page.keyboard.press(' ');
    assert.equal(await slideshow.getAttribute('aria-pressed'), 'false');

    const stage = await box(page, '#viewer-stage');
    await page.mouse.move(stage.left + stage.width / 3, stage.top + stage.height / 3);
    await page.mouse.wheel(0, -300);
    await page.waitForFunction(() => Number(document.getElementById('viewer-stage').dataset.scale) > 1.5);
    await page.keyboard.press('0');

    // Two fingers, the first on the arrow: still a pinch.
    await page.locator('#viewer-stage').evaluate((stageElement) => {
      const next = document.getElementById('viewer-next');
      const r = next.getBoundingClientRect();
      const at = (target, kind, id, x, y) => target.dispatchEvent(new PointerEvent(kind, {
        pointerId: id, pointerType: 'touch', isPrimary: id === 1, clientX: x, clientY: y, bubbles: true,
      }));
      const [x1, y1] = [r.left + r.width / 2, r.top + r.height / 2];
      at(next, 'pointerdown', 1, x1, y1);
      at(stageElement, 'pointerdown', 2, x1 - 100, y1);
      at(next, 'pointermove', 1, x1 + 20, y1);
      at(stageElement, 'pointermove', 2, x1 - 300, y1);
      at(next, 'pointerup', 1, x1 + 20, y1);
      at(stageElement, 'pointerup', 2, x1 - 300, y1);
    });
    assert.ok(await page.locator('#viewer-stage').evaluate((e) => Number(e.dataset.scale)) > 1.5);
    await page.keyboard.press('0');

    // Full screen: the controls go after two seconds at rest, a move brings them back.
    await page.keyboard.press('f');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'viewer');
    await page.waitForFunction(() => document.getElementById('viewer').dataset.idle === 'true', null, { timeout: 10000 });
    await page.mouse.move(stage.left + 50, stage.top + 50);
    await page.waitForFunction(() => document.getElementById('viewer').dataset.idle === 'false');
    await page.keyboard.press('f');
    await page.waitForFunction(() => document.fullscreenElement === null);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

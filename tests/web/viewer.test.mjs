// The viewer page in Debian's Chromium against the real web server, as a
// person uses it: by labels, roles and visible text.
import assert from 'node:assert/strict';
import { mkdirSync, statSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CHROMIUM_ARGS, LOCALE, TIME_ZONE, ViewerServer, buildDir, canRun, chromiumPath,
} from './harness.mjs';

const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH');
const outputDir = process.env.ZUVAV_TEST_OUTPUT || join(buildDir, 'test-output', 'web');

let playwright;
let server;
let browser;

async function newPage() {
  const context = await browser.newContext({
    locale: LOCALE, timezoneId: TIME_ZONE, viewport: { width: 1280, height: 800 },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Uncaught/.test(msg.text())) {
      page.problems.push(msg.text());
    }
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('dialog', (dialog) => {
    page.problems.push(`a dialog opened: ${dialog.message()}`);
    dialog.dismiss();
  });
  await page.goto(server.url);
  return page;
}

async function loggedIn(user = 'alice') {
  const page = await newPage();
  await page.getByLabel('Account').fill(user);
  await page.getByLabel('Password').fill(server.passwords[user]);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
  await cell(page, 'archive-scan.tif').waitFor();
  return page;
}

const cell = (page, name) => page.getByRole('button', { name, exact: true });

async function shownNames(page) {
  return page.locator('.cell-name').allTextContents();
}

// The pictures of the share's top folder as the page should order them.
function expectedOrder(key, descending) {
  const names = readdirSync(server.share).filter((n) => /\.(jpe?g|tiff?|nef)$/i.test(n));
  const facts = names.map((name) => {
    const st = statSync(join(server.share, name));
    return { name, size: st.size, mtime: st.mtimeMs };
  });
  facts.sort((a, b) => (a[key] - b[key]) || (Buffer.compare(Buffer.from(a.name), Buffer.from(b.name))));
  if (descending) {
    facts.reverse();
  }
  return facts.map((f) => f.name);
}

async function metaRows(page, family) {
  const section = page.getByRole('region', { name: new RegExp(`^${family}`) });
  return section.locator('tr').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('th').textContent, row.querySelector('td').textContent,
  ]));
}

// Every thumbnail on screen shows a picture: its preview, its download or
// the placeholder.
function thumbnailsShown(page) {
  return page.waitForFunction(() => [...document.querySelectorAll('.cell-thumb')]
    .every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 60000 });
}

async function openPicture(page, name) {
  await cell(page, name).click();
  await page.getByRole('dialog', { name }).waitFor();
  await page.locator('#panel-meta[aria-busy=false]').waitFor({ state: 'attached' });
}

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
      'You can change this folder' + 'Indexed for search');
    const folders = await page.getByRole('list', { name: 'In this folder' }).getByRole('button').allTextContents();
    assert.deepEqual(folders, ['big', 'overfull', 'private-alice', 'private-bob', 'trips']);

    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('name, size and date in the locale; sorting by the server', async () => {
    const page = await loggedIn('bob');
    assert.equal(await page.getByRole('list', { name: 'About this folder' }).textContent(),
      'Read-only' + 'Indexed for search');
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
    const headings = await page.locator('#panel-meta h3').allTextContents();
    assert.deepEqual(headings, ['EXIF (9)', 'IPTC (2)', 'XMP (1)']);
    const exif = new Map(await metaRows(page, 'EXIF'));
    // Camera time, no zone: shown as it was taken, not shifted to Oslo.
    assert.equal(exif.get('Date and Time (original)'), '14 Jun 2023, 21:08:33');
    assert.equal(exif.get('Artist'), 'Ingrid Solberg');
    const xmp = new Map(await metaRows(page, 'XMP'));
    assert.equal(xmp.get('Title'), 'Harbour at dusk' + 'nb-NO: Havna i skumringen');
    await page.locator('#panel-image').evaluate((img) => img.decode());
    await thumbnailsShown(page);
    await page.screenshot({ path: join(outputDir, 'panel.png') });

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
    assert.deepEqual(await page.locator('#panel-meta h3').allTextContents(), ['EXIF (9)', 'IPTC (2)', 'XMP (1)']);
    await page.context().close();
  });

  test('RAW and TIFF show through their previews, a picture without one as a placeholder', async () => {
    const page = await loggedIn();
    const thumb = (name) => cell(page, name).locator('img');
    await thumbnailsShown(page);
    const raw = await thumb('river-delta.nef').evaluate((img) => [img.naturalWidth, img.currentSrc]);
    assert.equal(raw[0], 160);
    assert.match(raw[1], /VORNA\.Vaultry\.Preview/);
    assert.equal(await thumb('archive-scan.tif').evaluate((img) => img.naturalWidth), 160);
    assert.match(await thumb('bare-scan.tiff').getAttribute('class'), /placeholder/);
    assert.match(await thumb('notes.jpg').getAttribute('class'), /placeholder/);
    await page.screenshot({ path: join(outputDir, 'folder.png') });

    await openPicture(page, 'river-delta.nef');
    await page.waitForFunction(() => document.getElementById('panel-image').complete);
    assert.equal(await page.locator('#panel-image').evaluate((img) => img.naturalWidth), 1200);
    await page.screenshot({ path: join(outputDir, 'raw-panel.png') });
    await page.context().close();
  });

  test('a folder of 10,000 pictures opens with only its first screen in the document', async () => {
    const page = await loggedIn();
    await page.getByRole('button', { name: 'big', exact: true }).click();
    await page.getByRole('heading', { name: '/photo/big', exact: true }).waitFor();
    await page.getByText('10,000 pictures').waitFor();
    await cell(page, 'img-00001.jpg').waitFor();
    const first = await page.locator('.cell').count();
    assert.ok(first > 0 && first < 200, `${first} cells in the document`);
    await thumbnailsShown(page);
    await page.screenshot({ path: join(outputDir, 'big-folder.png') });

    await page.locator('#grid').evaluate((grid) => { grid.scrollTop = grid.scrollHeight; });
    await cell(page, 'img-10000.jpg').waitFor();
    assert.ok(await page.locator('.cell').count() < 200);
    assert.equal(await cell(page, 'img-00001.jpg').count(), 0);
    await page.context().close();
  });

  test('a folder that holds more than one listing says how many it holds', async () => {
    const page = await loggedIn();
    await page.getByRole('button', { name: 'overfull', exact: true }).click();
    await page.getByText('Showing the first 10,000 of 10,001 pictures').waitFor();
    await page.context().close();
  });

  test("another user's private folder says it cannot be read; the page goes on", async () => {
    const page = await loggedIn('bob');
    await page.getByRole('button', { name: 'private-alice', exact: true }).click();
    await page.getByRole('alert').getByText('This folder cannot be read.').waitFor();
    assert.equal(await page.getByRole('heading', { name: '/photo', exact: true }).isVisible(), true);
    await page.getByRole('button', { name: 'Dismiss message' }).click();
    await page.getByRole('button', { name: 'private-bob', exact: true }).click();
    await page.getByRole('heading', { name: '/photo/private-bob', exact: true }).waitFor();
    await cell(page, 'secret.jpg').waitFor();
    await page.context().close();
  });

  test('a lost session brings back the login form', async () => {
    const page = await loggedIn();
    await page.context().clearCookies();
    await page.getByRole('button', { name: 'trips', exact: true }).click();
    await page.getByRole('heading', { name: 'Log in' }).waitFor();
    await page.getByText('Your session has ended. Please log in again.').waitFor();
    await page.getByLabel('Password').fill(server.passwords.alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await cell(page, 'harbour-at-dusk.jpg').waitFor();
    await page.context().close();
  });
});

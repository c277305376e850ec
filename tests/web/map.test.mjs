// The map in Debian's Chromium against the real web server, its tiles
// switched off (the tests reach no network): the index's places as
// clusters with their counts on a plain background with a grid of latitude
// and longitude, splitting as the map zooms in, a click on one showing that
// place's pictures, which open the large view.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { clusterBox } from '../../web/js/map.js';
import {
  CHROMIUM_ARGS, ViewerServer, buildDir, canRun, chromiumPath, openPage,
} from './harness.mjs';

const why = canRun() || (chromiumPath() ? '' : 'no chromium on PATH');
const outputDir = process.env.ZUVAV_TEST_OUTPUT || join(buildDir, 'test-output', 'web');

// Where the share's pictures were taken (EXIF positions): the travels
// folder and the gallery's lighthouse.
const TAKEN = [
  ['bryggen-wharf.jpg', 60.3975, 5.3240], ['bryggen-lanes.jpg', 60.3978, 5.3245],
  ['floyen-view.jpg', 60.3947, 5.3433], ['oslo-opera.jpg', 59.9075, 10.7531],
  ['vigeland-park.jpg', 59.9270, 10.7003], ['tromso-cathedral.jpg', 69.6480, 18.9872],
  ['lighthouse-gps.jpg', 60.392071, 5.322497],
];

// The counts of the clusters at zoom, as the places' grid gathers them.
function expectedCounts(zoom) {
  const cells = new Map();
  for (const [, latitude, longitude] of TAKEN) {
    const key = clusterBox(latitude, longitude, zoom).join();
    cells.set(key, (cells.get(key) ?? 0) + 1);
  }
  return [...cells.values()].sort((a, b) => a - b);
}

test('a cluster\'s box is the cell of the places\' grid that holds it', () => {
  const cases = [
    [0, 60.4, 5.3, [0, 0, 90, 90]],
    [0, -33.9, -70.6, [-90, -90, 0, 0]],
    [2, 60.4, 5.3, [45, 0, 67.5, 22.5]],
    [2, 89.9, 179.9, [67.5, 157.5, 90, 180]],
    [4, 59.9075, 10.7531, [56.25, 5.625, 61.875, 11.25]],
  ];
  for (const [zoom, latitude, longitude, box] of cases) {
    assert.deepEqual(clusterBox(latitude, longitude, zoom), box, `${zoom} ${latitude} ${longitude}`);
  }
  // Bergen and Oslo part at a town's zoom; Bergen's pictures part at a street's.
  assert.deepEqual(expectedCounts(2), [1, 6]);
  assert.deepEqual(expectedCounts(6), [1, 2, 4]);
  assert.ok(expectedCounts(14).length >= 5);
});

let playwright;
let server;
let browser;

const WIDE = { viewport: { width: 1400, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };
const shot = (page, name) => page.screenshot({ path: join(outputDir, name) });

// Until the indexer has read every picture of the share.
async function indexRead(at = server) {
  const login = await fetch(`${at.url}webapi/auth.cgi`, {
    method: 'POST', body: new URLSearchParams({ method: 'login', account: 'alice', passwd: at.passwords.alice }),
  });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const until = Date.now() + 120000;
  while (Date.now() < until) {
    const answer = await (await fetch(`${at.url}webapi/entry.cgi?api=VORNA.Vaultry.Index&version=1&method=status`, {
      headers: { cookie },
    })).json();
    const share = answer.data?.shares?.[0];
    if (share && share.known > 0 && share.waiting === 0 && share.read + share.unreadable === share.known) {
      return;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('the index was not read within 120 s');
}

// allowed: an origin beside the server's that the page may ask (tiles).
async function mapPage(options, { at = server, allowed = '' } = {}) {
  const page = await openPage(browser, at.url, options, '#map');
  page.setDefaultTimeout(15000);
  // Nothing leaves this machine: a request elsewhere is a fault (the map's
  // tiles are asked only once logged in, after this).
  page.on('request', (request) => {
    if (!request.url().startsWith(at.url) && !(allowed && request.url().startsWith(allowed))) {
      page.problems.push(`asked another origin: ${request.url()}`);
    }
  });
  await page.getByLabel('Account').fill('alice');
  await page.getByLabel('Password').fill(at.passwords.alice);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#map-view[aria-busy=false] .map-cluster').first().waitFor();
  return page;
}

const zoomShown = (page) => page.locator('#map-view').evaluate((e) => Number(e.dataset.zoom));

// The counts the clusters on the map show, smallest first, once their
// covers are drawn.
async function shownCounts(page) {
  await page.waitForFunction(() => document.querySelectorAll('.map-cluster-face[data-cover=loading]').length === 0);
  const counts = await page.locator('.map-cluster-count').allTextContents();
  return counts.map(Number).sort((a, b) => a - b);
}

// The cluster that shows count.
const clusterOf = (page, count) => page.getByRole('button', { name: `${count} pictures here`, exact: true });

describe('map', { skip: why || false }, () => {
  before(async () => {
    playwright = await import('playwright-core');
    mkdirSync(outputDir, { recursive: true });
    server = new ViewerServer();
    await server.start({ travels: true });
    await indexRead();
    browser = await playwright.chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const [size, options] of [['desktop', WIDE], ['phone', PHONE]]) {
    test(`${size}: clusters with their counts on a plain, labelled grid; a place's pictures open the large view`, async () => {
      const page = await mapPage(options);
      const canvas = page.locator('#map-canvas');
      assert.equal(await canvas.getAttribute('data-background'), 'plain');
      await page.getByText('Map tiles are switched off or cannot be reached').waitFor();
      assert.ok(await page.locator('.map-grid-line').count() >= 4);
      const labels = await page.locator('.map-grid-label').allTextContents();
      assert.ok(labels.some((l) => /^\d+(\.\d+)?° N$/.test(l)), labels.join(' | '));
      assert.ok(labels.some((l) => /^\d+(\.\d+)?° E$/.test(l)), labels.join(' | '));
      assert.equal(await page.locator('#view-map').getAttribute('aria-current'), 'page');

      // Every picture with a place is on the map, gathered as the index
      // gathers them at the map's zoom, each with its cover.
      const zoom = await zoomShown(page);
      assert.deepEqual(await shownCounts(page), expectedCounts(zoom), `zoom ${zoom}`);
      assert.equal(await page.locator('.map-cluster-face[data-cover=shown]').count(), expectedCounts(zoom).length);
      await shot(page, `map-${size}.png`);

      // The place's pictures, by date taken, open the large view with
      // previous and next over them; its information has a small map.
      const bergen = Math.max(...expectedCounts(zoom));
      await clusterOf(page, bergen).click();
      const place = page.getByRole('region', { name: 'Pictures at this place' });
      await place.getByText(`${bergen} pictures`).waitFor();
      const names = await place.locator('.place-cell').evaluateAll((cells) => cells.map((c) => c.getAttribute('aria-label')));
      assert.deepEqual(names, ['bryggen-wharf.jpg', 'bryggen-lanes.jpg', 'floyen-view.jpg', 'lighthouse-gps.jpg']);
      await page.waitForFunction(() => document.querySelectorAll('.place-cell[data-thumbnail=loading]').length === 0);
      await shot(page, `map-place-${size}.png`);
      await place.getByRole('button', { name: 'bryggen-wharf.jpg' }).click();
      const dialog = page.getByRole('dialog', { name: 'bryggen-wharf.jpg' });
      await dialog.waitFor();
      assert.equal(await page.locator('#viewer-position').textContent(), '1 of 4');
      await page.locator('#viewer[data-shown=original]').waitFor();
      const minimap = page.locator('.summary-minimap');
      // (On a phone the information is below the picture, folded away.)
      await minimap.locator('.place-map-pin').waitFor({ state: 'attached' });
      assert.equal(await minimap.getAttribute('data-background'), 'plain');
      await shot(page, `map-picture-${size}.png`);
      if (size === 'phone') {
        // The information below the picture, its small map sized once shown.
        await page.getByRole('button', { name: 'Information' }).click();
        await minimap.scrollIntoViewIfNeeded();
        await page.waitForFunction(() => document.querySelectorAll('.summary-minimap .map-grid-line').length > 0 &&
          document.querySelector('.summary-minimap .leaflet-pane svg')?.getBoundingClientRect().width > 100);
        await shot(page, 'map-picture-info-phone.png');
        await page.getByRole('button', { name: 'Information' }).click();
      }
      await page.getByRole('button', { name: 'Next picture' }).click();
      await page.getByRole('dialog', { name: 'bryggen-lanes.jpg' }).waitFor();
      await page.getByRole('button', { name: 'Close the picture', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      // Back on the map, where it was, the address still the map's.
      assert.equal(await place.isVisible(), true);
      assert.equal(new URL(page.url()).hash, '#map');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('tiles that cannot be reached leave the clusters on the plain grid; the policy names their origin alone', async () => {
    // A loopback port nothing listens on stands in for a tile server out
    // of reach.
    const tiles = 'http://127.0.0.1:9';
    const offline = new ViewerServer();
    try {
      await offline.start({ travels: true, mapTiles: `${tiles}/{z}/{x}/{y}.png` });
      const policy = (await fetch(offline.url)).headers.get('content-security-policy');
      assert.equal(policy, `default-src 'self'; img-src 'self' ${tiles}; frame-ancestors 'none'`);
      await indexRead(offline);
      const page = await mapPage(WIDE, { at: offline, allowed: `${tiles}/` });
      const asked = [];
      page.on('requestfailed', (request) => asked.push(request.url()));
      await page.locator('#map-canvas[data-background=plain]').waitFor();
      await page.getByText('Map tiles are switched off or cannot be reached').waitFor();
      const zoom = await zoomShown(page);
      assert.deepEqual(await shownCounts(page), expectedCounts(zoom));
      assert.ok(asked.every((url) => url.startsWith(`${tiles}/`)), asked.join(' '));
      await shot(page, 'map-unreachable-tiles-desktop.png');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      await offline.stop();
    }
  });

  test('zooming in splits a cluster; reload and the folders\' link land where the address says', async () => {
    const page = await mapPage(WIDE);
    const first = await zoomShown(page);
    const bergen = clusterOf(page, Math.max(...expectedCounts(first)));
    const where = await bergen.boundingBox();
    await page.mouse.move(where.x + where.width / 2, where.y + where.height / 2);
    // The wheel zooms about the pointer, one step at a time.
    while (await zoomShown(page) < 14) {
      const before = await zoomShown(page);
      await page.mouse.wheel(0, -300);
      await page.waitForFunction((z) => Number(document.getElementById('map-view').dataset.zoom) > z &&
        document.getElementById('map-view').getAttribute('aria-busy') === 'false', before);
    }
    const zoom = await zoomShown(page);
    const counts = await shownCounts(page);
    // Only Bergen is in view now, its pictures apart.
    assert.ok(counts.length >= 3, `zoom ${zoom}: ${counts}`);
    assert.ok(counts.every((n) => n < 4), `zoom ${zoom}: ${counts}`);
    await shot(page, 'map-zoomed-desktop.png');

    await page.reload();
    await page.locator('#map-view[aria-busy=false] .map-cluster').first().waitFor();
    await page.getByRole('link', { name: 'Folders' }).click();
    await page.getByRole('heading', { name: '/photo', exact: true }).waitFor();
    assert.equal(await page.locator('#map-view').isHidden(), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

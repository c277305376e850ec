// The page's address, language table and picture pattern, run in Node on
// their own.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { formatAddress, readAddress } from '../../web/js/address.js';
import {
  CLIP_EXTENSIONS, LISTED_PATTERN, MODULE_PICTURE_EXTENSIONS, PHONE_PICTURE_EXTENSIONS,
} from '../../web/js/file_kinds.js';
import { chooseLanguage, languageTable } from '../../web/js/texts.js';
import { repo } from './harness.mjs';

test('an address reads back as the place it was written from', () => {
  const places = [
    { folder: '/photo', sortBy: 'name', sortDir: 'ASC', open: '' },
    { folder: '/photo/trips', sortBy: 'size', sortDir: 'DESC', open: 'lofoten.jpg' },
    { folder: '/fotos/Ærøy 2023/#1 & ?', sortBy: 'mtime', sortDir: 'ASC', open: 'a b+c%20.jpg' },
  ];
  for (const place of places) {
    const address = formatAddress(place);
    assert.match(address, /^#\//);
    assert.deepEqual(readAddress(address), place, address);
  }
  assert.equal(formatAddress(places[0]), '#/photo');
});

test('an address that does not read leaves the page at its defaults', () => {
  const nowhere = { folder: '', sortBy: 'name', sortDir: 'ASC', open: '' };
  for (const hash of ['', '#', '#photo', '#/photo/../etc', '#/photo/./a', '#//photo', '#/%E0%A4%A', '#?open=a.jpg']) {
    assert.deepEqual(readAddress(hash), nowhere, hash);
  }
  // Parts that do not read fall back one by one.
  assert.deepEqual(readAddress('#/photo/?sort=owner&order=down&open=../x.jpg'),
    { folder: '/photo', sortBy: 'name', sortDir: 'ASC', open: '' });
});

test('"#map" is the map, and a share named map is still a folder', () => {
  assert.equal(readAddress('#map').view, 'map');
  assert.equal(readAddress('#map?z=4').view, 'map');
  assert.equal(formatAddress(readAddress('#map')), '#map');
  const share = { folder: '/map', sortBy: 'name', sortDir: 'ASC', open: '' };
  assert.deepEqual(readAddress(formatAddress(share)), share);
  assert.equal(readAddress('#mapping').view, undefined);
});

test('the language is the first of the browser\'s the table has', () => {
  assert.equal(chooseLanguage(['de-CH', 'en-US']), 'de');
  assert.equal(chooseLanguage(['fr-FR', 'DE']), 'de');
  assert.equal(chooseLanguage(['fr-FR', 'nb-NO']), 'en');
  assert.equal(chooseLanguage([]), 'en');
});

test('every text is in both languages, with the same placeholders', () => {
  const en = languageTable('en');
  const de = languageTable('de');
  assert.deepEqual(Object.keys(de).sort(), Object.keys(en).sort());
  const holes = (text) => JSON.stringify(text).match(/\{\w+\}/g)?.sort() ?? [];
  for (const key of Object.keys(en)) {
    assert.deepEqual(holes(de[key]), holes(en[key]), key);
    assert.equal(typeof de[key], typeof en[key], key);
  }
});

test('the page lists what "list" lists, then the pictures and clips phones write', () => {
  // The host's extension table, which the module's "list" reads, as its
  // header holds it.
  const source = readFileSync(join(repo, 'host/picture_extensions.h'), 'utf8');
  const table = /kPictureExtensions\[\] = \{([^}]*)\}/.exec(source);
  assert.ok(table, 'the extension table in the host header');
  const extensions = [...table[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
  assert.equal(extensions.length, 30);
  assert.deepEqual(MODULE_PICTURE_EXTENSIONS, extensions);
  // The module lists by that very table.
  assert.match(readFileSync(join(repo, 'src/ZuvavAzoduzAPI.cpp'), 'utf8'), /for \(const char\* extension : kPictureExtensions\)/);
  assert.deepEqual(PHONE_PICTURE_EXTENSIONS, ['heic', 'heif', 'hif', 'avif', 'webp', 'jxl']);
  assert.deepEqual(CLIP_EXTENSIONS, ['mp4', 'm4v', 'mov', '3gp', 'mkv', 'webm']);
  assert.equal(LISTED_PATTERN, [...extensions, ...PHONE_PICTURE_EXTENSIONS, ...CLIP_EXTENSIONS].map((e) => `*.${e}`).join(','));
});

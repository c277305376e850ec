// The page's text helpers, run in Node on their own: the cases a browser
// test would reach only with many crafted pictures.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserShows, formatExifDate, parseLangAlt, visibleText } from '../../web/js/format.js';

test('EXIF dates keep their wall-clock time; anything else is no date', () => {
  process.env.TZ = 'Pacific/Kiritimati'; // UTC+14: a shift would show
  const shown = formatExifDate('2023:06:14 21:08:33');
  assert.match(shown, /21:08:33|9:08:33/);
  assert.match(shown, /2023/);
  assert.match(formatExifDate('0099:01:02 03:04:05'), /99/);
  for (const text of ['0000:00:00 00:00:00', '2023:02:30 10:00:00', '2023:06:14 24:00:00',
    '2023-06-14 21:08:33', '2023:06:14 21:08:33 ', '', 'lang="x-default" 2023:06:14 21:08:33']) {
    assert.equal(formatExifDate(text), null, text);
  }
});

test('XMP language alternatives: the default first, the others beside it', () => {
  assert.deepEqual(parseLangAlt('lang="x-default" Harbour, at dusk, lang="nb-NO" Havna'),
    [{ lang: 'x-default', text: 'Harbour, at dusk' }, { lang: 'nb-NO', text: 'Havna' }]);
  assert.deepEqual(parseLangAlt('lang="de-DE" Brücke, lang="x-default" Bridge'),
    [{ lang: 'x-default', text: 'Bridge' }, { lang: 'de-DE', text: 'Brücke' }]);
  assert.deepEqual(parseLangAlt('lang="x-default" '), [{ lang: 'x-default', text: '' }]);
  for (const text of ['Harbour', 'a, lang="x-default" b', 'lang=x-default Harbour', '']) {
    assert.equal(parseLangAlt(text), null, text);
  }
});

test('control characters and direction overrides are shown, never printed raw', () => {
  assert.equal(visibleText('Bell\u0007 esc\u001b[31m del\u007f'), 'Bell<U+0007> esc<U+001B>[31m del<U+007F>');
  assert.equal(visibleText('nul\u0000 cr\r csi\u009b'), 'nul<U+0000> cr<U+000D> csi<U+009B>');
  assert.equal(visibleText('abc\u202egpj.exe'), 'abc<U+202E>gpj.exe');
  assert.equal(visibleText('two\nlines\tand tab'), 'two\nlines\tand tab');
  assert.equal(visibleText('<img src=x onerror=alert(1)>'), '<img src=x onerror=alert(1)>');
});

test('formats the browser shows itself, by extension in any case', () => {
  assert.deepEqual(['a.JPG', 'b.jpeg', 'c.png', 'd.gif', 'e.bmp', 'f.jpe'].map(browserShows), [true, true, true, true, true, true]);
  assert.deepEqual(['a.nef', 'b.tif', 'c.TIFF', 'd.dng', 'jpg', 'e.jpg.raw'].map(browserShows), [false, false, false, false, false, false]);
});

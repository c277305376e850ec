// The page's text helpers, run in Node on their own: the cases a browser
// test would reach only with many crafted pictures.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  browserShows, formatExifDate, formatIsoDate, mapLink, parseLangAlt, parsePrintedCoordinate, valueText, visibleText,
} from '../../web/js/format.js';
import { isTechnical } from '../../web/js/panel.js';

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

test('metadata values keep their line breaks of any convention', () => {
  assert.equal(valueText('one\r\ntwo\rthree\nfour'), 'one\ntwo\nthree\nfour');
  assert.equal(valueText('bell\u0007\r\n'), 'bell<U+0007>\n');
});

test('IPTC and XMP dates in the locale, at the wall-clock time written, with their zone', () => {
  process.env.TZ = 'Pacific/Kiritimati';
  const cases = [
    ['2023-06-14', /^14 Jun 2023$|Jun 14, 2023/],
    ['2023-06', /June 2023/],
    ['2023-06-14T21:08:33+02:00', /21:08:33.*UTC\+02:00$|9:08:33.*UTC\+02:00$/],
    ['2023-06-14T21:08:33Z', /UTC$/],
    ['2023-06-14T21:08', /21:08|9:08/],
    ['21:08:33+0200', /21:08:33 UTC\+02:00$|9:08:33 .*UTC\+02:00$/],
  ];
  for (const [text, shown] of cases) {
    assert.match(formatIsoDate(text) ?? 'null', shown, text);
  }
  for (const text of ['2023-02-30', '2023-13', '2023-06-14T25:00', 'Bergen', '', '2023:06:14 21:08:33', '20230614']) {
    assert.equal(formatIsoDate(text), null, text);
  }
});

test('printed GPS coordinates read as decimal degrees, south and west negative', () => {
  const cases = [
    ['37deg 47\' 10"', 'North', 37 + 47 / 60 + 10 / 3600],
    ['122deg 25\' 9"', 'West', -(122 + 25 / 60 + 9 / 3600)],
    ['33deg 52.5\'', 'S', -(33 + 52.5 / 60)],
    ['0deg', 'E', 0],
  ];
  for (const [printed, ref, degrees] of cases) {
    assert.ok(Math.abs(parsePrintedCoordinate(printed, ref) - degrees) < 1e-12, printed);
  }
  for (const [printed, ref] of [['37deg 47\' 10"', ''], ['37deg 47\' 10"', 'Up'], ['37 47 10', 'N'], ['', 'N']]) {
    assert.equal(parsePrintedCoordinate(printed, ref), null, `${printed} ${ref}`);
  }
  assert.equal(mapLink(-33.875, 151.2),
    'https://www.openstreetmap.org/?mlat=-33.875000&mlon=151.200000#map=16/-33.875000/151.200000');
});

test('pointers, offsets, byte order, unknown data sets and histories are technical', () => {
  const technical = ['Exif IFD Pointer', 'GPS Info IFD Pointer', 'Strip Offsets', 'Byte Order', 'Unknown dataset',
    'History[1]/stEvt:action', 'Maker Note', 'Exif Version', 'JPEG Interchange Format Length'];
  const plain = ['Model', 'Exposure Time', 'Caption', 'Date and Time (original)', 'GPS Latitude', 'Title', 'Lens Model'];
  assert.deepEqual(technical.filter((label) => !isTechnical(label, '1')), []);
  assert.deepEqual(plain.filter((label) => isTechnical(label, 'x')), []);
  assert.equal(isTechnical('Caption', 'x'.repeat(5000)), true);
});

// The kinds of files the page lists, the pairing of live photos and a
// clip's length, run in Node on their own.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatDuration } from '../../web/js/clips.js';
import { isClip, isLiveStill, isPhonePicture, stemOf } from '../../web/js/file_kinds.js';
import { LivePhotos, countKinds } from '../../web/js/live_photos.js';

test('a name\'s kind is its extension, in any case', () => {
  const cases = [
    // name, clip, phone picture, live photo's still
    ['IMG_0001.HEIC', false, true, true],
    ['a.hif', false, true, true],
    ['a.avif', false, true, false],
    ['a.WebP', false, true, false],
    ['a.jxl', false, true, false],
    ['a.JPG', false, false, true],
    ['a.nef', false, false, false],
    ['VID.MOV', true, false, false],
    ['v.3gp', true, false, false],
    ['v.webm', true, false, false],
    ['mp4', false, false, false],
    ['.mov', false, false, false],
    ['notes.txt', false, false, false],
  ];
  for (const [name, clip, phone, still] of cases) {
    assert.deepEqual([isClip(name), isPhonePicture(name), isLiveStill(name)], [clip, phone, still], name);
  }
  assert.equal(stemOf('IMG_1234.HEIC'), 'IMG_1234');
  assert.equal(stemOf('a.b.mov'), 'a.b');
});

test('a still and a clip of the same name are one live photo, within a window and across windows', () => {
  const named = (...names) => names.map((name) => ({ name }));
  const live = new LivePhotos();
  const first = live.pair(named('IMG_1.HEIC', 'IMG_1.MOV', 'IMG_2.JPG', 'VID_3.mp4', 'IMG_4.MOV', 'IMG_5.webp'));
  assert.deepEqual(first.map((e) => [e.name, e.clip]), [
    ['IMG_1.HEIC', 'IMG_1.MOV'], ['IMG_2.JPG', undefined], ['VID_3.mp4', undefined],
    ['IMG_4.MOV', undefined], ['IMG_5.webp', undefined],
  ]);
  // The clip of a still already shown comes in the next window; a second
  // clip of the same name stays a clip; a WebP pairs with nothing.
  const second = live.pair(named('IMG_2.MOV', 'IMG_2.mp4', 'IMG_5.mov'));
  assert.deepEqual(second.map((e) => e.name), ['IMG_2.mp4', 'IMG_5.mov']);
  assert.equal(first[1].clip, 'IMG_2.MOV');
  // In descending order the clip comes first.
  assert.deepEqual(new LivePhotos().pair(named('IMG_9.MOV', 'IMG_9.HEIC')).map((e) => [e.name, e.clip]),
    [['IMG_9.HEIC', 'IMG_9.MOV']]);
  assert.deepEqual(countKinds([...first, ...second]), { pictures: 3, clips: 4 });
});

test('a clip\'s length reads as a clock', () => {
  const cases = [[0, '0:00'], [2.04, '0:02'], [59.6, '1:00'], [723, '12:03'], [3723, '1:02:03'],
    [-1, ''], [Number.NaN, ''], [Infinity, ''], [null, ''], ['7', '']];
  for (const [seconds, shown] of cases) {
    assert.equal(formatDuration(seconds), shown, String(seconds));
  }
});

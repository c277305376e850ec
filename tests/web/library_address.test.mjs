// The addresses of the timeline and of a search, run in Node on their own.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatLibraryAddress, indexFilter, readLibraryAddress } from '../../web/js/library_address.js';

test('a timeline or search address reads back as the place it was written from', () => {
  const places = [
    { view: 'timeline', filter: {}, open: '', at: -1 },
    { view: 'timeline', filter: { folder: '/photo/Ærøy 2023/#1 & ?' }, open: '/photo/Ærøy 2023/#1 & ?/a b+c.jpg', at: 41 },
    { view: 'search', filter: { q: 'harbour "at dusk"', camera: 'Canon EOS 5D', from: '2019-07', to: '2019-07-14' }, open: '', at: -1 },
    { view: 'search', filter: { lens: 'EF 50mm f/1.8', rating: '3', type: 'raw', folder: '/photo' }, open: '/photo/a.nef', at: 0 },
  ];
  for (const place of places) {
    const address = formatLibraryAddress(place);
    assert.deepEqual(readLibraryAddress(address), place, address);
  }
  assert.equal(formatLibraryAddress(places[0]), '#/timeline');
  assert.equal(formatLibraryAddress({ view: 'search', filter: { q: 'a b', camera: 'X' } }), '#/search?q=a+b&camera=X');
});

test('what does not read is left out; a folder address is none of these', () => {
  const cases = [
    ['#/photo', null],
    ['#/timelines', null],
    ['#/photo/timeline', null],
    ['#/search?from=yesterday&to=2019-13-01x&rating=9&type=RAW&q=%20', { view: 'search', filter: {}, open: '', at: -1 }],
    ['#/search?rating=0&type=jp%20eg&from=2019-07-14T10:00', { view: 'search', filter: {}, open: '', at: -1 }],
    ['#/timeline?folder=photo&open=../etc/passwd&at=-3', { view: 'timeline', filter: {}, open: '', at: -1 }],
    ['#/timeline?folder=/photo/../etc&open=/photo//a.jpg&at=1.5', { view: 'timeline', filter: {}, open: '', at: -1 }],
    // A timeline takes no search words.
    ['#/timeline?q=harbour&camera=X', { view: 'timeline', filter: {}, open: '', at: -1 }],
    ['#/search/?q=boats', { view: 'search', filter: { q: 'boats' }, open: '', at: -1 }],
  ];
  for (const [hash, place] of cases) {
    assert.deepEqual(readLibraryAddress(hash), place, hash);
  }
});

test('the words of the address are the index\'s text', () => {
  assert.deepEqual(indexFilter({ q: 'boats', camera: 'X' }), { text: 'boats', camera: 'X' });
  assert.deepEqual(indexFilter({ folder: '/photo' }), { folder: '/photo' });
});

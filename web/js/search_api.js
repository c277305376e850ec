// The index's answers: pictures by a filter, counts per day, the names to
// suggest, and how far the index has read. A filter is {text, camera, lens,
// from, to, rating, type, folder, below}; what is empty is left out.
import { callApi, hexPath } from './api.js';

function filterParams(filter) {
  const params = {};
  for (const key of ['text', 'camera', 'lens', 'from', 'to', 'type']) {
    if (filter[key]) {
      params[key] = String(filter[key]);
    }
  }
  if (filter.rating) {
    params.rating = Number(filter.rating);
  }
  if (filter.folder) {
    params.folder = hexPath(filter.folder);
  }
  if (filter.below === false) {
    params.below = false;
  }
  return params;
}

// The share path of an answered picture (its path is hex of UTF-8 bytes).
function sharePath(hex) {
  const bytes = new Uint8Array((hex.match(/../g) ?? []).map((pair) => parseInt(pair, 16)));
  return new TextDecoder().decode(bytes);
}

// Newest first (pictures without a date taken last). Resolves to
// {pictures: [{path, name, size, taken, camera}], total}. With counted
// false the index answers the window alone, without counting every match
// (far cheaper when much matches), and total is null.
export async function queryPictures(filter, offset, limit,
  { sortBy = 'taken', sortDir = 'DESC', counted = true } = {}) {
  const data = await callApi('VORNA.Vaultry.Search', 1, 'query', {
    ...filterParams(filter), sort_by: sortBy, sort_direction: sortDir, offset, limit,
    ...(counted ? {} : { total: false }),
  });
  const items = Array.isArray(data?.items) ? data.items : [];
  return {
    pictures: items.filter((i) => i && typeof i.path === 'string' && typeof i.name === 'string' &&
      /^([0-9a-f]{2})+$/.test(i.path)).map((i) => ({
      path: sharePath(i.path),
      name: i.name,
      size: i.size,
      taken: typeof i.taken === 'string' ? i.taken : '',
      camera: typeof i.camera === 'string' ? i.camera : '',
    })),
    total: !counted ? null : Number.isInteger(data?.total) ? data.total : 0,
  };
}

// {days: [{day, count, place}] oldest first, undated}.
export async function picturesPerDay(filter) {
  const data = await callApi('VORNA.Vaultry.Search', 1, 'timeline', filterParams(filter));
  const days = (Array.isArray(data?.days) ? data.days : []).filter((d) =>
    d && /^\d{4}-\d{2}-\d{2}$/.test(d.day) && Number.isInteger(d.count) && d.count > 0);
  return {
    days: days.map((d) => ({ day: d.day, count: d.count, place: typeof d.place === 'string' ? d.place : '' })),
    undated: Number.isInteger(data?.undated) && data.undated > 0 ? data.undated : 0,
  };
}

// {cameras, lenses, keywords, places: [name], years: [number]}, most
// frequent first.
export async function searchFacets(filter = {}) {
  const data = await callApi('VORNA.Vaultry.Search', 1, 'facets', filterParams(filter));
  const names = (list) => (Array.isArray(list) ? list : [])
    .filter((e) => e && typeof e.name === 'string' && e.name !== '').map((e) => e.name);
  return {
    cameras: names(data?.cameras),
    lenses: names(data?.lenses),
    keywords: names(data?.keywords),
    places: names(data?.places),
    years: (Array.isArray(data?.years) ? data.years : []).filter((y) => Number.isInteger(y?.year)).map((y) => y.year),
  };
}

// Pictures read (or found unreadable) of those known, over the indexed
// shares the user may list, and whether a first scan is still finding
// them: {known, read, scanning}.
export async function indexProgress() {
  const data = await callApi('VORNA.Vaultry.Index', 1, 'status');
  let [known, read, scanning] = [0, 0, false];
  for (const share of Array.isArray(data?.shares) ? data.shares : []) {
    if (Number.isInteger(share?.known) && Number.isInteger(share?.read) && Number.isInteger(share?.unreadable)) {
      known += share.known;
      read += share.read + share.unreadable;
      scanning ||= share.last_full_pass === null;
    }
  }
  return { known, read, scanning };
}

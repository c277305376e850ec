// The addresses of the timeline and of a search: "#/timeline" (with
// "?folder=/photo/trips" for a folder and below) and
// "#/search?q=harbour&camera=…&from=2019-07-01&to=…", each with "open" (the
// open picture's share path) and "at" (its place in the list).

export const FILTER_KEYS = ['q', 'camera', 'lens', 'from', 'to', 'rating', 'type'];
const DATE = /^\d{4}(-\d{2}(-\d{2})?)?$/;

function validPath(path) {
  return path.startsWith('/') && !path.split('/').slice(1).some((s) => s === '' || s === '.' || s === '..');
}

// {view: 'timeline' | 'search', filter, open, at}, or null for an address
// of the folder view.
export function readLibraryAddress(hash) {
  const text = String(hash).replace(/^#/, '');
  const cut = text.indexOf('?');
  const view = (cut >= 0 ? text.slice(0, cut) : text).replace(/\/+$/, '');
  if (view !== '/timeline' && view !== '/search') {
    return null;
  }
  const params = new URLSearchParams(cut >= 0 ? text.slice(cut + 1) : '');
  const filter = {};
  const folder = params.get('folder') ?? '';
  if (folder && validPath(folder)) {
    filter.folder = folder;
  }
  if (view === '/search') {
    for (const key of FILTER_KEYS) {
      const value = (params.get(key) ?? '').trim();
      if (value && ((key !== 'from' && key !== 'to') || DATE.test(value)) &&
          (key !== 'rating' || /^[1-5]$/.test(value)) && (key !== 'type' || /^[a-z0-9]{1,16}$/.test(value))) {
        filter[key] = value;
      }
    }
  }
  const open = validPath(params.get('open') ?? '') ? params.get('open') : '';
  const at = /^\d{1,9}$/.test(params.get('at') ?? '') ? Number(params.get('at')) : -1;
  return { view: view.slice(1), filter, open, at: open ? at : -1 };
}

export function formatLibraryAddress({ view, filter, open = '', at = -1 }) {
  const params = new URLSearchParams();
  if (filter.folder) {
    params.set('folder', filter.folder);
  }
  if (view === 'search') {
    for (const key of FILTER_KEYS) {
      if (filter[key]) {
        params.set(key, filter[key]);
      }
    }
  }
  if (open) {
    params.set('open', open);
    if (at >= 0) {
      params.set('at', String(at));
    }
  }
  const query = params.toString();
  return `#/${view}${query ? `?${query}` : ''}`;
}

// The filter as the index takes it: the words are its "text".
export function indexFilter(filter) {
  const { q, ...rest } = filter;
  return q ? { ...rest, text: q } : rest;
}

export function sameFilter(a, b) {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].every((k) => (a[k] ?? '') === (b[k] ?? ''));
}

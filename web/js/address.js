// Where the page is, in its address: "#/photo/trips?sort=size&order=DESC&open=a.jpg"
// holds the folder, its order and the open picture, so that reload, Back,
// Forward, a bookmark and a link land there. "#map" is the map.

const SORT_KEYS = new Set(['name', 'size', 'mtime', 'taken']);

export const NOWHERE = Object.freeze({ folder: '', sortBy: 'name', sortDir: 'ASC', open: '' });
export const MAP = Object.freeze({ ...NOWHERE, view: 'map' });

// The place a fragment names; parts that do not read are left at their
// defaults (no folder: the page opens the first share).
export function readAddress(hash) {
  const text = String(hash).replace(/^#/, '');
  if (/^map(\?|$)/.test(text)) {
    return MAP;
  }
  const cut = text.indexOf('?');
  const pathPart = cut >= 0 ? text.slice(0, cut) : text;
  const params = new URLSearchParams(cut >= 0 ? text.slice(cut + 1) : '');
  let folder = '';
  try {
    folder = pathPart.split('/').map(decodeURIComponent).join('/');
  } catch {
    folder = '';
  }
  folder = folder.replace(/\/+$/, '');
  const segments = folder.split('/').slice(1);
  if (!folder.startsWith('/') || segments.some((s) => s === '' || s === '.' || s === '..')) {
    folder = '';
  }
  const sortBy = params.get('sort');
  const open = params.get('open') ?? '';
  return {
    folder,
    sortBy: SORT_KEYS.has(sortBy) ? sortBy : 'name',
    sortDir: params.get('order') === 'DESC' ? 'DESC' : 'ASC',
    open: folder && !open.includes('/') ? open : '',
  };
}

export function formatAddress({ folder, sortBy, sortDir, open, view }) {
  if (view === 'map') {
    return '#map';
  }
  const path = folder.split('/').map(encodeURIComponent).join('/');
  const params = new URLSearchParams();
  if (sortBy !== 'name') {
    params.set('sort', sortBy);
  }
  if (sortDir !== 'ASC') {
    params.set('order', sortDir);
  }
  if (open) {
    params.set('open', open);
  }
  const query = params.toString();
  return `#${path}${query ? `?${query}` : ''}`;
}

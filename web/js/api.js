// Talks to the web API: every call goes through callApi, and every failure,
// an error envelope or no answer at all, becomes one ApiError with a code.

export const NOT_LOGGED_IN = 106;
// The host knows no such API, method or version: a service this host lacks.
export const UNKNOWN_API = new Set([102, 103, 104]);
export const NO_ANSWER = 0; // the server could not be reached or answered no JSON
// The server does not answer to the name the page was opened by (HTTP 421).
export const WRONG_HOST = 421;

export class ApiError extends Error {
  constructor(code) {
    super(`web API error ${code}`);
    this.name = 'ApiError';
    this.code = code;
  }
}

// Share paths go to the server as the hex text of their UTF-8 bytes.
export function hexPath(path) {
  let hex = '';
  for (const byte of new TextEncoder().encode(path)) {
    hex += byte.toString(16).padStart(2, '0');
  }
  return hex;
}

export async function envelope(response) {
  if (response.status === WRONG_HOST) {
    throw new ApiError(WRONG_HOST);
  }
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(NO_ANSWER);
  }
  if (body === null || typeof body !== 'object') {
    throw new ApiError(NO_ANSWER);
  }
  if (body.success !== true) {
    const code = body.error && Number.isInteger(body.error.code) ? body.error.code : NO_ANSWER;
    throw new ApiError(code);
  }
  return body.data;
}

async function send(url, init) {
  let response;
  try {
    response = await fetch(url, { credentials: 'same-origin', cache: 'no-store', ...init });
  } catch {
    throw new ApiError(NO_ANSWER);
  }
  return envelope(response);
}

// One call with typed parameters; resolves to the answer's data.
export function callApi(api, version, method, params = {}) {
  return send('/webapi/entry.cgi', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api, version, method, params }),
  });
}

export function login(account, passwd) {
  const body = new URLSearchParams({ method: 'login', account, passwd });
  return send('/webapi/auth.cgi', { method: 'POST', body });
}

export function logout() {
  return send('/webapi/auth.cgi', { method: 'POST', body: new URLSearchParams({ method: 'logout' }) });
}

function fileUrl(api, path, extra = {}) {
  const query = new URLSearchParams({ api, version: '1', method: 'get', path: hexPath(path), ...extra });
  return `/webapi/entry.cgi?${query}`;
}

// The picture's own bytes; attachment: for saving rather than showing.
export function downloadUrl(path, { attachment = false } = {}) {
  return fileUrl('VORNA.Vaultry.Download', path, attachment ? { disposition: 'attachment' } : {});
}

// An embedded preview: the smallest one at least minWidth wide, or without
// minWidth the largest there is. It stands as stored: the answer's
// X-Picture-Orientation header says how to turn it upright.
export function previewUrl(path, minWidth) {
  return fileUrl('VORNA.Vaultry.Preview', path, minWidth ? { min_width: String(minWidth) } : {});
}

// An upright JPEG whose longer side is size (256 or 1024).
export function thumbnailUrl(path, size) {
  return fileUrl('VORNA.Vaultry.Thumbnail', path, { size: String(size) });
}

// Where the picture was taken: {latitude, longitude} or null.
export const pictureLocation = (path) =>
  callApi('VORNA.Vaultry.Location', 1, 'get', { path: hexPath(path) });

// The name pattern of the files "list" shows: the module's table of picture
// extensions, in its order.
export const PICTURE_EXTENSIONS = [
  'jpg', 'jpeg', 'jpe', 'bmp', 'png', 'tif', 'tiff', 'gif', 'arw', 'srf',
  'sr2', 'dcr', 'k25', 'kdc', 'cr2', 'crw', 'nef', 'mrw', 'ptx', 'pef',
  'raf', '3fr', 'erf', 'mef', 'mos', 'orf', 'rw2', 'dng', 'x3f', 'raw',
];

// The pictures of a folder from offset on, as "list" would list them there:
// the same files, the same order. Resolves to {pictures: [{name, size,
// mtime}], total}.
export async function listPictureWindow(folder, sortBy, sortDir, offset, limit) {
  const data = await callApi('VORNA.Vaultry.List', 2, 'list', {
    folder_path: folder, filetype: 'file', pattern: PICTURE_EXTENSIONS.map((e) => `*.${e}`).join(','),
    sort_by: sortBy, sort_direction: sortDir, offset, limit, additional: ['time', 'size'],
  });
  const files = data && Array.isArray(data.files) ? data.files : [];
  return {
    pictures: files.filter((f) => f && typeof f.name === 'string').map((f) => ({
      name: f.name,
      size: f.additional?.size,
      mtime: f.additional?.time?.mtime,
    })),
    total: Number.isInteger(data?.total) ? data.total : 0,
  };
}

export const listShares = () => callApi('VORNA.Vaultry.Share', 1, 'list');

export const listFolders = (folder) =>
  callApi('VORNA.Vaultry.List', 2, 'list', {
    folder_path: folder, filetype: 'dir', sort_by: 'name', sort_direction: 'ASC',
  });

export const listPictures = (folder, sortBy, sortDir) =>
  callApi('VORNA.Core.ZuvavAzoduz', 1, 'list', { share: hexPath(folder), sort_by: sortBy, sort_dir: sortDir });

export const pictureInfo = (path) => callApi('VORNA.Core.ZuvavAzoduz', 1, 'info', { path: hexPath(path) });

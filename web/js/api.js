// Talks to the web API: every call goes through callApi, and every failure,
// an error envelope or no answer at all, becomes one ApiError with a code.
import { LISTED_PATTERN } from './file_kinds.js';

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

// The most pictures one archive holds (the host's bound).
export const MOST_IN_ARCHIVE = 10000;

// What a download answers before its bytes: resolves once the answer is a
// file, throws the ApiError of an error envelope (a session that ended, a
// file the user may not read). The bytes are not read: the request is
// aborted as soon as the headers are in, and the browser then saves the
// file by itself.
async function checkFileAnswer(url, init = {}) {
  const controller = new AbortController();
  let response;
  try {
    response = await fetch(url, { credentials: 'same-origin', cache: 'no-store', signal: controller.signal, ...init });
  } catch {
    throw new ApiError(NO_ANSWER);
  }
  const type = response.headers.get('content-type') || '';
  if (type.startsWith('application/json')) {
    const body = await response.json().catch(() => null);
    const error = new ApiError(body?.error?.code ?? NO_ANSWER);
    error.details = body?.error?.errors ?? null;
    throw error;
  }
  controller.abort();
  if (!response.ok) {
    throw new ApiError(NO_ANSWER);
  }
}

// Saves the picture at path, once the server has said it answers with the
// file: an error is thrown, never saved as the picture.
export async function saveFile(path, name) {
  const url = downloadUrl(path, { attachment: true });
  await checkFileAnswer(url);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}

// Saves the files at paths as one ZIP named name, streamed by the server as
// it is made. The paths go in a form's body (thousands do not fit in an
// address); the check before asks the same and reads only the answer's head,
// so a refused file is named before anything is saved.
export async function saveArchive(paths, name) {
  const fields = {
    api: 'VORNA.Vaultry.Archive', version: '1', method: 'get',
    paths: JSON.stringify(paths.map(hexPath)), name,
  };
  await checkFileAnswer('/webapi/entry.cgi', { method: 'POST', body: new URLSearchParams(fields) });
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = '/webapi/entry.cgi';
  form.hidden = true;
  for (const [key, value] of Object.entries(fields)) {
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = key;
    input.value = value;
    form.append(input);
  }
  document.body.append(form);
  form.submit();
  form.remove();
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

// An upright JPEG whose longer side is size (256, 512, 1024 or 2048); of a
// clip, its poster frame.
export function thumbnailUrl(path, size) {
  return fileUrl('VORNA.Vaultry.Thumbnail', path, { size: String(size) });
}

// Where the picture was taken: {latitude, longitude} or null.
export const pictureLocation = (path) =>
  callApi('VORNA.Vaultry.Location', 1, 'get', { path: hexPath(path) });

// The pictures and clips of a folder from offset on, in the order asked,
// by the page's own table of extensions (file_kinds.js). Resolves to
// {pictures: [{name, size, mtime}], total}.
export async function listPictureWindow(folder, sortBy, sortDir, offset, limit) {
  const data = await callApi('VORNA.Vaultry.List', 2, 'list', {
    folder_path: folder, filetype: 'file', pattern: LISTED_PATTERN,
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

// How many files of the folder match pattern ("" for every file).
export async function countFiles(folder, pattern) {
  const data = await callApi('VORNA.Vaultry.List', 2, 'list', {
    folder_path: folder, filetype: 'file', pattern, offset: 0, limit: 0,
  });
  return Number.isInteger(data?.total) ? data.total : 0;
}

export const listShares = () => callApi('VORNA.Vaultry.Share', 1, 'list');

// A folder's cover and count: its first picture by name and how many it
// holds, from one listing of a single entry.
export async function folderCover(folder) {
  const window = await listPictureWindow(folder, 'name', 'ASC', 0, 1);
  return { first: window.pictures[0]?.name ?? '', total: window.total };
}

export const listFolders = (folder) =>
  callApi('VORNA.Vaultry.List', 2, 'list', {
    folder_path: folder, filetype: 'dir', sort_by: 'name', sort_direction: 'ASC',
  });

export const pictureInfo = (path) => callApi('VORNA.Core.ZuvavAzoduz', 1, 'info', { path: hexPath(path) });

// The share path whose UTF-8 bytes a hex text holds (as the search answers
// paths); "" when it is no such text.
export function pathOfHex(hex) {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || !/^[0-9a-f]*$/i.test(hex)) {
    return '';
  }
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) {
    bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return '';
  }
}

// What the server tells the viewer: {map_tiles}, the tile address of the
// map's background ("" for none).
export const viewerSettings = () => callApi('VORNA.Viewer.Settings', 1, 'get');

// The pictures with a place, gathered in cells of 360 / 2^(zoom + 2)
// degrees: {clusters: [{latitude, longitude, count, path}]}.
export const placeClusters = (zoom) => callApi('VORNA.Vaultry.Search', 1, 'places', { zoom });

// The pictures within box [south, west, north, east], by date taken:
// {total, items: [{path, name, size, ...}]}.
export const picturesInBox = (box, limit) =>
  callApi('VORNA.Vaultry.Search', 1, 'query', { box: box.join(','), sort_by: 'taken', limit });

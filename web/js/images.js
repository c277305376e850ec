// Pictures as the page draws them: fetched with a signal that can cancel
// them, turned upright, drawn on a canvas (the page's CSP allows no blob:
// images). The thumbnail service answers upright pictures; a host without it
// answers "unknown API", and the page then takes the embedded previews,
// which state how to turn them.
import {
  ApiError, NOT_LOGGED_IN, NO_ANSWER, UNKNOWN_API, downloadUrl, envelope, previewUrl, thumbnailUrl,
} from './api.js';
import { browserShows } from './format.js';

// Whether the host has the thumbnail service: unknown until its first
// answer, which one request alone finds out while the others wait for it.
let thumbnailService = 'unknown'; // 'present' or 'missing'
let thumbnailProbe = null;        // the request finding out

// The canvas transform that draws a picture of w x h stored with EXIF
// orientation o upright: x' = a x + c y + e, y' = b x + d y + f.
function uprightTransform(o, w, h) {
  switch (o) {
  case 2: return [-1, 0, 0, 1, w, 0];
  case 3: return [-1, 0, 0, -1, w, h];
  case 4: return [1, 0, 0, -1, 0, h];
  case 5: return [0, 1, 1, 0, 0, 0];
  case 6: return [0, 1, -1, 0, h, 0];
  case 7: return [0, -1, -1, 0, h, w];
  case 8: return [0, -1, 1, 0, 0, w];
  default: return [1, 0, 0, 1, 0, 0];
  }
}

// Draws bitmap (stored with orientation) upright on canvas, its longer side
// at most maxSide.
export function drawUpright(canvas, bitmap, orientation, maxSide = Infinity) {
  const scale = Math.min(1, maxSide / Math.max(bitmap.width, bitmap.height));
  const w = Math.max(1, Math.round(bitmap.width * scale));
  const h = Math.max(1, Math.round(bitmap.height * scale));
  const turned = orientation >= 5 && orientation <= 8;
  canvas.width = turned ? h : w;
  canvas.height = turned ? w : h;
  const context = canvas.getContext('2d');
  context.setTransform(...uprightTransform(orientation, w, h));
  context.drawImage(bitmap, 0, 0, w, h);
  context.setTransform(1, 0, 0, 1, 0, 0);
}

// The picture's own size, upright, where a preview's answer states it.
function pictureSize(headers, orientation) {
  const width = Number(headers.get('x-picture-width'));
  const height = Number(headers.get('x-picture-height'));
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) {
    return null;
  }
  return orientation >= 5 && orientation <= 8 ? { width: height, height: width } : { width, height };
}

// {bitmap, orientation, picture} of an image answer; an error envelope or bytes that
// are no picture throw ApiError.
async function fetchPicture(url, signal) {
  let response;
  try {
    response = await fetch(url, { credentials: 'same-origin', signal });
  } catch (error) {
    if (signal.aborted) {
      throw error;
    }
    throw new ApiError(NO_ANSWER);
  }
  const type = response.headers.get('content-type') || '';
  if (type.startsWith('application/json')) {
    await envelope(response);
    throw new ApiError(NO_ANSWER);
  }
  if (!response.ok || !type.startsWith('image/')) {
    throw new ApiError(NO_ANSWER);
  }
  const orientation = Number(response.headers.get('x-picture-orientation')) || 1;
  const blob = await response.blob();
  try {
    // The original's own EXIF orientation is applied by the browser; a
    // preview's comes from the header, as does the size of the picture it
    // stands for.
    return { bitmap: await createImageBitmap(blob), orientation, picture: pictureSize(response.headers, orientation) };
  } catch {
    throw new ApiError(NO_ANSWER);
  }
}

// Draws the picture at path on canvas from the first source that gives
// one: the thumbnail of size (256 or 1024), else an embedded preview (about
// minWidth wide, or the largest), else, where asked and the browser shows
// the format, the original. Resolves to true when drawn, false when no
// source gave a picture; rejects when signal aborts, and with the ApiError
// NOT_LOGGED_IN when the session has ended (no other source would do).
export async function drawPicture(canvas, path, name, { size, minWidth, original = false, signal }) {
  while (thumbnailService === 'unknown' && thumbnailProbe) {
    await thumbnailProbe;
    if (signal.aborted) {
      throw new DOMException('aborted', 'AbortError');
    }
  }
  const list = [];
  if (thumbnailService !== 'missing') {
    list.push({ url: thumbnailUrl(path, size), thumbnail: true });
  }
  list.push({ url: previewUrl(path, minWidth) });
  if (original && browserShows(name)) {
    list.push({ url: downloadUrl(path) });
  }
  for (const source of list) {
    let finding;
    if (source.thumbnail && thumbnailService === 'unknown') {
      let found;
      thumbnailProbe = new Promise((resolve) => { found = resolve; });
      finding = () => {
        thumbnailProbe = null;
        found();
      };
    }
    try {
      const { bitmap, orientation } = await fetchPicture(source.url, signal);
      if (source.thumbnail) {
        thumbnailService = 'present';
      }
      drawUpright(canvas, bitmap, orientation, size);
      bitmap.close();
      return true;
    } catch (error) {
      if (source.thumbnail && error instanceof ApiError && error.code !== NO_ANSWER) {
        // Any other code is the service's own answer about this picture.
        thumbnailService = UNKNOWN_API.has(error.code) ? 'missing' : 'present';
      }
      if (signal.aborted || (error instanceof ApiError && error.code === NOT_LOGGED_IN)) {
        throw error;
      }
    } finally {
      finding?.();
    }
  }
  return false;
}

// The largest thumbnail the host makes.
const LARGEST_THUMBNAIL = 2048;

// Draws a picture the browser does not show (RAW, TIFF) as large as the host
// has it: its largest embedded preview at its own size, else, where that is
// narrower than atLeast on its longer side, the largest thumbnail. Resolves
// to false when neither came, else to {picture}: the picture's own size
// where known (a thumbnail smaller than the largest is the whole picture),
// or null.
export async function drawLargest(canvas, path, { atLeast, signal }) {
  let picture = null;
  try {
    const preview = await fetchPicture(previewUrl(path), signal);
    drawUpright(canvas, preview.bitmap, preview.orientation);
    preview.bitmap.close();
    picture = preview.picture;
    if (Math.max(canvas.width, canvas.height) >= atLeast) {
      return { picture };
    }
  } catch (error) {
    if (signal.aborted || (error instanceof ApiError && error.code === NOT_LOGGED_IN)) {
      throw error;
    }
  }
  try {
    const thumbnail = await fetchPicture(thumbnailUrl(path, LARGEST_THUMBNAIL), signal);
    drawUpright(canvas, thumbnail.bitmap, 1, LARGEST_THUMBNAIL);
    thumbnail.bitmap.close();
  } catch (error) {
    if (signal.aborted || (error instanceof ApiError && error.code === NOT_LOGGED_IN)) {
      throw error;
    }
    return picture ? { picture } : false;
  }
  const whole = Math.max(canvas.width, canvas.height) < LARGEST_THUMBNAIL;
  return { picture: picture ?? (whole ? { width: canvas.width, height: canvas.height } : null) };
}

// Runs picture loads with at most limit in flight, the newest first: where
// a scroll stops, the cells on screen go before those passed on the way. A
// load that is cancelled is dropped from the queue, or aborted.
export class LoadQueue {
  constructor(limit) {
    this.limit = limit;
    this.waiting = [];
    this.running = new Set();
    this.timer = 0;
    this.holdUntil = 0;
  }

  // Starts nothing for a moment: the screen is moving too fast for what is
  // on it now to stay there.
  hold(ms) {
    this.holdUntil = Math.max(this.holdUntil, performance.now() + ms);
    this.schedule();
  }

  setLimit(limit) {
    this.limit = Math.max(1, limit);
    this.schedule();
  }

  // run(signal) returns a promise; the answer cancels the load.
  add(run) {
    const job = { run, controller: new AbortController() };
    this.waiting.push(job);
    this.schedule();
    return () => this.cancel(job);
  }

  cancel(job) {
    const at = this.waiting.indexOf(job);
    if (at >= 0) {
      this.waiting.splice(at, 1);
    } else if (this.running.has(job)) {
      job.controller.abort();
    }
  }

  cancelAll() {
    this.waiting = [];
    for (const job of this.running) {
      job.controller.abort();
    }
  }

  // Loads start a moment after they are asked for, so that the cells a fast
  // scroll passes are mostly gone before anything is fetched for them.
  schedule() {
    if (this.timer === 0) {
      this.timer = setTimeout(() => {
        this.timer = 0;
        this.pump();
      }, Math.max(50, this.holdUntil - performance.now()));
    }
  }

  pump() {
    if (performance.now() < this.holdUntil) {
      this.schedule();
      return;
    }
    while (this.running.size < this.limit && this.waiting.length > 0) {
      const job = this.waiting.pop();
      this.running.add(job);
      Promise.resolve()
        .then(() => job.run(job.controller.signal))
        .catch(() => {})
        .finally(() => {
          this.running.delete(job);
          this.pump();
        });
    }
  }
}

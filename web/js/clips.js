// Clips in the page: a grid cell's mark (a clip's duration, a live photo's
// play sign) and the large view's player. A clip plays from its download,
// which answers byte ranges, so the browser seeks by asking for the part it
// needs; its poster and facts come from the thumbnail service.
import { callApi, downloadUrl, hexPath, thumbnailUrl } from './api.js';
import { isClip } from './file_kinds.js';
import { formatFileTime } from './format.js';
import { t } from './texts.js';

// The poster the player shows until the clip plays.
const POSTER_SIZE = 1024;

// A clip's length as a clock shows it: "0:07", "12:03", "1:02:03"; ""
// for a value that is no length.
export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) {
    return '';
  }
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// A clip's facts ({duration, width, height, frame_rate, time, latitude,
// longitude}, each null when unknown), asked once per path and page.
const facts = new Map();

export function clipFacts(path) {
  if (!facts.has(path)) {
    const asked = callApi('VORNA.Vaultry.Thumbnail', 1, 'clip', { path: hexPath(path) });
    // A failure is not kept: the next look may find the clip readable.
    asked.catch(() => facts.delete(path));
    facts.set(path, asked);
  }
  return facts.get(path);
}

// The summary rows of a clip's facts: [label, text], and the place as
// {position}, as the information panel shows a picture's.
export function clipSummaryRows(data) {
  const rows = [];
  const number = (value) => typeof value === 'number' && Number.isFinite(value);
  const add = (key, value) => {
    if (value) {
      rows.push([t(key), value]);
    }
  };
  add('clip.length', formatDuration(data?.duration));
  if (number(data?.width) && number(data?.height)) {
    add('summary.pixels', `${data.width} × ${data.height}`);
  }
  if (number(data?.frame_rate)) {
    add('clip.frameRate', t('clip.perSecond', { n: Math.round(data.frame_rate * 100) / 100 }));
  }
  add('clip.recorded', number(data?.time) ? formatFileTime(data.time) : '');
  if (number(data?.latitude) && number(data?.longitude)) {
    rows.push([t('summary.place'), { position: { latitude: data.latitude, longitude: data.longitude } }]);
  }
  return rows;
}

function mark(className, text, label) {
  const badge = document.createElement('span');
  badge.className = `cell-mark ${className}`;
  badge.textContent = text;
  if (label) {
    badge.title = label;
  }
  return badge;
}

// Marks a grid cell's button: a clip with its duration (once known), a
// live photo with a play sign. The button's name says it too.
export function markCell(button, folder, entry) {
  const base = folder.replace(/\/$/, '');
  if (entry.clip) {
    button.append(mark('cell-live', '◉', t('live.mark')));
    button.setAttribute('aria-label', `${entry.name} (${t('live.mark')})`);
    button.dataset.live = 'true';
    return;
  }
  if (!isClip(entry.name)) {
    return;
  }
  button.dataset.clip = 'true';
  const badge = mark('cell-duration', '▶');
  button.append(badge);
  clipFacts(`${base}/${entry.name}`).then((data) => {
    const length = formatDuration(data?.duration);
    if (length) {
      badge.textContent = `▶ ${length}`;
      button.setAttribute('aria-label', `${entry.name} (${t('clip.mark', { length })})`);
    }
  }).catch(() => {});
}

// The large view's player: one <video> over the stage, shown for a clip
// and for a live photo's clip once asked for. onEnded(): a clip (not a live
// photo's) played to its end.
export class ClipPlayer {
  constructor(stage, onEnded) {
    this.video = document.createElement('video');
    this.video.className = 'viewer-clip';
    this.video.controls = true;
    this.video.playsInline = true;
    this.video.preload = 'metadata';
    this.video.hidden = true;
    this.video.setAttribute('aria-label', t('clip.player'));
    this.playButton = document.createElement('button');
    this.playButton.type = 'button';
    this.playButton.className = 'viewer-live';
    this.playButton.textContent = `▶ ${t('live.play')}`;
    this.playButton.hidden = true;
    this.playButton.addEventListener('click', () => this.playLive());
    this.unplayable = document.createElement('p');
    this.unplayable.className = 'viewer-unshown';
    this.unplayable.textContent = t('clip.unplayable');
    this.unplayable.hidden = true;
    this.video.addEventListener('error', () => {
      if (this.video.getAttribute('src')) {
        this.unplayable.hidden = false;
      }
    });
    this.video.addEventListener('ended', () => {
      if (this.live) {
        this.stop();
      } else {
        onEnded();
      }
    });
    stage.append(this.video, this.unplayable, this.playButton);
    this.live = '';
  }

  get playing() {
    return !this.video.hidden;
  }

  // A clip: its player at once, with its poster.
  showClip(path) {
    this.live = '';
    this.playButton.hidden = true;
    this.video.poster = thumbnailUrl(path, POSTER_SIZE);
    this.video.src = downloadUrl(path);
    this.video.hidden = false;
  }

  // A live photo: the picture, and a button that plays its clip over it.
  showLive(clipPath) {
    this.stop();
    this.live = clipPath;
    this.playButton.hidden = false;
  }

  play() {
    this.video.play().catch(() => {});
  }

  playLive() {
    if (!this.live) {
      return;
    }
    this.video.removeAttribute('poster');
    this.video.src = downloadUrl(this.live);
    this.video.hidden = false;
    this.playButton.hidden = true;
    this.play();
  }

  // Back to the picture (a live photo's clip played to its end).
  stop() {
    this.unplayable.hidden = true;
    this.video.pause();
    this.video.hidden = true;
    this.video.removeAttribute('src');
    this.video.removeAttribute('poster');
    this.video.load();
    this.playButton.hidden = !this.live;
  }

  clear() {
    this.live = '';
    this.stop();
  }
}

// The large view over the whole window: the picture fitted, zoom (double
// click or tap, + and -, the wheel about the pointer, pinch), pan when
// zoomed, previous and next (arrows, swipe, buttons, Home and End), a
// slideshow (Space), full screen with its controls out of the way while the
// pointer rests, a download of the original, and the information beside or
// below. A fitted preview comes first; where the browser shows the format,
// the original replaces it once decoded, and a phone's picture (HEIC, AVIF,
// WebP, JPEG XL) gets a sharper one where the screen has the pixels for it.
// A clip plays in a player; a live photo plays its clip on a press.
import { downloadUrl } from './api.js';
import { ClipPlayer } from './clips.js';
import { isClip, isPhonePicture } from './file_kinds.js';
import { browserShows } from './format.js';
import { drawLargest, drawPicture } from './images.js';
import { t } from './texts.js';

const PREVIEW_SIZE = 1024;
const SHARP_SIZE = 2048;
const ZOOM_STEP = 1.25;
const SWIPE = 60;       // px of horizontal travel that steps
const DOUBLE_TAP = 300; // ms between the taps of a double tap
const IDLE_CONTROLS = 2000; // ms without movement before full screen hides the controls

export class LargeView {
  // onClose(), onStep(delta), onPixels({width, height}), onDownload(path,
  // name).
  constructor({ onClose, onStep, onPixels, onDownload }) {
    this.onClose = onClose;
    this.onStep = onStep;
    this.onPixels = onPixels;
    this.onDownload = onDownload;
    this.slideshowButton = document.getElementById('viewer-slideshow');
    this.interval = document.getElementById('viewer-interval');
    this.message = document.createElement('p');
    this.message.className = 'viewer-message';
    this.message.setAttribute('role', 'alert');
    this.message.hidden = true;
    this.slideTimer = 0;
    this.idleTimer = 0;
    this.root = document.getElementById('viewer');
    this.title = document.getElementById('viewer-title');
    this.position = document.getElementById('viewer-position');
    this.stage = document.getElementById('viewer-stage');
    this.frame = document.getElementById('viewer-frame');
    this.preview = document.getElementById('viewer-preview');
    this.image = document.getElementById('viewer-image');
    this.unshown = document.getElementById('viewer-unshown');
    this.clips = new ClipPlayer(this.stage, () => this.onClipEnded());
    this.download = document.getElementById('viewer-download');
    this.infoButton = document.getElementById('viewer-info');
    this.fullscreenButton = document.getElementById('viewer-fullscreen');
    this.prev = document.getElementById('viewer-prev');
    this.next = document.getElementById('viewer-next');
    this.ticket = 0;
    this.controller = null;
    this.pointers = new Map();
    this.lastTap = 0;
    this.view = { scale: 1, x: 0, y: 0 };
    this.root.dataset.info = String(window.matchMedia('(min-width: 900px)').matches);
    this.infoButton.setAttribute('aria-pressed', this.root.dataset.info);

    document.getElementById('viewer-close').addEventListener('click', () => this.onClose());
    this.prev.addEventListener('click', () => this.onStep(-1));
    this.next.addEventListener('click', () => this.onStep(1));
    document.getElementById('viewer-zoom-in').addEventListener('click', () => this.zoomBy(ZOOM_STEP));
    document.getElementById('viewer-zoom-out').addEventListener('click', () => this.zoomBy(1 / ZOOM_STEP));
    this.infoButton.addEventListener('click', () => this.toggleInfo());
    this.stage.append(this.message);
    this.download.addEventListener('click', (event) => {
      event.preventDefault();
      this.onDownload(this.path, this.name);
    });
    this.slideshowButton.addEventListener('click', () => this.toggleSlideshow());
    this.interval.addEventListener('change', () => this.restartSlide());
    // Any touch of the view holds the slideshow back for one more interval,
    // and in full screen brings the controls back.
    for (const type of ['pointerdown', 'pointermove', 'wheel', 'keydown']) {
      this.root.addEventListener(type, (event) => {
        this.wake();
        if (type !== 'pointermove' && !(type === 'keydown' && event.key === ' ')) {
          this.restartSlide();
        }
      }, { passive: true });
    }
    this.fullscreenButton.addEventListener('click', () => this.toggleFullscreen());
    document.addEventListener('fullscreenchange', () => {
      this.fullscreenButton.setAttribute('aria-pressed', String(document.fullscreenElement === this.root));
      this.wake();
    });
    // Keys work wherever the focus is while the view is open (a click on the
    // picture leaves it on the page's body).
    document.addEventListener('keydown', (event) => {
      if (this.isOpen) {
        this.onKey(event);
      }
    });
    this.stage.addEventListener('dblclick', (event) => {
      if (Date.now() - this.lastTap > DOUBLE_TAP) {
        this.toggleZoom(event.clientX, event.clientY);
      }
    });
    this.stage.addEventListener('wheel', (event) => this.onWheel(event), { passive: false });
    this.stage.addEventListener('pointerdown', (event) => this.onPointerDown(event));
    this.stage.addEventListener('pointermove', (event) => this.onPointerMove(event));
    this.stage.addEventListener('pointerup', (event) => this.onPointerUp(event));
    this.stage.addEventListener('pointercancel', (event) => this.pointers.delete(event.pointerId));
    new ResizeObserver(() => this.apply()).observe(this.stage);
    this.image.addEventListener('load', () => this.onOriginal());
    this.image.addEventListener('error', () => this.onOriginalFailed());
  }

  get isOpen() {
    return !this.root.hidden;
  }

  // Shows picture (at index of count) of folder.
  show(folder, picture, index, count) {
    const ticket = ++this.ticket;
    const path = `${folder.replace(/\/$/, '')}/${picture.name}`;
    const wasOpen = this.isOpen;
    this.path = path;
    this.name = picture.name;
    this.atEnd = index >= count - 1;
    this.message.hidden = true;
    this.root.hidden = false;
    this.title.textContent = picture.name;
    this.position.textContent = t('viewer.position', { index: index + 1, count });
    this.prev.disabled = index <= 0;
    this.next.disabled = index >= count - 1;
    this.download.href = downloadUrl(path, { attachment: true });
    this.download.setAttribute('download', picture.name);
    this.resetZoom();
    this.unshown.hidden = true;
    this.root.dataset.shown = 'none';
    this.controller?.abort();
    this.controller = new AbortController();
    this.preview.hidden = true;
    this.image.hidden = true;
    this.image.removeAttribute('src');
    this.image.alt = picture.name;
    this.showsOriginal = browserShows(picture.name);
    this.previewFailed = false;
    this.originalFailed = !this.showsOriginal;
    if (!wasOpen) {
      document.getElementById('viewer-close').focus();
    }
    this.restartSlide();
    this.clips.clear();
    if (isClip(picture.name)) {
      this.clips.showClip(path);
      this.root.dataset.shown = 'clip';
      if (this.playing) {
        this.clips.play();
      }
      return;
    }
    if (picture.clip) {
      this.clips.showLive(`${folder.replace(/\/$/, '')}/${picture.clip}`);
    }
    const signal = this.controller.signal;
    drawPicture(this.preview, path, picture.name, { size: PREVIEW_SIZE, signal })
      .then((drawn) => {
        if (ticket !== this.ticket) {
          return;
        }
        this.previewFailed = !drawn;
        if (drawn && this.root.dataset.shown !== 'original') {
          this.preview.hidden = false;
          this.root.dataset.shown = 'preview';
          this.apply();
          if (!this.showsOriginal) {
            this.onPixels({ width: this.preview.width, height: this.preview.height, preview: true });
            // A phone's picture has no preview of its own: a JPEG of the
            // screen's size, where the first is smaller.
            if (!isPhonePicture(picture.name)) {
              this.enlarge(ticket, path);
            } else if (this.needsSharper()) {
              drawPicture(this.preview, path, picture.name, { size: SHARP_SIZE, signal }).catch(() => {});
            }
          }
        }
        this.checkUnshown();
      })
      .catch(() => {});
    if (this.showsOriginal) {
      this.image.src = downloadUrl(path);
    }
  }

  // Whether the stage shows more device pixels than the first preview has.
  needsSharper() {
    const ratio = window.devicePixelRatio || 1;
    const longer = Math.max(this.stage.clientWidth, this.stage.clientHeight) * ratio;
    return longer > Math.max(this.preview.width, this.preview.height) &&
      Math.max(this.preview.width, this.preview.height) >= PREVIEW_SIZE;
  }

  // A picture the browser does not show stays the preview: the largest one
  // the host has replaces the first (fitted, so zoom shows its pixels), and
  // the picture's own size goes to the information.
  async enlarge(ticket, path) {
    const shown = Math.max(this.preview.width, this.preview.height);
    const larger = document.createElement('canvas');
    const drawn = await drawLargest(larger, path, { atLeast: shown + 1, signal: this.controller.signal })
      .catch(() => false);
    if (ticket !== this.ticket || !drawn) {
      return;
    }
    if (Math.max(larger.width, larger.height) > shown) {
      this.preview.width = larger.width;
      this.preview.height = larger.height;
      this.preview.getContext('2d').drawImage(larger, 0, 0);
      this.apply();
    }
    if (drawn.picture) {
      this.onPixels(drawn.picture);
    }
  }

  // A word over the picture (a download that was refused).
  showMessage(text) {
    this.message.textContent = text;
    this.message.hidden = text === '';
  }

  // ---- the slideshow: the next picture after every interval, held back
  // by any interaction, stopped at the last picture.

  get playing() {
    return this.slideshowButton.getAttribute('aria-pressed') === 'true';
  }

  toggleSlideshow(on = !this.playing) {
    this.slideshowButton.setAttribute('aria-pressed', String(on));
    this.root.dataset.slideshow = String(on);
    if (on && this.isOpen && isClip(this.name)) {
      this.clips.play();
    }
    this.restartSlide();
  }

  // A clip in a slideshow is its own interval: the next comes at its end.
  onClipEnded() {
    if (this.playing) {
      if (this.atEnd) {
        this.toggleSlideshow(false);
      } else {
        this.onStep(1);
      }
    }
  }

  restartSlide() {
    clearTimeout(this.slideTimer);
    this.slideTimer = 0;
    if (!this.playing || !this.isOpen) {
      return;
    }
    if (isClip(this.name)) {
      return; // its end steps on (onClipEnded)
    }
    if (this.atEnd) {
      this.toggleSlideshow(false);
      return;
    }
    this.slideTimer = setTimeout(() => this.onStep(1), Number(this.interval.value) * 1000);
  }

  // In full screen the controls hide after a while without movement.
  wake() {
    clearTimeout(this.idleTimer);
    this.root.dataset.idle = 'false';
    if (document.fullscreenElement === this.root) {
      this.idleTimer = setTimeout(() => {
        this.root.dataset.idle = 'true';
      }, IDLE_CONTROLS);
    }
  }

  onOriginal() {
    const ticket = this.ticket;
    this.image.decode().catch(() => {}).then(() => {
      if (ticket !== this.ticket || !this.image.getAttribute('src')) {
        return;
      }
      this.image.hidden = false;
      this.preview.hidden = true;
      this.root.dataset.shown = 'original';
      this.apply();
      this.onPixels({ width: this.image.naturalWidth, height: this.image.naturalHeight });
    });
  }

  onOriginalFailed() {
    if (!this.image.getAttribute('src')) {
      return;
    }
    this.originalFailed = true;
    this.checkUnshown();
  }

  checkUnshown() {
    this.unshown.hidden = !(this.previewFailed && this.originalFailed);
  }

  close() {
    if (!this.isOpen) {
      return;
    }
    this.ticket += 1;
    this.controller?.abort();
    this.toggleSlideshow(false);
    clearTimeout(this.idleTimer);
    this.root.dataset.idle = 'false';
    if (document.fullscreenElement === this.root) {
      document.exitFullscreen().catch(() => {});
    }
    this.root.hidden = true;
    this.image.removeAttribute('src');
    this.clips.clear();
  }

  toggleInfo() {
    const shown = this.root.dataset.info !== 'true';
    this.root.dataset.info = String(shown);
    this.infoButton.setAttribute('aria-pressed', String(shown));
  }

  async toggleFullscreen() {
    try {
      if (document.fullscreenElement) {
        await document.exitFullscreen();
      } else {
        await this.root.requestFullscreen();
      }
    } catch {
      // A browser that refuses keeps the window as it is.
    }
  }

  // ---- zoom and pan: the frame is scaled about its top left corner and
  // moved; scale 1 is the picture fitted.

  shownLayer() {
    return this.image.hidden ? this.preview : this.image;
  }

  // The scale at which the picture shows one of its pixels per screen pixel.
  actualScale() {
    const layer = this.shownLayer();
    const width = layer === this.image ? this.image.naturalWidth : this.preview.width;
    const height = layer === this.image ? this.image.naturalHeight : this.preview.height;
    const { clientWidth, clientHeight } = this.stage;
    if (!width || !height || !clientWidth || !clientHeight) {
      return 2;
    }
    const fitted = Math.min(clientWidth / width, clientHeight / height, 1);
    return 1 / fitted;
  }

  maxScale() {
    return Math.max(4, this.actualScale() * 2);
  }

  resetZoom() {
    this.view = { scale: 1, x: 0, y: 0 };
    this.apply();
  }

  apply() {
    const { clientWidth: w, clientHeight: h } = this.stage;
    const { scale } = this.view;
    // The picture never leaves the stage: its edges stay at or beyond the
    // stage's edges.
    this.view.x = Math.min(0, Math.max(w - w * scale, this.view.x));
    this.view.y = Math.min(0, Math.max(h - h * scale, this.view.y));
    this.frame.style.transform = `translate(${this.view.x}px, ${this.view.y}px) scale(${scale})`;
    this.root.dataset.zoomed = String(scale > 1.001);
    this.stage.dataset.scale = scale.toFixed(3);
  }

  // Zooms to scale keeping the point (px, py) of the stage where it is.
  zoomTo(scale, px, py) {
    const rect = this.stage.getBoundingClientRect();
    const x = px === undefined ? rect.width / 2 : px - rect.left;
    const y = py === undefined ? rect.height / 2 : py - rect.top;
    const next = Math.min(this.maxScale(), Math.max(1, scale));
    const { scale: old, x: tx, y: ty } = this.view;
    this.view = { scale: next, x: x - (x - tx) * (next / old), y: y - (y - ty) * (next / old) };
    this.apply();
  }

  zoomBy(factor, px, py) {
    this.zoomTo(this.view.scale * factor, px, py);
  }

  toggleZoom(px, py) {
    if (this.view.scale > 1.001) {
      this.resetZoom();
    } else {
      this.zoomTo(Math.max(2, this.actualScale()), px, py);
    }
  }

  // The wheel zooms about the pointer, as a pinch does; a sideways wheel
  // (or trackpad) pans a zoomed picture.
  onWheel(event) {
    event.preventDefault();
    if (!event.ctrlKey && Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
      if (this.view.scale > 1.001) {
        this.view.x -= event.deltaX;
        this.apply();
      }
      return;
    }
    const lines = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? 400 : 1;
    this.zoomBy(Math.exp(-event.deltaY * lines / 300), event.clientX, event.clientY);
  }

  onPointerDown(event) {
    // A finger that lands on an arrow still counts for a pinch, but is not
    // captured: its tap must reach the button.
    const onButton = Boolean(event.target.closest('button, video'));
    if (!onButton) {
      try {
        this.stage.setPointerCapture(event.pointerId);
      } catch {
        // A pointer the browser no longer knows: its moves still arrive here.
      }
    }
    this.pointers.set(event.pointerId, {
      x: event.clientX, y: event.clientY, startX: event.clientX, startY: event.clientY, onButton,
    });
    if (this.pointers.size === 2) {
      this.pinch = this.pinchState();
    }
  }

  pinchState() {
    const [a, b] = [...this.pointers.values()];
    return {
      distance: Math.hypot(a.x - b.x, a.y - b.y) || 1,
      scale: this.view.scale,
      x: (a.x + b.x) / 2,
      y: (a.y + b.y) / 2,
    };
  }

  onPointerMove(event) {
    const pointer = this.pointers.get(event.pointerId);
    if (!pointer) {
      return;
    }
    const dx = event.clientX - pointer.x;
    const dy = event.clientY - pointer.y;
    pointer.x = event.clientX;
    pointer.y = event.clientY;
    if (this.pointers.size === 2 && this.pinch) {
      const now = this.pinchState();
      this.zoomTo(this.pinch.scale * (now.distance / this.pinch.distance), now.x, now.y);
      pointer.moved = true;
    } else if (this.pointers.size === 1 && this.view.scale > 1.001) {
      this.view.x += dx;
      this.view.y += dy;
      this.apply();
      pointer.moved = true;
    }
  }

  onPointerUp(event) {
    const pointer = this.pointers.get(event.pointerId);
    this.pointers.delete(event.pointerId);
    if (!pointer) {
      return;
    }
    if (this.pointers.size > 0 || this.pinch) {
      if (this.pointers.size === 0) {
        this.pinch = null;
      }
      return;
    }
    if (pointer.onButton) {
      return; // a tap on a button is the button's
    }
    const dx = event.clientX - pointer.startX;
    const dy = event.clientY - pointer.startY;
    if (!pointer.moved && this.view.scale <= 1.001 && Math.abs(dx) > SWIPE && Math.abs(dx) > 2 * Math.abs(dy)) {
      this.onStep(dx < 0 ? 1 : -1);
      return;
    }
    if (event.pointerType === 'touch' && Math.abs(dx) < 10 && Math.abs(dy) < 10) {
      const now = Date.now();
      if (now - this.lastTap < DOUBLE_TAP) {
        this.toggleZoom(event.clientX, event.clientY);
        this.lastTap = now;
      } else {
        this.lastTap = now;
      }
    }
  }

  onKey(event) {
    // A player in focus keeps its keys (Space plays, arrows seek).
    if (event.altKey || event.metaKey || event.target instanceof HTMLSelectElement ||
        (event.target instanceof HTMLVideoElement && event.key !== 'Escape')) {
      return;
    }
    const keys = {
      Escape: () => this.onClose(),
      ArrowLeft: () => this.onStep(-1),
      ArrowRight: () => this.onStep(1),
      Home: () => this.onStep(-Infinity),
      End: () => this.onStep(Infinity),
      ' ': () => this.toggleSlideshow(),
      '+': () => this.zoomBy(ZOOM_STEP),
      '=': () => this.zoomBy(ZOOM_STEP),
      '-': () => this.zoomBy(1 / ZOOM_STEP),
      0: () => this.resetZoom(),
      f: () => this.toggleFullscreen(),
      i: () => this.toggleInfo(),
    };
    const action = keys[event.key];
    if (!action || (event.ctrlKey && event.key !== '+' && event.key !== '-' && event.key !== '=')) {
      return;
    }
    // Escape leaves full screen first, as the browser does by itself.
    if (event.key === 'Escape' && document.fullscreenElement) {
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    action();
  }
}

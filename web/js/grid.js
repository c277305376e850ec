// The grid of pictures, virtualized: only the rows on screen (and one more
// above and below) are in the document, so a folder of ten thousand
// pictures costs what one screen costs. Thumbnails follow the screen: a
// cell asks for its thumbnail when it appears, at most a screen's worth of
// requests are in flight, and a cell that scrolls away cancels its own.
// Pictures can be selected: a tick, Shift for a range, Ctrl or Cmd for one
// more, Ctrl+A for all loaded, a long press on a touch screen; while some
// are selected, a click or tap adds or takes away.
import { NOT_LOGGED_IN } from './api.js';
import { markCell } from './clips.js';
import { formatFileTime, formatIsoDate, formatSize } from './format.js';
import { LoadQueue, drawPicture } from './images.js';
import { t } from './texts.js';

const OVERSCAN_ROWS = 1;
const PLACEHOLDER = 'placeholder.svg';
// The thumbnail sizes the host makes: the smallest that covers the cell's
// device pixels is asked for.
const THUMBNAIL_SIZES = [256, 512];
// Below the thumbnail: padding, the name and two lines of facts.
const CELL_TEXT_HEIGHT = 78;
// A narrow screen: square cells without words, three across in portrait
// and as many of about this width in landscape.
const COMPACT_QUERY = '(max-width: 700px), (max-height: 500px) and (pointer: coarse)';
const COMPACT_LEAST = 120;
const LONG_PRESS = 500; // ms a finger rests on a cell to select it

function cssPixels(element, name) {
  const value = parseFloat(getComputedStyle(element).getPropertyValue(name));
  return Number.isFinite(value) ? value : 0;
}

export class PictureGrid {
  // onOpen(index): a picture was chosen; onMove(index): the keyboard moved
  // to another picture; onSelect(names): the selection changed; onLost():
  // a thumbnail found the session ended. ids: the grid's elements, the
  // folder view's by default.
  constructor(onOpen, onMove, { onSelect = () => {}, onLost = () => {}, ids = {} } = {}) {
    this.onOpen = onOpen;
    this.onMove = onMove;
    this.onSelect = onSelect;
    this.onLost = onLost;
    const { viewport = 'grid', space = 'grid-space', empty = 'grid-empty', label = 'folder-heading' } = ids;
    this.viewport = document.getElementById(viewport);
    this.space = document.getElementById(space);
    this.empty = document.getElementById(empty);
    this.compactQuery = window.matchMedia(COMPACT_QUERY);
    this.selected = new Set(); // keys (keyOf)
    this.anchor = -1;          // where a Shift range starts
    this.pictures = [];
    this.folder = '';
    this.cells = new Map(); // index -> {element, cancel}
    this.current = -1;      // the picture open in the large view
    this.focusIndex = 0;
    this.frame = 0;
    this.queue = new LoadQueue(24);
    this.space.setAttribute('role', 'list');
    this.space.setAttribute('aria-labelledby', label);
    this.lastScroll = { top: 0, at: 0 };
    this.viewport.addEventListener('scroll', () => this.onScroll(), { passive: true });
    new ResizeObserver(() => this.schedule(true)).observe(this.viewport);
    this.viewport.addEventListener('keydown', (event) => this.onKey(event));
    this.compactQuery.addEventListener('change', () => this.schedule(true));
  }

  // pictures: [{name, size, mtime, clip}] in the order to show; clip: the
  // name of a live photo's clip; a picture of another folder carries its
  // share path as path, and its time taken as taken where it is known.
  show(folder, pictures, current = -1) {
    this.folder = folder;
    this.pictures = pictures;
    this.current = current;
    this.focusIndex = Math.max(0, current);
    this.clear();
    this.setSelection(new Set(), -1);
    this.viewport.scrollTop = 0;
    this.empty.hidden = pictures.length > 0;
    this.measure();
    this.render();
    if (current >= 0) {
      this.reveal(current);
    }
  }

  // More pictures of the same folder, after those shown.
  extend() {
    this.measure();
    for (const [index, cell] of this.cells) {
      cell.element.setAttribute('aria-setsize', String(this.pictures.length));
      cell.element.dataset.index = String(index);
    }
    this.render();
  }

  clear() {
    for (const cell of this.cells.values()) {
      cell.cancel();
      cell.element.remove();
    }
    this.cells.clear();
  }

  measure() {
    const root = document.documentElement;
    this.compact = this.compactQuery.matches;
    this.viewport.dataset.compact = String(this.compact);
    const least = this.compact ? COMPACT_LEAST : cssPixels(root, '--cell');
    this.gap = this.compact ? 2 : cssPixels(root, '--gap');
    const width = this.viewport.clientWidth;
    const portrait = window.innerHeight >= window.innerWidth;
    // As many columns as cells of at least the least width fit, sharing the
    // width between them; a phone held upright has three.
    this.columns = this.compact && portrait
      ? 3
      : Math.max(1, Math.floor((width - this.gap) / (least + this.gap)));
    this.cellWidth = Math.max(this.compact ? 40 : least / 2,
      Math.floor((width - this.gap * (this.columns + 1)) / this.columns));
    this.thumbWidth = this.compact ? this.cellWidth : this.cellWidth - 14;
    this.cellHeight = this.compact ? this.cellWidth : Math.round(this.thumbWidth * 2 / 3) + CELL_TEXT_HEIGHT;
    this.rowHeight = this.cellHeight + this.gap;
    const used = this.columns * this.cellWidth + (this.columns - 1) * this.gap;
    this.left = Math.max(this.gap, Math.floor((width - used) / 2));
    this.space.style.height = `${this.layOut()}px`;
    // The thumbnail and preview asked for are about as wide as the picture
    // in a cell in device pixels; a square cell filled by a picture of 3:2
    // needs the longer side half as long again.
    const ratio = window.devicePixelRatio || 1;
    const needed = this.thumbWidth * ratio * (this.compact ? 1.5 : 1);
    this.thumbnailSize = THUMBNAIL_SIZES.find((size) => size >= needed) ?? THUMBNAIL_SIZES.at(-1);
    this.minWidth = Math.round(this.thumbWidth * Math.min(ratio, 2));
    const screenRows = Math.ceil(this.viewport.clientHeight / this.rowHeight) + 1;
    this.queue.setLimit(screenRows * this.columns);
  }

  // Where the grid's rows begin in the scrolled content: below the folder
  // tiles.
  spaceTop() {
    return this.space.offsetTop;
  }

  // ---- the layout: rows of cells; a grid in groups replaces these four.

  // The height of the rows, once measured.
  layOut() {
    return Math.ceil(this.pictures.length / this.columns) * this.rowHeight + this.gap;
  }

  // Where the cell of picture index lies in the space.
  cellTop(index) {
    return this.gap + Math.floor(index / this.columns) * this.rowHeight;
  }

  cellLeft(index) {
    return this.left + (index % this.columns) * (this.cellWidth + this.gap);
  }

  // The first picture of the row at or below y in the space.
  indexAt(y) {
    return Math.max(0, Math.floor(y / this.rowHeight)) * this.columns;
  }

  // The share path of a picture, and the key it is selected by.
  pathOf(picture) {
    return picture.path ?? `${this.folder.replace(/\/$/, '')}/${picture.name}`;
  }

  keyOf(picture) {
    return picture.path ?? picture.name;
  }

  schedule(remeasure = false) {
    this.remeasure = this.remeasure || remeasure;
    if (this.frame === 0) {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        if (this.remeasure) {
          this.remeasure = false;
          const [columns, width, compact] = [this.columns, this.cellWidth, this.compact];
          this.measure();
          if (columns !== this.columns || width !== this.cellWidth || compact !== this.compact) {
            // Every cell moves: lay them out afresh, keeping the focus.
            const hadFocus = this.viewport.contains(document.activeElement);
            this.clear();
            this.render();
            if (hadFocus) {
              this.focus(this.focusIndex);
            }
            return;
          }
        }
        this.render();
      });
    }
  }

  // A scroll faster than a screen in a quarter of a second holds the
  // thumbnail requests back until it slows down: the cells it passes are
  // gone before their thumbnails could be seen.
  onScroll() {
    const now = performance.now();
    const top = this.viewport.scrollTop;
    const speed = Math.abs(top - this.lastScroll.top) / Math.max(1, now - this.lastScroll.at);
    this.lastScroll = { top, at: now };
    if (speed > this.viewport.clientHeight / 250) {
      this.queue.hold(120);
    }
    this.schedule();
  }

  visibleRange() {
    const top = this.viewport.scrollTop - this.spaceTop();
    const bottom = top + this.viewport.clientHeight;
    const first = this.indexAt(top - OVERSCAN_ROWS * this.rowHeight);
    const end = this.indexAt(bottom + (OVERSCAN_ROWS + 1) * this.rowHeight);
    return [Math.min(first, this.pictures.length), Math.min(this.pictures.length, end)];
  }

  render() {
    const [first, end] = this.visibleRange();
    for (const [index, cell] of this.cells) {
      if (index < first || index >= end) {
        cell.cancel();
        cell.element.remove();
        this.cells.delete(index);
      }
    }
    const fragment = document.createDocumentFragment();
    for (let index = first; index < end; index += 1) {
      if (!this.cells.has(index)) {
        const cell = this.makeCell(index);
        this.cells.set(index, cell);
        fragment.append(cell.element);
      }
    }
    this.space.append(fragment);
  }

  makeCell(index) {
    const picture = this.pictures[index];
    const path = this.pathOf(picture);
    const key = this.keyOf(picture);
    const element = document.createElement('div');
    element.className = 'cell';
    element.setAttribute('role', 'listitem');
    element.setAttribute('aria-posinset', String(index + 1));
    element.setAttribute('aria-setsize', String(this.pictures.length));
    element.dataset.index = String(index);
    element.dataset.selected = String(this.selected.has(key));
    element.style.width = `${this.cellWidth}px`;
    element.style.height = `${this.cellHeight}px`;
    element.style.transform = `translate(${this.cellLeft(index)}px, ${this.cellTop(index)}px)`;

    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'cell-button';
    button.dataset.index = String(index);
    button.dataset.thumb = 'loading';
    button.setAttribute('aria-label', picture.name);
    button.tabIndex = index === this.focusIndex ? 0 : -1;
    if (index === this.current) {
      button.setAttribute('aria-current', 'true');
    }
    button.addEventListener('click', (event) => {
      const at = Number(button.dataset.index);
      this.focusIndex = at;
      if (this.pressed) {
        this.pressed = false; // the long press has selected it already
        return;
      }
      if (event.shiftKey || event.ctrlKey || event.metaKey || this.selected.size > 0) {
        this.pick(at, event);
        return;
      }
      this.onOpen(at);
    });
    this.watchLongPress(button);

    // The tick: a box of its own beside the button, not inside it.
    const tick = document.createElement('span');
    tick.className = 'cell-tick';
    tick.setAttribute('role', 'checkbox');
    tick.setAttribute('aria-checked', String(this.selected.has(key)));
    tick.setAttribute('aria-label', t('select.tick', { name: picture.name }));
    tick.addEventListener('click', (event) => {
      event.stopPropagation();
      this.pick(Number(element.dataset.index), { shiftKey: event.shiftKey, ctrlKey: true });
    });

    const canvas = document.createElement('canvas');
    canvas.className = 'cell-thumb';
    canvas.setAttribute('aria-hidden', 'true');
    const cancel = this.queue.add(async (signal) => {
      let drawn;
      try {
        drawn = await drawPicture(canvas, path, picture.name, {
          size: this.thumbnailSize, minWidth: this.minWidth, original: true, signal,
        });
      } catch (error) {
        if (error?.code === NOT_LOGGED_IN) {
          this.onLost();
        }
        throw error;
      }
      if (!drawn) {
        const img = document.createElement('img');
        img.className = 'cell-thumb placeholder';
        img.alt = '';
        img.src = PLACEHOLDER;
        canvas.replaceWith(img);
      }
      button.dataset.thumb = drawn ? 'shown' : 'none';
    });

    const name = document.createElement('span');
    name.className = 'cell-name';
    name.textContent = picture.name;
    const size = document.createElement('span');
    size.className = 'cell-facts';
    size.textContent = formatSize(picture.size);
    const date = document.createElement('span');
    date.className = 'cell-facts';
    date.textContent = picture.taken ? formatIsoDate(picture.taken) ?? '' : formatFileTime(picture.mtime);
    button.append(canvas, name, size, date);
    markCell(button, this.folder, picture);
    element.append(button, tick);
    return { element, cancel };
  }

  // A finger that rests on a cell selects it; the tap that ends the press
  // then does nothing more.
  watchLongPress(button) {
    let timer = 0;
    let start = null;
    const stop = () => {
      clearTimeout(timer);
      timer = 0;
    };
    button.addEventListener('pointerdown', (event) => {
      if (event.pointerType !== 'touch') {
        return;
      }
      start = { x: event.clientX, y: event.clientY };
      this.pressed = false;
      stop();
      timer = setTimeout(() => {
        timer = 0;
        this.pressed = true;
        this.pick(Number(button.dataset.index), { ctrlKey: true });
      }, LONG_PRESS);
    });
    button.addEventListener('pointermove', (event) => {
      if (timer && start && Math.hypot(event.clientX - start.x, event.clientY - start.y) > 10) {
        stop();
      }
    });
    for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
      button.addEventListener(type, stop);
    }
    // The browser's own menu of a long press would cover the selection.
    button.addEventListener('contextmenu', (event) => {
      if (this.pressed || timer) {
        event.preventDefault();
      }
    });
  }

  // ---- the selection: names, so that it outlives a re-render

  // A click that selects: Shift from the anchor to index, otherwise index
  // added or taken away.
  pick(index, { shiftKey = false } = {}) {
    const picture = this.pictures[index];
    if (!picture) {
      return;
    }
    const next = new Set(this.selected);
    if (shiftKey && this.anchor >= 0) {
      const [from, to] = [Math.min(this.anchor, index), Math.max(this.anchor, index)];
      for (let i = from; i <= to; i += 1) {
        if (this.pictures[i]) {
          next.add(this.keyOf(this.pictures[i]));
        }
      }
    } else if (next.has(this.keyOf(picture))) {
      next.delete(this.keyOf(picture));
    } else {
      next.add(this.keyOf(picture));
    }
    this.setSelection(next, index);
  }

  selectAll() {
    this.setSelection(new Set(this.pictures.filter(Boolean).map((p) => this.keyOf(p))), this.anchor);
  }

  clearSelection() {
    this.setSelection(new Set(), -1);
  }

  setSelection(names, anchor) {
    const changed = names.size !== this.selected.size || [...names].some((n) => !this.selected.has(n));
    this.selected = names;
    this.anchor = anchor;
    this.viewport.dataset.selecting = String(names.size > 0);
    for (const cell of this.cells.values()) {
      const picture = this.pictures[Number(cell.element.dataset.index)];
      const on = picture !== undefined && this.selected.has(this.keyOf(picture));
      cell.element.dataset.selected = String(on);
      cell.element.querySelector('.cell-tick')?.setAttribute('aria-checked', String(on));
    }
    if (changed) {
      this.onSelect([...this.selected]);
    }
  }

  // The selected pictures in the order shown.
  selectedNames() {
    return this.selectedPictures().map((p) => p.name);
  }

  selectedPictures() {
    return this.pictures.filter((p) => p && this.selected.has(this.keyOf(p)));
  }

  // The first picture on screen, to come back to.
  firstShown() {
    return Math.min(Math.max(0, this.pictures.length - 1), this.indexAt(this.viewport.scrollTop - this.spaceTop()));
  }

  // Scrolls so that picture index is at the top.
  scrollTo(index) {
    const at = Math.max(0, Math.min(index, this.pictures.length - 1));
    this.viewport.scrollTop = this.spaceTop() + this.cellTop(at) - this.gap;
    this.render();
  }

  // Scrolls so that picture index is on screen and renders it.
  reveal(index) {
    const top = this.spaceTop() + this.cellTop(index) - this.gap;
    const bottom = top + this.rowHeight + this.gap;
    if (top < this.viewport.scrollTop) {
      this.viewport.scrollTop = top;
    } else if (bottom > this.viewport.scrollTop + this.viewport.clientHeight) {
      this.viewport.scrollTop = bottom - this.viewport.clientHeight;
    }
    this.render();
  }

  buttonAt(index) {
    const cell = this.cells.get(index);
    return cell ? cell.element.querySelector('button') : null;
  }

  focus(index) {
    if (this.pictures.length === 0) {
      return;
    }
    const clamped = Math.max(0, Math.min(this.pictures.length - 1, index));
    const old = this.buttonAt(this.focusIndex);
    if (old) {
      old.tabIndex = -1;
    }
    this.focusIndex = clamped;
    this.reveal(clamped);
    const button = this.buttonAt(clamped);
    if (button) {
      button.tabIndex = 0;
      button.focus({ preventScroll: true });
    }
  }

  // Marks the picture open in the large view.
  setCurrent(index) {
    const old = this.buttonAt(this.current);
    if (old) {
      old.removeAttribute('aria-current');
    }
    this.current = index;
    if (index >= 0) {
      this.focusIndex = index;
      this.reveal(index);
      const button = this.buttonAt(index);
      if (button) {
        button.setAttribute('aria-current', 'true');
      }
    }
  }

  onKey(event) {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a') {
      event.preventDefault();
      this.selectAll();
      return;
    }
    if (event.key === 'Escape' && this.selected.size > 0) {
      event.preventDefault();
      this.clearSelection();
      return;
    }
    if (event.key === ' ' && event.target.matches?.('.cell-button')) {
      // Space on a picture selects it, as a tick would.
      event.preventDefault();
      this.pick(this.focusIndex, { shiftKey: event.shiftKey });
      return;
    }
    const steps = {
      ArrowLeft: -1, ArrowRight: 1, ArrowUp: -this.columns, ArrowDown: this.columns,
      Home: -Infinity, End: Infinity,
    };
    if (!(event.key in steps) || event.altKey || event.ctrlKey || event.metaKey) {
      return;
    }
    const step = steps[event.key];
    event.preventDefault();
    event.stopPropagation();
    this.focus(step === -Infinity ? 0 : step === Infinity ? this.pictures.length - 1 : this.focusIndex + step);
    this.onMove(this.focusIndex);
  }
}

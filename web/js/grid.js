// The grid of pictures, virtualized: only the rows on screen (and one more
// above and below) are in the document, so a folder of ten thousand
// pictures costs what one screen costs. Thumbnails follow the screen: a
// cell asks for its thumbnail when it appears, at most a screen's worth of
// requests are in flight, and a cell that scrolls away cancels its own.
import { formatFileTime, formatSize } from './format.js';
import { LoadQueue, drawPicture } from './images.js';

const OVERSCAN_ROWS = 1;
const PLACEHOLDER = 'placeholder.svg';
const THUMBNAIL_SIZE = 256;
// Below the thumbnail: padding, the name and two lines of facts.
const CELL_TEXT_HEIGHT = 78;

function cssPixels(element, name) {
  const value = parseFloat(getComputedStyle(element).getPropertyValue(name));
  return Number.isFinite(value) ? value : 0;
}

export class PictureGrid {
  // onOpen(index): a picture was chosen; onMove(index): the keyboard moved
  // to another picture.
  constructor(onOpen, onMove) {
    this.onOpen = onOpen;
    this.onMove = onMove;
    this.viewport = document.getElementById('grid');
    this.space = document.getElementById('grid-space');
    this.empty = document.getElementById('grid-empty');
    this.pictures = [];
    this.folder = '';
    this.cells = new Map(); // index -> {element, cancel}
    this.current = -1;      // the picture open in the large view
    this.focusIndex = 0;
    this.frame = 0;
    this.queue = new LoadQueue(24);
    this.viewport.setAttribute('role', 'list');
    this.lastScroll = { top: 0, at: 0 };
    this.viewport.addEventListener('scroll', () => this.onScroll(), { passive: true });
    new ResizeObserver(() => this.schedule(true)).observe(this.viewport);
    this.viewport.addEventListener('keydown', (event) => this.onKey(event));
  }

  // pictures: [{name, size, mtime}] in the order to show.
  show(folder, pictures, current = -1) {
    this.folder = folder;
    this.pictures = pictures;
    this.current = current;
    this.focusIndex = Math.max(0, current);
    this.clear();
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
    const least = cssPixels(root, '--cell');
    this.gap = cssPixels(root, '--gap');
    const width = this.viewport.clientWidth;
    // As many columns as cells of at least the least width fit, sharing the
    // width between them.
    this.columns = Math.max(1, Math.floor((width - this.gap) / (least + this.gap)));
    this.cellWidth = Math.max(least / 2, Math.floor((width - this.gap * (this.columns + 1)) / this.columns));
    this.cellHeight = Math.round((this.cellWidth - 14) * 2 / 3) + CELL_TEXT_HEIGHT;
    this.rowHeight = this.cellHeight + this.gap;
    const used = this.columns * this.cellWidth + (this.columns - 1) * this.gap;
    this.left = Math.max(this.gap, Math.floor((width - used) / 2));
    const rows = Math.ceil(this.pictures.length / this.columns);
    this.space.style.height = `${rows * this.rowHeight + this.gap}px`;
    // The preview asked for is about as wide as the picture in a cell.
    this.minWidth = Math.round((this.cellWidth - 14) * Math.min(window.devicePixelRatio || 1, 2));
    const screenRows = Math.ceil(this.viewport.clientHeight / this.rowHeight) + 1;
    this.queue.setLimit(screenRows * this.columns);
  }

  schedule(remeasure = false) {
    this.remeasure = this.remeasure || remeasure;
    if (this.frame === 0) {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        if (this.remeasure) {
          this.remeasure = false;
          const [columns, width] = [this.columns, this.cellWidth];
          this.measure();
          if (columns !== this.columns || width !== this.cellWidth) {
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
    const top = this.viewport.scrollTop;
    const bottom = top + this.viewport.clientHeight;
    const firstRow = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN_ROWS);
    const lastRow = Math.floor(bottom / this.rowHeight) + OVERSCAN_ROWS;
    return [firstRow * this.columns, Math.min(this.pictures.length, (lastRow + 1) * this.columns)];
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
    const path = `${this.folder.replace(/\/$/, '')}/${picture.name}`;
    const element = document.createElement('div');
    element.className = 'cell';
    element.setAttribute('role', 'listitem');
    element.setAttribute('aria-posinset', String(index + 1));
    element.setAttribute('aria-setsize', String(this.pictures.length));
    const row = Math.floor(index / this.columns);
    const column = index % this.columns;
    element.style.width = `${this.cellWidth}px`;
    element.style.height = `${this.cellHeight}px`;
    element.style.transform = `translate(${this.left + column * (this.cellWidth + this.gap)}px, ${this.gap + row * this.rowHeight}px)`;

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
    button.addEventListener('click', () => {
      this.focusIndex = Number(button.dataset.index);
      this.onOpen(this.focusIndex);
    });

    const canvas = document.createElement('canvas');
    canvas.className = 'cell-thumb';
    canvas.setAttribute('aria-hidden', 'true');
    const cancel = this.queue.add(async (signal) => {
      const drawn = await drawPicture(canvas, path, picture.name, {
        size: THUMBNAIL_SIZE, minWidth: this.minWidth, original: true, signal,
      });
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
    date.textContent = formatFileTime(picture.mtime);
    button.append(canvas, name, size, date);
    element.append(button);
    return { element, cancel };
  }

  // Scrolls so that picture index is on screen and renders it.
  reveal(index) {
    const row = Math.floor(index / this.columns);
    const top = row * this.rowHeight;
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

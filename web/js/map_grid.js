// The pictures of one place on the map: those the index finds within the
// place's cell, by date taken, as thumbnails that open the large view with
// previous and next over them.
import { ApiError, NOT_LOGGED_IN, pathOfHex, picturesInBox } from './api.js';
import { LoadQueue, drawPicture } from './images.js';
import { failureWords } from './messages.js';
import { t } from './texts.js';

// The most pictures of one place shown at once: a place holds fewer,
// and a closer zoom splits one that holds more.
const PLACE_MOST = 500;
const CELL_THUMBNAIL = 256;

// Draws the 256 thumbnail of the picture at path on canvas; resolves to
// 'shown', or 'none' when no source gave one (onLost() when the session
// ended).
export async function drawThumbnail(canvas, path, onLost, signal) {
  try {
    const name = path.slice(path.lastIndexOf('/') + 1);
    const drawn = await drawPicture(canvas, path, name, { size: CELL_THUMBNAIL, minWidth: CELL_THUMBNAIL, original: true, signal });
    return drawn ? 'shown' : 'none';
  } catch (error) {
    if (error instanceof ApiError && error.code === NOT_LOGGED_IN) {
      onLost();
    }
    return 'none';
  }
}

function splitPath(path) {
  const cut = path.lastIndexOf('/');
  return { folder: path.slice(0, cut), name: path.slice(cut + 1) };
}

export class PlaceGrid {
  // onOpen(pictures, index): a picture was chosen, pictures [{folder,
  // name, size}] in the order shown; onLost(): the session ended.
  constructor({ onOpen, onLost }) {
    this.onOpen = onOpen;
    this.onLost = onLost;
    this.root = document.getElementById('place');
    this.list = document.getElementById('place-list');
    this.count = document.getElementById('place-count');
    this.error = document.getElementById('place-error');
    this.queue = new LoadQueue(6);
    this.pictures = [];
    this.ticket = 0;
    document.getElementById('place-close').addEventListener('click', () => this.hide());
  }

  get isShown() {
    return !this.root.hidden;
  }

  // Shows the pictures within box [south, west, north, east].
  async show(box) {
    const ticket = ++this.ticket;
    this.queue.cancelAll();
    this.root.hidden = false;
    this.root.setAttribute('aria-busy', 'true');
    this.error.hidden = true;
    this.count.textContent = '';
    this.list.replaceChildren();
    let data;
    try {
      data = await picturesInBox(box, PLACE_MOST);
    } catch (error) {
      if (ticket === this.ticket) {
        this.root.setAttribute('aria-busy', 'false');
        this.error.textContent = failureWords(error, this.onLost);
        this.error.hidden = this.error.textContent === '';
      }
      return;
    }
    if (ticket !== this.ticket) {
      return;
    }
    const items = Array.isArray(data?.items) ? data.items : [];
    this.pictures = items.map((item) => ({ path: pathOfHex(item?.path), size: item?.size }))
      .filter((p) => p.path.startsWith('/') && p.path.lastIndexOf('/') > 0)
      .map((p) => ({ ...splitPath(p.path), size: p.size }));
    const total = Number.isInteger(data?.total) ? data.total : this.pictures.length;
    this.count.textContent = t('count.pictures', { n: total });
    this.list.replaceChildren(...this.pictures.map((picture, index) => this.cell(picture, index)));
    this.root.setAttribute('aria-busy', 'false');
    this.list.querySelector('button')?.focus({ preventScroll: true });
  }

  cell(picture, index) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'place-cell';
    button.title = `${picture.folder}/${picture.name}`;
    button.setAttribute('aria-label', picture.name);
    button.dataset.thumbnail = 'loading';
    const canvas = document.createElement('canvas');
    canvas.className = 'place-thumbnail';
    canvas.setAttribute('aria-hidden', 'true');
    button.append(canvas);
    button.addEventListener('click', () => this.onOpen(this.pictures, index));
    item.append(button);
    this.queue.add(async (signal) => {
      button.dataset.thumbnail = await drawThumbnail(canvas, `${picture.folder}/${picture.name}`, this.onLost, signal);
    });
    return item;
  }

  // The picture at index, focused when the large view closes over it.
  focus(index) {
    this.list.querySelectorAll('button.place-cell')[index]?.focus();
  }

  hide() {
    this.ticket += 1;
    this.queue.cancelAll();
    this.root.hidden = true;
    this.list.replaceChildren();
    this.pictures = [];
  }
}

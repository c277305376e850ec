// The panel of the open picture: the picture itself (or its preview), and
// its EXIF, IPTC and XMP metadata as three sections in that order.
import { ApiError, NOT_LOGGED_IN, downloadUrl, pictureInfo, previewUrl } from './api.js';
import { browserShows, formatExifDate, formatFileTime, formatSize, parseLangAlt, visibleText } from './format.js';
import { messageFor } from './messages.js';

const FAMILIES = [
  ['exif', 'EXIF'],
  ['iptc', 'IPTC'],
  ['xmp', 'XMP'],
];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function valueCell(family, value) {
  const td = element('td');
  const text = typeof value === 'string' ? value : String(value ?? '');
  if (family === 'exif') {
    const date = formatExifDate(text);
    if (date !== null) {
      td.textContent = date;
      td.title = text;
      return td;
    }
  }
  if (family === 'xmp') {
    const items = parseLangAlt(text);
    if (items !== null) {
      td.append(document.createTextNode(visibleText(items[0].text)));
      for (const item of items.slice(1)) {
        const other = element('span', 'lang-other');
        other.append(element('span', 'lang-tag', item.lang), document.createTextNode(`: ${visibleText(item.text)}`));
        td.append(other);
      }
      return td;
    }
  }
  td.textContent = visibleText(text);
  return td;
}

function section(family, title, entries) {
  const node = element('section', 'meta-section');
  const headingId = `meta-${family}`;
  node.setAttribute('aria-labelledby', headingId);
  const heading = element('h3', '', title);
  heading.id = headingId;
  const count = Array.isArray(entries) ? entries.length : 0;
  heading.append(element('span', 'meta-count', ` (${count})`));
  node.append(heading);
  if (!Array.isArray(entries) || entries.length === 0) {
    node.append(element('p', 'muted', 'none'));
    return node;
  }
  const table = element('table', 'meta-table');
  table.setAttribute('aria-labelledby', headingId);
  const body = element('tbody');
  for (const entry of entries) {
    const row = element('tr');
    const label = element('th', '', visibleText(entry && entry.label !== undefined ? entry.label : ''));
    label.scope = 'row';
    row.append(label, valueCell(family, entry ? entry.value : ''));
    body.append(row);
  }
  table.append(body);
  node.append(table);
  return node;
}

export class Panel {
  // onClose(): the panel was closed; onLoggedOut(): the session is gone.
  constructor(onClose, onLoggedOut, onStep) {
    this.root = document.getElementById('panel');
    this.title = document.getElementById('panel-title');
    this.image = document.getElementById('panel-image');
    this.caption = document.getElementById('panel-caption');
    this.error = document.getElementById('panel-error');
    this.meta = document.getElementById('panel-meta');
    this.onClose = onClose;
    this.onLoggedOut = onLoggedOut;
    this.ticket = 0;
    document.getElementById('panel-close').addEventListener('click', () => this.close());
    document.getElementById('panel-prev').addEventListener('click', () => onStep(-1));
    document.getElementById('panel-next').addEventListener('click', () => onStep(1));
    this.image.addEventListener('error', () => {
      if (!this.image.classList.contains('placeholder')) {
        this.image.classList.add('placeholder');
        this.image.src = 'placeholder.svg';
      }
    });
  }

  get isOpen() {
    return !this.root.hidden;
  }

  async open(folder, picture) {
    const ticket = ++this.ticket;
    const path = `${folder.replace(/\/$/, '')}/${picture.name}`;
    this.root.hidden = false;
    this.title.textContent = picture.name;
    this.caption.textContent = `${formatSize(picture.size)} · ${formatFileTime(picture.mtime)}`;
    this.image.classList.remove('placeholder');
    this.image.alt = picture.name;
    this.image.src = browserShows(picture.name) ? downloadUrl(path) : previewUrl(path);
    this.error.hidden = true;
    this.meta.replaceChildren(element('p', 'muted', 'Reading the metadata…'));
    this.meta.setAttribute('aria-busy', 'true');
    let info;
    try {
      info = await pictureInfo(path);
    } catch (error) {
      if (ticket !== this.ticket) {
        return;
      }
      const code = error instanceof ApiError ? error.code : 0;
      this.meta.replaceChildren();
      this.meta.setAttribute('aria-busy', 'false');
      if (code === NOT_LOGGED_IN) {
        this.close();
        this.onLoggedOut();
        return;
      }
      this.error.textContent = messageFor(code);
      this.error.hidden = false;
      return;
    }
    if (ticket !== this.ticket) {
      return;
    }
    const data = info && typeof info === 'object' ? info : {};
    this.meta.replaceChildren(...FAMILIES.map(([family, title]) => section(family, title, data[family])));
    this.meta.setAttribute('aria-busy', 'false');
  }

  close() {
    if (this.root.hidden) {
      return;
    }
    this.ticket += 1;
    this.root.hidden = true;
    this.image.removeAttribute('src');
    this.meta.replaceChildren();
    this.onClose();
  }
}

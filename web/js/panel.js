// The information beside (or below) the large view: a summary a person
// reads first, then the EXIF, IPTC and XMP metadata in full, each family
// collapsible, the rows nobody reads folded under "technical". The module's
// answer is shown as it came; this is presentation only. A clip has no
// such metadata: its facts from the thumbnail service are its summary.
import { ApiError, NOT_LOGGED_IN, pictureInfo, pictureLocation } from './api.js';
import { clipFacts, clipSummaryRows } from './clips.js';
import { isClip } from './file_kinds.js';
import {
  formatExifDate, formatFileTime, formatIsoDate, formatPosition, formatSize, mapLink, parseLangAlt,
  parsePrintedCoordinate, parseXmpCoordinate, valueText,
} from './format.js';
import { messageFor } from './messages.js';
import { showPlaceMap } from './place_map.js';
import { t } from './texts.js';

const FAMILIES = [
  ['exif', 'EXIF'],
  ['iptc', 'IPTC'],
  ['xmp', 'XMP'],
];

// Rows about the file's structure rather than the picture: pointers and
// offsets, byte order, data sets the library cannot name, edit histories.
const TECHNICAL = [
  /pointer/i, /offset/i, /byte order/i, /^unknown/i, /IFD\b/, /\bversion\b/i, /^padding$/i,
  /strip/i, /^JPEG Interchange/i, /^Rows Per/i, /^Tile /i, /^Maker ?note/i, /\[\d+\]\//,
  /^Interoperability/i, /^Record Version$/i, /^Model Version$/i, /^Envelope Record/i,
];

const LONG_VALUE = 2000;

export function isTechnical(label, value) {
  return TECHNICAL.some((rule) => rule.test(label)) || String(value).length > LONG_VALUE;
}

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

function shownDate(family, text) {
  return family === 'exif' ? formatExifDate(text) : formatIsoDate(text);
}

function valueCell(family, value) {
  const td = element('td');
  const text = typeof value === 'string' ? value : String(value ?? '');
  const date = shownDate(family, text);
  if (date !== null) {
    td.textContent = date;
    td.title = text;
    return td;
  }
  if (family === 'xmp') {
    const items = parseLangAlt(text);
    if (items !== null) {
      td.append(document.createTextNode(valueText(items[0].text)));
      for (const item of items.slice(1)) {
        const other = element('span', 'lang-other');
        other.append(element('span', 'lang-tag', item.lang), document.createTextNode(`: ${valueText(item.text)}`));
        td.append(other);
      }
      return td;
    }
  }
  td.textContent = valueText(text);
  return td;
}

function entriesOf(list) {
  return (Array.isArray(list) ? list : []).map((entry) => ({
    label: entry && entry.label !== undefined ? String(entry.label) : '',
    value: entry ? entry.value : '',
  }));
}

// Labels that occur more than once in a family are numbered where they
// occur, so that the rows can be told apart.
function shownLabels(entries) {
  const seen = new Map();
  for (const { label } of entries) {
    seen.set(label, (seen.get(label) ?? 0) + 1);
  }
  const counted = new Map();
  return entries.map(({ label }) => {
    if (seen.get(label) < 2) {
      return valueText(label);
    }
    const n = (counted.get(label) ?? 0) + 1;
    counted.set(label, n);
    return `${valueText(label)} (${n})`;
  });
}

function table(family, headingId, entries, labels) {
  const node = element('table', 'meta-table');
  node.setAttribute('aria-labelledby', headingId);
  const body = element('tbody');
  entries.forEach((entry, i) => {
    const row = element('tr');
    const label = element('th', '', labels[i]);
    label.scope = 'row';
    row.append(label, valueCell(family, entry.value));
    body.append(row);
  });
  node.append(body);
  return node;
}

function section(family, title, list) {
  const node = element('details', 'meta-section');
  node.open = true;
  const headingId = `meta-${family}`;
  const entries = entriesOf(list);
  const summary = element('summary');
  const heading = element('h3', '', title);
  heading.id = headingId;
  heading.append(element('span', 'meta-count', ` (${entries.length})`));
  summary.append(heading);
  node.append(summary);
  const region = element('section');
  region.setAttribute('aria-labelledby', headingId);
  node.append(region);
  if (entries.length === 0) {
    region.append(element('p', 'muted', t('panel.none')));
    return node;
  }
  const labels = shownLabels(entries);
  const plain = [];
  const technical = [];
  entries.forEach((entry, i) => (isTechnical(entry.label, entry.value) ? technical : plain).push(i));
  if (plain.length > 0) {
    region.append(table(family, headingId, plain.map((i) => entries[i]), plain.map((i) => labels[i])));
  }
  if (technical.length > 0) {
    const fold = element('details', 'meta-technical');
    fold.append(element('summary', '', t('panel.technical', { n: technical.length })));
    fold.append(table(family, headingId, technical.map((i) => entries[i]), technical.map((i) => labels[i])));
    region.append(fold);
  }
  return node;
}

function find(entries, ...labels) {
  for (const label of labels) {
    const entry = entries.find((e) => e.label === label);
    if (entry && String(entry.value).trim() !== '') {
      return String(entry.value).trim();
    }
  }
  return '';
}

// The position: the host's exact one, else the printed (rounded) EXIF
// values, else the one XMP states.
function printedPosition(exif, xmp) {
  const lat = parsePrintedCoordinate(find(exif, 'GPS Latitude'), find(exif, 'GPS Latitude Reference'));
  const lon = parsePrintedCoordinate(find(exif, 'GPS Longitude'), find(exif, 'GPS Longitude Reference'));
  if (lat !== null && lon !== null) {
    return { latitude: lat, longitude: lon };
  }
  const xmpLat = parseXmpCoordinate(find(xmp, 'GPS Latitude'));
  const xmpLon = parseXmpCoordinate(find(xmp, 'GPS Longitude'));
  return xmpLat === null || xmpLon === null ? null : { latitude: xmpLat, longitude: xmpLon };
}

// The camera once: a maker its model already begins with ("NIKON
// CORPORATION" and "NIKON D300S") is left out.
export function cameraName(make, model) {
  const brand = make.split(/\s+/)[0].toLowerCase();
  if (model && brand && model.toLowerCase().startsWith(brand)) {
    return model;
  }
  return [make, model].filter(Boolean).join(' ');
}

function summaryRows(data, location, picture, pixels) {
  const exif = entriesOf(data.exif);
  const iptc = entriesOf(data.iptc);
  const xmp = entriesOf(data.xmp);
  const rows = [];
  const add = (key, value) => {
    if (value) {
      rows.push([t(key), value]);
    }
  };
  const make = find(exif, 'Manufacturer', 'Make');
  const model = find(exif, 'Model');
  add('summary.camera', cameraName(make, model));
  add('summary.lens', find(exif, 'Lens Model', 'Lens') || find(xmp, 'Lens'));
  add('summary.exposure', find(exif, 'Exposure Time'));
  add('summary.aperture', find(exif, 'FNumber', 'Aperture Value'));
  add('summary.iso', find(exif, 'ISO Speed Ratings', 'ISO Speed', 'Photographic Sensitivity'));
  add('summary.focal', find(exif, 'Focal Length'));
  const taken = find(exif, 'Date and Time (original)', 'Date and Time (digitized)', 'Date and Time');
  add('summary.taken', taken ? (formatExifDate(taken) ?? valueText(taken)) : '');
  if (pixels) {
    add('summary.pixels', `${pixels.width} × ${pixels.height}`);
  }
  const position = location ?? printedPosition(exif, xmp);
  const city = [find(iptc, 'City') || find(xmp, 'City'), find(iptc, 'Country Name', 'Country') || find(xmp, 'Country')]
    .filter(Boolean).join(', ');
  if (position || city) {
    rows.push([t('summary.place'), { position, city }]);
  }
  add('summary.file', fileFacts(picture));
  return rows;
}

function fileFacts(picture) {
  return [formatSize(picture.size), formatFileTime(picture.mtime)].filter(Boolean).join(' · ');
}

function summarySection(rows) {
  const node = element('section', 'meta-summary');
  node.setAttribute('aria-labelledby', 'meta-summary');
  const heading = element('h3', 'visually-hidden', t('panel.summary'));
  heading.id = 'meta-summary';
  const list = element('dl', 'summary-list');
  for (const [label, value] of rows) {
    const dd = element('dd');
    if (typeof value === 'object') {
      if (value.city) {
        dd.append(element('span', 'summary-city', valueText(value.city)));
      }
      if (value.position) {
        const { latitude, longitude } = value.position;
        dd.append(element('span', 'summary-position', formatPosition(latitude, longitude)));
        const link = element('a', 'summary-map', t('summary.map'));
        link.href = mapLink(latitude, longitude);
        link.rel = 'noopener noreferrer';
        link.target = '_blank';
        dd.append(link);
        const map = element('div', 'summary-minimap');
        map.setAttribute('role', 'img');
        map.setAttribute('aria-label', t('map.picture'));
        map.dataset.latitude = String(latitude);
        map.dataset.longitude = String(longitude);
        dd.append(map);
      }
    } else {
      dd.textContent = valueText(value);
    }
    list.append(element('dt', '', label), dd);
  }
  node.append(heading, list);
  return node;
}

export class Panel {
  // onLoggedOut(): the session is gone.
  constructor(onLoggedOut) {
    this.root = document.getElementById('panel');
    this.error = document.getElementById('panel-error');
    this.meta = document.getElementById('panel-meta');
    this.onLoggedOut = onLoggedOut;
    this.ticket = 0;
    this.shown = null;
    this.pixels = null;
    // The families the person folded, kept from picture to picture.
    this.folded = new Set();
    this.meta.addEventListener('toggle', (event) => {
      const family = event.target.matches?.('details.meta-section') ? event.target.dataset.family : '';
      if (family) {
        if (event.target.open) {
          this.folded.delete(family);
        } else {
          this.folded.add(family);
        }
      }
    }, true);
  }

  // Reads and shows the metadata of picture in folder.
  async show(folder, picture) {
    const ticket = ++this.ticket;
    const path = `${folder.replace(/\/$/, '')}/${picture.name}`;
    this.rememberFolds();
    this.error.hidden = true;
    this.meta.replaceChildren(element('p', 'muted', t('panel.reading')));
    this.meta.setAttribute('aria-busy', 'true');
    this.shown = null;
    this.pixels = null;
    let info;
    let location = null;
    try {
      [info, location] = await Promise.all(isClip(picture.name)
        ? [clipFacts(path).then((clip) => ({ clip })), null]
        : [pictureInfo(path), pictureLocation(path).catch(() => null)]);
    } catch (error) {
      if (ticket !== this.ticket) {
        return;
      }
      const code = error instanceof ApiError ? error.code : 0;
      this.meta.replaceChildren();
      this.meta.setAttribute('aria-busy', 'false');
      if (code === NOT_LOGGED_IN) {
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
    const valid = (l) => l && Number.isFinite(l.latitude) && Number.isFinite(l.longitude);
    this.shown = { data, location: valid(location) ? location : null, picture };
    this.render();
  }

  // The families folded as they stand now: a toggle's own event may come
  // after the panel has moved on to the next picture.
  rememberFolds() {
    for (const node of this.meta.querySelectorAll('details.meta-section')) {
      if (node.open) {
        this.folded.delete(node.dataset.family);
      } else {
        this.folded.add(node.dataset.family);
      }
    }
  }

  // The picture's size in pixels, once the large view knows it (before or
  // after the metadata came).
  setPixels(pixels) {
    this.pixels = pixels;
    if (this.shown) {
      this.render();
    }
  }

  render() {
    this.rememberFolds();
    const { data, location, picture } = this.shown;
    const { pixels } = this;
    if (data.clip) {
      this.meta.replaceChildren(summarySection([...clipSummaryRows(data.clip), [t('summary.file'), fileFacts(picture)]]));
      this.meta.setAttribute('aria-busy', 'false');
      return;
    }
    const unread = FAMILIES.every(([family]) => data[family] === null || data[family] === undefined);
    const parts = [summarySection(summaryRows(data, location, picture, pixels))];
    if (unread) {
      parts.push(element('p', 'panel-unreadable', t('panel.unreadable')));
    } else {
      for (const [family, title] of FAMILIES) {
        const node = section(family, title, data[family]);
        node.dataset.family = family;
        node.open = !this.folded.has(family);
        parts.push(node);
      }
    }
    this.meta.replaceChildren(...parts);
    this.meta.setAttribute('aria-busy', 'false');
    this.showMap();
  }

  // The small map of the place, made anew with the summary it stands in.
  async showMap() {
    this.takeMapDown();
    const box = this.meta.querySelector('.summary-minimap');
    if (!box) {
      return;
    }
    const takeDown = await showPlaceMap(box, Number(box.dataset.latitude), Number(box.dataset.longitude))
      .catch(() => null);
    if (takeDown && !box.isConnected) {
      takeDown();
    } else {
      this.mapDown = takeDown;
    }
  }

  takeMapDown() {
    this.mapDown?.();
    this.mapDown = null;
  }

  clear() {
    this.takeMapDown();
    this.ticket += 1;
    this.shown = null;
    this.pixels = null;
    this.meta.replaceChildren();
    this.error.hidden = true;
  }
}

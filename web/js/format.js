// Texts from the server, made fit to show: sizes and dates in the person's
// locale, EXIF dates, XMP language alternatives, control characters.

const sizeUnits = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
// Whole bytes in words ("224 bytes"), larger sizes short ("33.1 kB").
const sizeFormats = sizeUnits.map((unit) => new Intl.NumberFormat(undefined, {
  style: 'unit', unit, unitDisplay: unit === 'byte' ? 'long' : 'short', maximumFractionDigits: 1,
}));
const countFormat = new Intl.NumberFormat();
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const exifDateFormat = new Intl.DateTimeFormat(undefined, {
  dateStyle: 'medium', timeStyle: 'medium', timeZone: 'UTC',
});

// Names in the order people read them: case and accents aside, numbers by
// their value ("IMG_9" before "IMG_10"), the order the host's listing gives
// too; code units decide between names the collation holds equal.
const nameCollator = new Intl.Collator(undefined, { numeric: true });
export function compareNames(a, b) {
  return nameCollator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

export function formatCount(n) {
  return countFormat.format(n);
}

export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) {
    return '';
  }
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < sizeUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return sizeFormats[unit].format(value);
}

// A file time: seconds since the epoch, shown in the person's time zone.
export function formatFileTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) {
    return '';
  }
  return dateFormat.format(new Date(seconds * 1000));
}

const EXIF_DATE = /^(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2}):(\d{2})$/;

// "YYYY:MM:DD HH:MM:SS" is the camera's local time without a zone: it is
// read and shown in UTC on both sides, so no zone shifts it. Anything else,
// or an impossible date, comes back as it is.
export function formatExifDate(text) {
  const m = EXIF_DATE.exec(text);
  if (!m) {
    return null;
  }
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  if (year < 1 || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day ||
      hour > 23 || minute > 59 || second > 59) {
    return null;
  }
  date.setUTCFullYear(year);
  return exifDateFormat.format(date);
}

const LANG_ITEM = /(?:^|, )lang="([^"]*)" /g;

// 'lang="x-default" Text, lang="nb-NO" Tekst' as [{lang, text}], the
// default first; null when the value is no language alternative.
export function parseLangAlt(text) {
  if (!text.startsWith('lang="')) {
    return null;
  }
  const starts = [];
  for (const m of text.matchAll(LANG_ITEM)) {
    starts.push({ lang: m[1], at: m.index, textAt: m.index + m[0].length });
  }
  if (starts.length === 0 || starts[0].at !== 0) {
    return null;
  }
  const items = starts.map((s, i) => ({
    lang: s.lang,
    text: text.slice(s.textAt, i + 1 < starts.length ? starts[i + 1].at : text.length),
  }));
  const def = items.findIndex((item) => item.lang === 'x-default');
  if (def > 0) {
    items.unshift(items.splice(def, 1)[0]);
  }
  return items;
}

// Control characters and direction overrides shown by their code point
// ("<U+001B>"), which every font can draw; tabs and line breaks stay white
// space.
export function visibleText(text) {
  return String(text).replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g,
    (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);
}

// Formats a browser shows itself; the rest (RAW, TIFF) through a preview.
const SHOWN = new Set(['jpg', 'jpeg', 'jpe', 'png', 'gif', 'bmp']);

export function browserShows(name) {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && SHOWN.has(name.slice(dot + 1).toLowerCase());
}

// A metadata value as text to show: line breaks of any convention as line
// breaks, every other control character by its code point.
export function valueText(text) {
  return visibleText(String(text).replace(/\r\n?/g, '\n'));
}

const ISO_DATE = /^(\d{4})-(\d{2})(?:-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?)?$/;
const ISO_TIME = /^(\d{2}):(\d{2})(?::(\d{2}))?(Z|[+-]\d{2}:?\d{2})?$/;
const monthFormat = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'long', timeZone: 'UTC' });
const dayFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeZone: 'UTC' });
const minuteFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short', timeZone: 'UTC' });
const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium', timeZone: 'UTC' });

function zoneText(zone) {
  if (!zone) {
    return '';
  }
  return zone === 'Z' ? ' UTC' : ` UTC${zone.length === 5 ? `${zone.slice(0, 3)}:${zone.slice(3)}` : zone}`;
}

function validDate(year, month, day, hour = 0, minute = 0, second = 0) {
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  date.setUTCFullYear(year);
  const ok = year >= 1 && date.getUTCMonth() === month - 1 && date.getUTCDate() === day &&
    hour <= 23 && minute <= 59 && second <= 59;
  return ok ? date : null;
}

// An IPTC or XMP date ("2023-06-14", "2023-06-14T21:08:33+02:00", "2023-06"),
// or an IPTC time ("21:08:33+02:00"), in the locale: the wall-clock time as
// written, its zone beside it. null when the text is none of these.
export function formatIsoDate(text) {
  let m = ISO_DATE.exec(text);
  if (m) {
    const [year, month] = [Number(m[1]), Number(m[2])];
    if (m[3] === undefined) {
      const date = validDate(year, month, 1);
      return date ? monthFormat.format(date) : null;
    }
    const day = Number(m[3]);
    if (m[4] === undefined) {
      const date = validDate(year, month, day);
      return date ? dayFormat.format(date) : null;
    }
    const date = validDate(year, month, day, Number(m[4]), Number(m[5]), Number(m[6] ?? 0));
    if (!date) {
      return null;
    }
    return (m[6] === undefined ? minuteFormat : exifDateFormat).format(date) + zoneText(m[7]);
  }
  m = ISO_TIME.exec(text);
  if (m) {
    const date = validDate(2000, 1, 1, Number(m[1]), Number(m[2]), Number(m[3] ?? 0));
    return date ? timeFormat.format(date) + zoneText(m[4]) : null;
  }
  return null;
}

// Degrees in decimal, south and west negative, from the printed form of an
// EXIF coordinate ("37deg 47' 10\"", "37deg 47.16'") and its reference
// ("North", "S", ...); null when it does not read as one. The printed
// seconds are rounded: the host's location service gives the exact value.
export function parsePrintedCoordinate(printed, reference) {
  const m = /^(\d+(?:\.\d+)?)deg(?: (\d+(?:\.\d+)?)')?(?: (\d+(?:\.\d+)?)")?$/.exec(String(printed).trim());
  const ref = String(reference).trim().charAt(0).toUpperCase();
  if (!m || !'NSEW'.includes(ref) || ref === '') {
    return null;
  }
  const degrees = Number(m[1]) + Number(m[2] ?? 0) / 60 + Number(m[3] ?? 0) / 3600;
  return ref === 'S' || ref === 'W' ? -degrees : degrees;
}

// A position as decimal degrees to six places (about 10 cm), and its place
// on OpenStreetMap: a link only, nothing is loaded from there.
// An XMP coordinate as XMP writes it: "DDD,MM.mmmmR" or "DDD,MM,SSR", R
// one of N, S, E, W; null when it is not one.
export function parseXmpCoordinate(text) {
  const m = /^(\d+),(\d+(?:\.\d+)?)(?:,(\d+(?:\.\d+)?))?([NSEW])$/i.exec(String(text).trim());
  if (!m) {
    return null;
  }
  const degrees = Number(m[1]) + Number(m[2]) / 60 + Number(m[3] ?? 0) / 3600;
  return 'SW'.includes(m[4].toUpperCase()) ? -degrees : degrees;
}

export function formatPosition(latitude, longitude) {
  return `${latitude.toFixed(6)}, ${longitude.toFixed(6)}`;
}

export function mapLink(latitude, longitude) {
  const lat = latitude.toFixed(6);
  const lon = longitude.toFixed(6);
  return `https://www.openstreetmap.org/?mlat=${lat}&mlon=${lon}#map=16/${lat}/${lon}`;
}

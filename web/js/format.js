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

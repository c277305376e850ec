// The timeline and a search's results: every picture the index answers for
// a filter (all indexed shares, a folder and below, or what a search
// asks), newest first by date taken, in day groups, with the scrubber
// beside them. The counts per day come first and lay out the whole list;
// the pictures come from the index in windows as the screen reaches them,
// so 100,000 pictures cost what one screen costs.
import { ApiError, NOT_LOGGED_IN } from './api.js';
import { DayGrid } from './day_grid.js';
import { IndexProgress } from './index_progress.js';
import { indexFilter } from './library_address.js';
import { Scrubber } from './scrubber.js';
import { picturesPerDay, queryPictures } from './search_api.js';
import { downloadPictures } from './selection_download.js';
import { t } from './texts.js';

const WINDOW = 200;   // pictures one look at the index brings
const IN_FLIGHT = 2;  // looks at once

function utcDate(day) {
  const [year, month, date] = day.split('-').map(Number);
  return new Date(Date.UTC(year, month - 1, date));
}

export class LibraryView {
  // onOpen(index): a picture was chosen; onError(code): a call failed;
  // onNotice(text): something to tell.
  constructor({ onOpen, onError, onNotice }) {
    this.onError = onError;
    this.onNotice = onNotice;
    this.view = document.getElementById('library');
    this.heading = document.getElementById('library-heading');
    this.count = document.getElementById('library-count');
    this.selectionBar = document.getElementById('library-selection-bar');
    this.selectionCount = document.getElementById('library-selection-count');
    this.downloadButton = document.getElementById('library-selection-download');
    // "Sunday 14 July 2019": the weekday, then the date as the locale writes it.
    this.weekdayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', timeZone: 'UTC' });
    this.dayFormat = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' });
    this.monthFormat = new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric', timeZone: 'UTC' });
    this.grid = new DayGrid(onOpen, () => {}, {
      ids: { viewport: 'library-grid', space: 'library-space', empty: 'library-empty', label: 'library-heading' },
      onSelect: (keys) => this.renderSelection(keys),
      onLost: () => this.onError(NOT_LOGGED_IN),
      onRange: (first, end) => this.onRange(first, end),
    });
    this.scrubber = new Scrubber(document.getElementById('scrubber'), (month) => this.jumpToMonth(month));
    this.progress = new IndexProgress(document.getElementById('index-progress'), (done) => this.onIndexRead(done));
    this.downloadButton.addEventListener('click', () => this.downloadSelection());
    document.getElementById('library-selection-clear').addEventListener('click', () => this.grid.clearSelection());
    this.pictures = [];
    this.months = [];
    this.total = 0;
    this.filter = null;
    this.view.dataset.kind = '';
    this.loading = 0;
    this.windows = new Map(); // window number -> 'asked' | 'done'
    this.wanted = [];         // window numbers on screen, nearest first
    this.asked = 0;
    this.waiters = new Map(); // window number -> [resolve]
    this.refreshWhenRead = 0;
    this.jumped = -1; // the scrubber's month jumped to, or -1
  }

  get isShown() {
    return !this.view.hidden;
  }

  shows(kind, filter) {
    return this.isShown && this.kind === kind && this.filter !== null &&
      JSON.stringify(this.filter) === JSON.stringify(filter);
  }

  hide() {
    this.view.hidden = true;
    this.progress.stop();
    this.grid.show('', []);
    this.pictures = [];
    this.filter = null;
    this.loading += 1;
  }

  // Shows kind ('timeline' or 'search') of filter; resolves to true when its
  // first pictures are there.
  async open(kind, filter) {
    const ticket = ++this.loading;
    this.view.hidden = false;
    this.view.dataset.kind = kind;
    this.view.setAttribute('aria-busy', 'true');
    this.heading.textContent = kind === 'search' ? t('search.heading') : filter.folder
      ? t('timeline.of', { folder: filter.folder }) : t('timeline.heading');
    // The first window is asked for beside the counts, not after them: it
    // does not depend on them. The counts per day are the whole list's
    // size, so no window is counted again: each is read to its end only.
    const first = queryPictures(indexFilter(filter), 0, WINDOW, { counted: false });
    first.catch(() => {}); // its failure is the window's, handled below
    const perDay = await picturesPerDay(indexFilter(filter)).catch((error) => {
      if (ticket === this.loading) {
        this.view.setAttribute('aria-busy', 'false');
        this.fail(error);
      }
      return null;
    });
    if (perDay === null || ticket !== this.loading) {
      return false;
    }
    this.kind = kind;
    this.filter = filter;
    this.layOut(perDay);
    const shown = this.total === 0 || await this.fetchWindow(0, first);
    if (ticket !== this.loading) {
      return false;
    }
    this.view.setAttribute('aria-busy', 'false');
    this.progress.start();
    return shown;
  }

  // The day groups, newest first, the undated after them, and the
  // scrubber's months.
  layOut({ days, undated }) {
    const groups = [];
    const months = [];
    let start = 0;
    for (let i = days.length - 1; i >= 0; i -= 1) {
      const { day, count, place } = days[i];
      const date = `${this.weekdayFormat.format(utcDate(day))} ${this.dayFormat.format(utcDate(day))}`;
      groups.push({ heading: place ? `${date} · ${place}` : date, start, count, day });
      const key = day.slice(0, 7);
      if (months.at(-1)?.key === key) {
        months.at(-1).count += count;
      } else {
        months.push({ key, label: this.monthFormat.format(utcDate(`${key}-01`)), count, group: groups.length - 1 });
      }
      start += count;
    }
    if (undated > 0) {
      groups.push({ heading: t('timeline.undated'), start, count: undated, day: '' });
      months.push({ key: '', label: t('timeline.undated'), count: undated, group: groups.length - 1 });
      start += undated;
    }
    this.months = months;
    this.jumped = -1;
    this.total = start;
    this.pictures = new Array(start);
    this.windows.clear();
    this.windows.set(0, 'asked'); // with the counts, by open()
    this.waiters.clear();
    this.wanted = [];
    this.grid.showGroups(groups, this.pictures);
    this.grid.empty.hidden = start > 0;
    this.scrubber.show(months);
    this.renderCount();
  }

  // Jumps to the first day of month (of the scrubber's).
  jumpToMonth(month) {
    const m = this.months[month];
    if (m) {
      // The month jumped to stays marked while its first day is on screen,
      // though the end of the list may hold it below the top.
      this.jumped = month;
      this.grid.scrollToGroup(m.group);
    }
  }

  // The pictures on screen: the windows they lie in are asked for, and the
  // scrubber marks their month.
  onRange(first, end) {
    if (this.total === 0 || !this.isShown) {
      return;
    }
    const wanted = [];
    for (let w = Math.floor(first / WINDOW); w * WINDOW < Math.max(end, first + 1); w += 1) {
      if (!this.windows.has(w)) {
        wanted.push(w);
      }
    }
    this.wanted = wanted;
    this.askNext();
    if (this.jumped >= 0 && this.grid.groupOnScreen(this.months[this.jumped]?.group ?? -1)) {
      this.scrubber.mark(this.jumped);
      return;
    }
    this.jumped = -1;
    const group = this.grid.groupShown();
    let month = 0;
    while (month + 1 < this.months.length && this.months[month + 1].group <= group) {
      month += 1;
    }
    if (!this.scrubber.dragging) {
      this.scrubber.mark(month);
    }
  }

  // Resolves once the window holding index is loaded (true when it could
  // be).
  ensure(index) {
    if (index < 0 || index >= this.total) {
      return Promise.resolve(this.total === 0 && index === 0);
    }
    const w = Math.floor(index / WINDOW);
    if (this.windows.get(w) === 'done') {
      return Promise.resolve(true);
    }
    const waiting = new Promise((resolve) => {
      this.waiters.set(w, [...(this.waiters.get(w) ?? []), resolve]);
    });
    if (!this.windows.has(w)) {
      this.wanted.unshift(w);
      this.askNext();
    }
    return waiting;
  }

  askNext() {
    while (this.asked < IN_FLIGHT && this.wanted.length > 0) {
      const w = this.wanted.shift();
      if (!this.windows.has(w)) {
        this.fetchWindow(w);
      }
    }
  }

  // Loads window w, from asked where it is already on its way; resolves to
  // whether it came.
  async fetchWindow(w, asked = null) {
    const ticket = this.loading;
    this.windows.set(w, 'asked');
    this.asked += 1;
    let window = null;
    try {
      window = await (asked ?? queryPictures(indexFilter(this.filter), w * WINDOW, WINDOW, { counted: false }));
    } catch (error) {
      if (ticket === this.loading) {
        this.windows.delete(w);
        this.fail(error);
      }
    } finally {
      this.asked -= 1;
    }
    if (ticket !== this.loading) {
      return false;
    }
    const from = w * WINDOW;
    if (window) {
      // A picture whose rights changed since the count is left out of the
      // answer: its place stays empty at the window's end.
      window.pictures.slice(0, Math.min(WINDOW, this.total - from)).forEach((picture, i) => {
        this.pictures[from + i] = picture;
      });
      this.windows.set(w, 'done');
      this.grid.refresh(from, from + WINDOW);
    }
    for (const resolve of this.waiters.get(w) ?? []) {
      resolve(Boolean(window));
    }
    this.waiters.delete(w);
    this.askNext();
    return Boolean(window);
  }

  // More of the index is read: what is shown is asked again, at most every
  // half a minute while the reading goes on, and once when it is done.
  onIndexRead(done) {
    const now = performance.now();
    // Not while pictures are selected or one is open: their places would move.
    if (!this.isShown || this.grid.selected.size > 0 || this.grid.current >= 0 ||
        (!done && now - this.refreshWhenRead < 30000)) {
      return;
    }
    this.refreshWhenRead = now;
    const keep = this.grid.firstShown();
    const [kind, filter] = [this.kind, this.filter];
    this.filter = null;
    this.open(kind, filter).then(() => this.grid.scrollTo(keep));
  }

  indexOfPath(path, near = -1) {
    if (near >= 0 && this.pictures[near]?.path === path) {
      return near;
    }
    return path ? this.pictures.findIndex((p) => p?.path === path) : -1;
  }

  fail(error) {
    this.onError(error instanceof ApiError ? error.code : 0);
  }

  renderCount() {
    this.count.textContent = this.kind === 'search'
      ? t('search.found', { n: this.total })
      : t('count.pictures', { n: this.total });
  }

  renderSelection(keys) {
    this.selectionBar.hidden = keys.length === 0;
    this.selectionCount.textContent = t('select.count', { n: keys.length });
  }

  downloadSelection() {
    const paths = this.grid.selectedPictures().map((p) => p.path);
    const name = this.kind === 'search' ? t('search.archive') : t('timeline.archive');
    return downloadPictures(paths, name, this.downloadButton, { onError: this.onError, onNotice: this.onNotice });
  }
}

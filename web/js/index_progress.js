// The index's progress while its first scan or a large rescan runs: a bar
// of the pictures read of those known and an estimate of the time left,
// from "VORNA.Vaultry.Index" "status" asked every few seconds while the
// timeline or a search is shown. The views answer from what is read
// meanwhile; onRead() tells them that more has been read since.
import { ApiError } from './api.js';
import { formatCount } from './format.js';
import { indexProgress } from './search_api.js';
import { t } from './texts.js';

const EVERY = 3000;     // ms between looks
const SHOWN_FROM = 50;  // pictures waiting, fewer are not worth a bar

export class IndexProgress {
  constructor(element, onRead) {
    this.element = element;
    this.bar = element.querySelector('progress');
    this.text = element.querySelector('.index-progress-text');
    this.onRead = onRead;
    this.timer = 0;
    this.samples = []; // [{at, read}]
    this.running = false;
  }

  start() {
    if (!this.running) {
      this.running = true;
      this.samples = [];
      this.look();
    }
  }

  stop() {
    this.running = false;
    clearTimeout(this.timer);
    this.timer = 0;
    this.element.hidden = true;
  }

  async look() {
    let progress;
    try {
      progress = await indexProgress();
    } catch (error) {
      if (!(error instanceof ApiError)) {
        throw error;
      }
      this.stop(); // no index, or the session ended: the views say so
      return;
    }
    if (!this.running) {
      return;
    }
    const { known, read, scanning } = progress;
    const waiting = known - read;
    const last = this.samples.at(-1);
    this.samples.push({ at: performance.now(), read });
    this.samples = this.samples.slice(-10);
    if (last && read > last.read) {
      this.onRead(waiting <= 0 && !scanning);
    }
    if (waiting < SHOWN_FROM && !scanning) {
      this.element.hidden = true;
    } else {
      this.element.hidden = false;
      // While a first scan still finds pictures, how many there are is not
      // known yet: the bar only says that it runs.
      if (waiting < SHOWN_FROM) {
        this.bar.removeAttribute('value');
      } else {
        this.bar.max = known;
        this.bar.value = read;
      }
      this.text.textContent = this.describe(known, read, scanning);
    }
    this.timer = setTimeout(() => this.look(), EVERY);
  }

  describe(known, read, scanning) {
    const base = t('index.progress', { read: formatCount(read), known: formatCount(known) });
    const first = this.samples[0];
    const last = this.samples.at(-1);
    const rate = first && last.at > first.at ? (last.read - first.read) / ((last.at - first.at) / 1000) : 0;
    if (known - read < SHOWN_FROM || rate <= 0) {
      return scanning ? `${base} · ${t('index.finding')}` : base;
    }
    const minutes = Math.ceil((known - read) / rate / 60);
    return `${base} · ${t('index.left', { n: minutes })}`;
  }
}

// The scrubber beside the timeline: its years and months in proportion to
// how many pictures each holds, newest at the top; every month has a floor
// of room too, so that a month of one picture beside one of thousands can
// still be reached by a finger. A click or a drag
// anywhere on it jumps to the month there; its handle (thumb-sized on a
// touch screen) shows where the timeline is and moves by month with the
// arrow keys and by year with Page Up and Page Down.
import { t } from './texts.js';

const LABEL_SPACE = 16; // px a year's label needs
// A month's room is at least what 1 / FLOOR_SHARE of the even share gives.
const FLOOR_SHARE = 4;

export class Scrubber {
  // onJump(month): month = index into the months given to show().
  constructor(element, onJump) {
    this.element = element;
    this.onJump = onJump;
    this.months = [];
    this.total = 0;
    this.track = document.createElement('div');
    this.track.className = 'scrubber-track';
    this.handle = document.createElement('div');
    this.handle.className = 'scrubber-handle';
    this.handle.tabIndex = 0;
    this.handle.setAttribute('role', 'slider');
    this.handle.setAttribute('aria-label', t('timeline.scrubber'));
    this.handle.setAttribute('aria-orientation', 'vertical');
    this.tip = document.createElement('span');
    this.tip.className = 'scrubber-tip';
    this.tip.hidden = true;
    element.replaceChildren(this.track, this.handle, this.tip);
    this.current = 0;
    this.dragging = false;
    element.addEventListener('pointerdown', (event) => this.onDown(event));
    element.addEventListener('pointermove', (event) => this.onMoveTo(event));
    for (const type of ['pointerup', 'pointercancel']) {
      element.addEventListener(type, () => this.onUp());
    }
    this.handle.addEventListener('keydown', (event) => this.onKey(event));
    new ResizeObserver(() => this.labelYears()).observe(element);
  }

  // months: [{key: 'YYYY-MM' or '' for no date, label, count}] newest
  // first, in the timeline's order.
  show(months) {
    this.months = months;
    const pictures = months.reduce((sum, m) => sum + m.count, 0);
    const floor = pictures / Math.max(1, FLOOR_SHARE * months.length);
    this.weights = months.map((m) => m.count + floor);
    this.total = this.weights.reduce((sum, w) => sum + w, 0);
    this.element.hidden = months.length < 2;
    this.handle.setAttribute('aria-valuemin', '0');
    this.handle.setAttribute('aria-valuemax', String(Math.max(0, months.length - 1)));
    let before = 0;
    this.fractions = this.weights.map((weight) => {
      const at = before / Math.max(1, this.total);
      before += weight;
      return at;
    });
    this.labelYears();
    this.mark(0);
  }

  // Year labels where there is room for them, each at its first month;
  // of two too close, the year of more pictures.
  labelYears() {
    const height = this.element.clientHeight;
    const years = [];
    this.months.forEach((m, i) => {
      const year = m.key.slice(0, 4);
      if (i > 0 && this.months[i - 1].key.slice(0, 4) === year) {
        years.at(-1).weight += this.weights[i];
        return;
      }
      years.push({ year, top: this.fractions[i] * height, weight: this.weights[i] });
    });
    const shown = [];
    for (const year of years) {
      const last = shown.at(-1);
      if (year.top > height - LABEL_SPACE / 2) {
        continue;
      }
      if (last && year.top - last.top < LABEL_SPACE) {
        if (year.weight > last.weight) {
          shown[shown.length - 1] = year;
        }
        continue;
      }
      shown.push(year);
    }
    this.track.replaceChildren(...shown.map(({ year, top }) => {
      const label = document.createElement('span');
      label.className = 'scrubber-year';
      label.textContent = year || t('timeline.undatedShort');
      label.style.top = `${top}px`;
      return label;
    }));
  }

  // Shows month as where the timeline is.
  mark(month) {
    const m = this.months[month];
    if (!m) {
      return;
    }
    this.current = month;
    this.handle.style.top = `${(this.fractions[month] + this.weights[month] / Math.max(1, this.total) / 2) * 100}%`;
    this.handle.setAttribute('aria-valuenow', String(month));
    this.handle.setAttribute('aria-valuetext', m.label);
  }

  monthAt(clientY) {
    const box = this.element.getBoundingClientRect();
    const fraction = Math.min(0.9999, Math.max(0, (clientY - box.top) / Math.max(1, box.height)));
    let month = 0;
    while (month + 1 < this.months.length && this.fractions[month + 1] <= fraction) {
      month += 1;
    }
    return month;
  }

  jump(month) {
    const clamped = Math.max(0, Math.min(this.months.length - 1, month));
    this.mark(clamped);
    this.onJump(clamped);
  }

  onDown(event) {
    if (event.button !== 0 || this.months.length === 0) {
      return;
    }
    event.preventDefault();
    this.dragging = true;
    this.element.setPointerCapture?.(event.pointerId);
    this.element.dataset.dragging = 'true';
    this.handle.focus({ preventScroll: true });
    this.dragTo(event.clientY);
  }

  onMoveTo(event) {
    if (this.dragging) {
      this.dragTo(event.clientY);
    }
  }

  dragTo(clientY) {
    const month = this.monthAt(clientY);
    this.tip.hidden = false;
    this.tip.textContent = this.months[month].label;
    this.tip.style.top = `${clientY - this.element.getBoundingClientRect().top}px`;
    if (month !== this.current || !this.jumped) {
      this.jumped = true;
      this.jump(month);
    }
  }

  onUp() {
    this.dragging = false;
    this.jumped = false;
    this.tip.hidden = true;
    delete this.element.dataset.dragging;
  }

  onKey(event) {
    const steps = { ArrowUp: -1, ArrowDown: 1, Home: -Infinity, End: Infinity };
    if (event.key in steps) {
      event.preventDefault();
      const step = steps[event.key];
      this.jump(step === -Infinity ? 0 : step === Infinity ? this.months.length - 1 : this.current + step);
    } else if (event.key === 'PageUp' || event.key === 'PageDown') {
      event.preventDefault();
      this.jump(this.yearStep(event.key === 'PageUp' ? -1 : 1));
    }
  }

  // The first month of the year before or after the current one.
  yearStep(direction) {
    const year = this.months[this.current]?.key.slice(0, 4);
    let month = this.current;
    if (direction > 0) {
      while (month < this.months.length - 1 && this.months[month].key.slice(0, 4) === year) {
        month += 1;
      }
      return month;
    }
    while (month > 0 && this.months[month - 1].key.slice(0, 4) === year) {
      month -= 1;
    }
    if (month === this.current && month > 0) {
      const before = this.months[month - 1].key.slice(0, 4);
      month -= 1;
      while (month > 0 && this.months[month - 1].key.slice(0, 4) === before) {
        month -= 1;
      }
    }
    return month;
  }
}

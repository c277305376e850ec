// The grid in groups, one a day: each group's heading, then its pictures in
// rows. Groups are known before their pictures (the counts per day come
// first), so the whole height is laid out at once and a picture not yet
// loaded is an empty cell in its place. Only the groups on screen have their
// headings in the document, as only their cells are.
import { PictureGrid } from './grid.js';

const HEADING_HEIGHT = 44;

// The last i in sorted numbers with numbers[i] <= value (0 when none is).
function lastAtOrBelow(numbers, value) {
  let [low, high] = [0, numbers.length - 1];
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (numbers[middle] <= value) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return Math.max(0, low);
}

export class DayGrid extends PictureGrid {
  // options as the grid's, and onRange(first, end): the pictures on screen
  // changed.
  constructor(onOpen, onMove, options) {
    super(onOpen, onMove, options);
    this.onRange = options.onRange ?? (() => {});
    this.groups = [];      // [{heading, start, count}] in order
    this.starts = [];      // each group's first picture
    this.tops = [];        // each group's top in the space
    this.headings = new Map(); // group index -> element
  }

  // groups: [{heading, start, count}], covering pictures (an array as long
  // as all of them, holes where not yet loaded).
  showGroups(groups, pictures) {
    this.groups = groups;
    this.starts = groups.map((g) => g.start);
    this.show('', pictures);
  }

  // Pictures from..end have come: their empty cells are made anew.
  refresh(from, end) {
    for (const [index, cell] of this.cells) {
      if (index >= from && index < end) {
        cell.cancel();
        cell.element.remove();
        this.cells.delete(index);
      }
    }
    this.render();
  }

  clear() {
    super.clear();
    for (const heading of this.headings?.values() ?? []) {
      heading.remove();
    }
    this.headings?.clear();
  }

  layOut() {
    let top = 0;
    this.tops = this.groups.map((group) => {
      const at = top;
      top += HEADING_HEIGHT + Math.ceil(group.count / this.columns) * this.rowHeight;
      return at;
    });
    return top + this.gap;
  }

  groupOf(index) {
    return lastAtOrBelow(this.starts, index);
  }

  cellTop(index) {
    const g = this.groupOf(index);
    const within = index - (this.starts[g] ?? 0);
    return (this.tops[g] ?? 0) + HEADING_HEIGHT + Math.floor(within / this.columns) * this.rowHeight;
  }

  cellLeft(index) {
    const within = index - (this.starts[this.groupOf(index)] ?? 0);
    return this.left + (within % this.columns) * (this.cellWidth + this.gap);
  }

  indexAt(y) {
    if (this.groups.length === 0) {
      return 0;
    }
    const g = lastAtOrBelow(this.tops, y);
    const group = this.groups[g];
    const row = Math.max(0, Math.floor((y - this.tops[g] - HEADING_HEIGHT) / this.rowHeight));
    return Math.min(group.start + group.count, group.start + row * this.columns);
  }

  // The first picture of group g at the top of the screen, its heading
  // above it.
  scrollToGroup(g) {
    this.viewport.scrollTop = this.spaceTop() + (this.tops[g] ?? 0);
    this.render();
  }

  // Whether the heading of group g is on screen.
  groupOnScreen(g) {
    const top = (this.tops[g] ?? -Infinity) - (this.viewport.scrollTop - this.spaceTop());
    return top >= -1 && top < this.viewport.clientHeight;
  }

  // The group of the first picture on screen.
  groupShown() {
    return lastAtOrBelow(this.tops, this.viewport.scrollTop - this.spaceTop() + HEADING_HEIGHT);
  }

  render() {
    super.render();
    this.onRange(...this.visibleRange());
    const top = this.viewport.scrollTop - this.spaceTop();
    const bottom = top + this.viewport.clientHeight;
    const first = this.groups.length ? lastAtOrBelow(this.tops, top) : 0;
    let last = first;
    while (last + 1 < this.groups.length && this.tops[last + 1] < bottom) {
      last += 1;
    }
    for (const [g, heading] of this.headings) {
      if (g < first || g > last) {
        heading.remove();
        this.headings.delete(g);
      }
    }
    for (let g = first; g <= last && g < this.groups.length; g += 1) {
      if (!this.headings.has(g)) {
        const heading = document.createElement('h3');
        heading.className = 'day-heading';
        heading.textContent = this.groups[g].heading;
        heading.style.transform = `translate(${this.left}px, ${this.tops[g]}px)`;
        heading.style.height = `${HEADING_HEIGHT}px`;
        this.headings.set(g, heading);
        this.space.append(heading);
      }
    }
  }

  // A picture not yet loaded: an empty cell that asks for nothing.
  makeCell(index) {
    if (this.pictures[index]) {
      return super.makeCell(index);
    }
    const element = document.createElement('div');
    element.className = 'cell cell-pending';
    element.dataset.index = String(index);
    element.style.width = `${this.cellWidth}px`;
    element.style.height = `${this.cellHeight}px`;
    element.style.transform = `translate(${this.cellLeft(index)}px, ${this.cellTop(index)}px)`;
    return { element, cancel: () => {} };
  }
}

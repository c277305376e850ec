// The search box in the header, with suggestions while one types (cameras,
// lenses, keywords, places and years the index knows for this user), and
// the filters above a search's results: dates, camera, lens, rating and
// type. Each change names a new search; the page's address holds it.
import { ApiError } from './api.js';
import { searchFacets } from './search_api.js';
import { t } from './texts.js';

const MOST_SUGGESTED = 8;
const FACETS_FOR = 60000; // ms the names are kept before they are asked again
const TYPES = ['jpeg', 'raw', 'tiff', 'png', 'heif', 'gif', 'bmp'];

function option(value, label) {
  const element = document.createElement('option');
  element.value = value;
  element.textContent = label;
  return element;
}

// A suggestion as a search: what choosing it asks for.
function searchOf(kind, name) {
  if (kind === 'camera') {
    return { camera: name };
  }
  if (kind === 'lens') {
    return { lens: name };
  }
  if (kind === 'year') {
    return { from: `${name}-01-01`, to: `${name}-12-31` };
  }
  return { q: name };
}

export class SearchBox {
  // onSearch(filter): a search was asked for.
  constructor(onSearch) {
    this.onSearch = onSearch;
    this.form = document.getElementById('search-form');
    this.input = document.getElementById('search-text');
    this.list = document.getElementById('search-suggestions');
    this.filters = document.getElementById('search-filters');
    this.fields = {
      from: document.getElementById('filter-from'),
      to: document.getElementById('filter-to'),
      camera: document.getElementById('filter-camera'),
      lens: document.getElementById('filter-lens'),
      rating: document.getElementById('filter-rating'),
      type: document.getElementById('filter-type'),
    };
    this.facets = null;
    this.facetsAt = 0;
    this.suggested = [];
    this.active = -1;
    this.filter = {};
    this.fields.type.append(...TYPES.map((type) => option(type, t(`type.${type}`))));
    this.input.addEventListener('focus', () => this.loadFacets());
    this.input.addEventListener('input', () => this.suggest());
    this.input.addEventListener('keydown', (event) => this.onKey(event));
    this.input.addEventListener('blur', () => setTimeout(() => this.close(), 150));
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (this.active >= 0) {
        this.choose(this.active);
        return;
      }
      const q = this.input.value.trim();
      this.close();
      this.onSearch(q ? { q } : {});
    });
    for (const [key, field] of Object.entries(this.fields)) {
      field.addEventListener('change', () => {
        const next = { ...this.filter, [key]: field.value };
        if (!field.value) {
          delete next[key];
        }
        this.onSearch(next);
      });
    }
  }

  // Shows filter in the box and the filter fields (whose lists of names
  // come with loadFacets, once the results are shown: the facets are a
  // pass over every picture of their own).
  show(filter) {
    this.filter = filter;
    this.input.value = filter.q ?? '';
    for (const [key, field] of Object.entries(this.fields)) {
      const value = filter[key] ?? '';
      if (field.tagName === 'SELECT' && value && ![...field.options].some((o) => o.value === value)) {
        field.append(option(value, value)); // a name from the address the list has not (yet)
      }
      field.value = value;
    }
  }

  reset() {
    this.facets = null;
    this.input.value = '';
    this.close();
  }

  async loadFacets() {
    if (this.facets && performance.now() - this.facetsAt < FACETS_FOR) {
      return;
    }
    this.facetsAt = performance.now();
    try {
      this.facets = await searchFacets();
    } catch (error) {
      if (!(error instanceof ApiError)) {
        throw error;
      }
      this.facets = null; // no index for this user: nothing to suggest
      return;
    }
    this.fillSelect(this.fields.camera, this.facets.cameras, t('filter.anyCamera'));
    this.fillSelect(this.fields.lens, this.facets.lenses, t('filter.anyLens'));
    if (document.activeElement === this.input) {
      this.suggest();
    }
  }

  fillSelect(select, names, anyLabel) {
    const value = this.filter[select === this.fields.camera ? 'camera' : 'lens'] ?? '';
    const listed = value && !names.includes(value) ? [value, ...names] : names;
    select.replaceChildren(option('', anyLabel), ...listed.map((name) => option(name, name)));
    select.value = value;
  }

  suggest() {
    const text = this.input.value.trim().toLocaleLowerCase();
    this.active = -1;
    if (!text || !this.facets) {
      this.close();
      return;
    }
    const found = [];
    const kinds = [
      ['camera', this.facets.cameras], ['lens', this.facets.lenses], ['keyword', this.facets.keywords],
      ['place', this.facets.places], ['year', this.facets.years.map(String).reverse()],
    ];
    for (const [kind, names] of kinds) {
      for (const name of names) {
        if (found.length < MOST_SUGGESTED && name.toLocaleLowerCase().includes(text)) {
          found.push({ kind, name });
        }
      }
    }
    this.suggested = found;
    this.list.replaceChildren(...found.map(({ kind, name }, i) => {
      const item = document.createElement('li');
      item.id = `search-suggestion-${i}`;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', 'false');
      const label = document.createElement('span');
      label.textContent = name;
      const what = document.createElement('span');
      what.className = 'suggestion-kind';
      what.textContent = t(`suggest.${kind}`);
      item.append(label, what);
      item.addEventListener('pointerdown', (event) => event.preventDefault());
      item.addEventListener('click', () => this.choose(i));
      return item;
    }));
    this.list.hidden = found.length === 0;
    this.input.setAttribute('aria-expanded', String(found.length > 0));
    this.input.removeAttribute('aria-activedescendant');
  }

  close() {
    this.list.hidden = true;
    this.active = -1;
    this.input.setAttribute('aria-expanded', 'false');
    this.input.removeAttribute('aria-activedescendant');
  }

  choose(i) {
    const chosen = this.suggested[i];
    if (!chosen) {
      return;
    }
    this.close();
    this.onSearch(searchOf(chosen.kind, chosen.name));
  }

  onKey(event) {
    if (this.list.hidden) {
      return;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const count = this.suggested.length;
      this.active = (this.active + (event.key === 'ArrowDown' ? 1 : -1) + count + 1) % (count + 1);
      if (this.active === count) {
        this.active = -1;
      }
      [...this.list.children].forEach((item, i) => item.setAttribute('aria-selected', String(i === this.active)));
      if (this.active >= 0) {
        this.input.setAttribute('aria-activedescendant', `search-suggestion-${this.active}`);
      } else {
        this.input.removeAttribute('aria-activedescendant');
      }
    } else if (event.key === 'Escape') {
      event.preventDefault();
      this.close();
    }
  }
}

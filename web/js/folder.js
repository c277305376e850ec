// The folder view: the shares and folders to move through (a drawer on
// narrow screens), the folder's path, facts and sort order, and its
// pictures in the grid. "list" answers the first 10,000 pictures; the rest
// come in windows from the file-listing service in the same order.
import { ApiError, listFolders, listPictureWindow, listPictures, listShares } from './api.js';
import { PictureGrid } from './grid.js';
import { t } from './texts.js';

const WINDOW = 10000;

function parentOf(path) {
  const cut = path.replace(/\/$/, '').lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : path;
}

function isShareRoot(path) {
  return path.replace(/\/$/, '').lastIndexOf('/') === 0;
}

function folderButton(label, path, current, onChoose) {
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  button.title = path;
  if (current) {
    button.setAttribute('aria-current', 'true');
  }
  button.addEventListener('click', () => onChoose(path));
  item.append(button);
  return item;
}

export class FolderView {
  // onFolder(path): a folder was chosen; onSort(): the order was changed;
  // onOpen(index): a picture was chosen; onError(code): a call failed
  // (106: logged out).
  constructor({ onFolder, onSort, onOpen, onError }) {
    this.onFolder = onFolder;
    this.onError = onError;
    this.view = document.getElementById('browser-view');
    this.drawer = document.getElementById('folders');
    this.drawerToggle = document.getElementById('folders-toggle');
    this.shade = document.getElementById('drawer-shade');
    this.shareList = document.getElementById('share-list');
    this.dirList = document.getElementById('dir-list');
    this.dirEmpty = document.getElementById('dir-empty');
    this.heading = document.getElementById('folder-heading');
    this.crumbs = document.getElementById('crumbs');
    this.up = document.getElementById('folder-up');
    this.flags = document.getElementById('folder-flags');
    this.count = document.getElementById('picture-count');
    this.sortBy = document.getElementById('sort-by');
    this.sortDir = document.getElementById('sort-dir');
    this.grid = new PictureGrid(onOpen, () => {});
    this.shares = [];
    this.folder = '';
    this.sort = { by: 'name', dir: 'ASC' };
    this.pictures = [];
    this.total = 0;
    this.loading = 0;
    this.up.addEventListener('click', () => onFolder(parentOf(this.folder)));
    this.sortBy.addEventListener('change', () => onSort(this.sortBy.value, this.sortDir.value));
    this.sortDir.addEventListener('change', () => onSort(this.sortBy.value, this.sortDir.value));
    this.drawerToggle.addEventListener('click', () => this.setDrawer(this.drawer.dataset.open !== 'true'));
    this.shade.addEventListener('click', () => this.setDrawer(false));
    this.drawer.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && this.drawer.dataset.open === 'true') {
        this.setDrawer(false);
        this.drawerToggle.focus();
      }
    });
  }

  // The drawer of folders, on screens too narrow to show it beside the grid.
  setDrawer(open) {
    this.drawer.dataset.open = String(open);
    this.drawerToggle.setAttribute('aria-expanded', String(open));
    this.shade.hidden = !open;
    if (open) {
      (this.drawer.querySelector('button[aria-current=true]') || this.drawer.querySelector('button'))?.focus();
    }
  }

  choose(path) {
    this.setDrawer(false);
    this.onFolder(path);
  }

  // Shows the view and reads the user's shares; false when that failed.
  async start() {
    this.view.hidden = false;
    this.drawerToggle.hidden = false;
    try {
      const data = await listShares();
      this.shares = Array.isArray(data.shares) ? data.shares : [];
    } catch (error) {
      this.fail(error);
      return false;
    }
    this.renderShares();
    if (this.shares.length === 0) {
      this.heading.textContent = t('folder.noShares');
      this.crumbs.replaceChildren();
      this.count.textContent = t('folder.noSharesText');
    }
    return true;
  }

  // The share path to open when the address names none the user has.
  firstShare() {
    return this.shares.length > 0 ? this.shares[0].path : '';
  }

  hasShareOf(path) {
    const share = path.split('/')[1];
    return this.shares.some((s) => s.path === `/${share}`);
  }

  hide() {
    this.view.hidden = true;
    this.drawerToggle.hidden = true;
    this.setDrawer(false);
    this.grid.clear();
    this.folder = '';
  }

  fail(error) {
    this.onError(error instanceof ApiError ? error.code : 0);
  }

  renderShares() {
    const share = this.folder.split('/')[1] ?? '';
    this.shareList.replaceChildren(...this.shares.map((s) =>
      folderButton(s.name, s.path, s.path === `/${share}`, (path) => this.choose(path))));
  }

  shows(folder, sortBy, sortDir) {
    return this.folder === folder && this.sort.by === sortBy && this.sort.dir === sortDir;
  }

  // Lists folder in the given order; keepOpen: the name of the picture that
  // stays marked as open. Resolves to true when it is shown.
  async open(folder, sortBy, sortDir, keepOpen = '') {
    const ticket = ++this.loading;
    this.view.setAttribute('aria-busy', 'true');
    let dirs;
    let list;
    try {
      [dirs, list] = await Promise.all([
        listFolders(folder),
        listPictures(folder, sortBy, sortDir),
      ]);
    } catch (error) {
      if (ticket === this.loading) {
        this.view.setAttribute('aria-busy', 'false');
        this.fail(error);
      }
      return false;
    }
    if (ticket !== this.loading) {
      return false;
    }
    this.folder = folder;
    this.sort = { by: sortBy, dir: sortDir };
    this.sortBy.value = sortBy;
    this.sortDir.value = sortDir;
    this.renderShares();
    this.renderPath(list.dir || folder);
    this.up.disabled = isShareRoot(folder);

    const files = Array.isArray(dirs.files) ? dirs.files : [];
    this.dirList.replaceChildren(...files.filter((f) => f && typeof f.name === 'string').map((f) =>
      folderButton(f.name, typeof f.path === 'string' ? f.path : `${folder}/${f.name}`, false, (path) => this.choose(path))));
    this.dirEmpty.hidden = files.length > 0;

    const names = Array.isArray(list.list) ? list.list : [];
    const mtime = list.mtime && typeof list.mtime === 'object' ? list.mtime : {};
    const size = list.size && typeof list.size === 'object' ? list.size : {};
    this.pictures = names.filter((n) => typeof n === 'string').map((name) => ({
      name, size: size[name], mtime: mtime[name],
    }));
    this.total = Number.isInteger(list.total) ? Math.max(list.total, this.pictures.length) : this.pictures.length;
    this.renderFacts(list);
    this.grid.show(folder, this.pictures, this.indexOf(keepOpen));
    this.view.setAttribute('aria-busy', 'false');
    if (this.total > this.pictures.length) {
      this.fetchRest(ticket);
    }
    return true;
  }

  // The windows after the first, one after another, each shown as it comes.
  async fetchRest(ticket) {
    const { folder, sort } = this;
    while (ticket === this.loading && this.pictures.length < this.total) {
      let window;
      try {
        window = await listPictureWindow(folder, sort.by, sort.dir, this.pictures.length, WINDOW);
      } catch (error) {
        if (ticket === this.loading) {
          this.fail(error);
        }
        return;
      }
      if (ticket !== this.loading || window.pictures.length === 0) {
        break;
      }
      this.pictures.push(...window.pictures);
      this.grid.extend();
      this.renderCount();
    }
    if (ticket === this.loading) {
      this.total = this.pictures.length;
      this.renderCount();
    }
  }

  indexOf(name) {
    return name ? this.pictures.findIndex((p) => p.name === name) : -1;
  }

  // The folder's path as a breadcrumb: every folder on the way can be
  // chosen; the heading holds the whole path.
  renderPath(path) {
    this.heading.textContent = path;
    const parts = path.split('/').filter((part) => part !== '');
    const items = parts.map((part, i) => {
      const item = document.createElement('li');
      const target = `/${parts.slice(0, i + 1).join('/')}`;
      if (i === parts.length - 1) {
        const here = document.createElement('span');
        here.textContent = part;
        here.setAttribute('aria-current', 'location');
        item.append(here);
      } else {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = part;
        button.title = target;
        button.addEventListener('click', () => this.choose(target));
        item.append(button);
      }
      return item;
    });
    this.crumbs.replaceChildren(...items);
  }

  renderFacts(list) {
    const flags = [];
    const flag = (text, title, className = '') => {
      const item = document.createElement('li');
      item.textContent = text;
      item.title = title;
      item.className = className;
      flags.push(item);
    };
    if (list.rw === true) {
      flag(t('folder.rw'), t('folder.rw.title'));
    } else {
      flag(t('folder.ro'), t('folder.ro.title'), 'flag-readonly');
    }
    if (list.indexed === true) {
      flag(t('folder.indexed'), t('folder.indexed.title'));
    }
    this.flags.replaceChildren(...flags);
    this.renderCount();
  }

  renderCount() {
    const shown = this.pictures.length;
    this.count.textContent = this.total > shown
      ? t('count.loading', { shown, total: this.total })
      : t('count.pictures', { n: shown });
  }
}

// The folder view: the shares and folders to move through, the folder's
// facts and sort order, and its pictures in the grid.
import { ApiError, listFolders, listPictures, listShares } from './api.js';
import { formatCount } from './format.js';
import { PictureGrid } from './grid.js';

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
  // onOpen(index): a picture was chosen; onMove(index): the keyboard moved
  // to another one; onError(code): a call failed (106: logged out).
  constructor({ onOpen, onMove, onError }) {
    this.onError = onError;
    this.view = document.getElementById('browser-view');
    this.shareList = document.getElementById('share-list');
    this.dirList = document.getElementById('dir-list');
    this.dirEmpty = document.getElementById('dir-empty');
    this.heading = document.getElementById('folder-heading');
    this.up = document.getElementById('folder-up');
    this.flags = document.getElementById('folder-flags');
    this.count = document.getElementById('picture-count');
    this.sortBy = document.getElementById('sort-by');
    this.sortDir = document.getElementById('sort-dir');
    this.grid = new PictureGrid(onOpen, onMove);
    this.shares = [];
    this.folder = '';
    this.pictures = [];
    this.loading = 0;
    this.up.addEventListener('click', () => this.open(parentOf(this.folder)));
    this.sortBy.addEventListener('change', () => this.open(this.folder));
    this.sortDir.addEventListener('change', () => this.open(this.folder));
  }

  // Shows the view and opens the first share; false when there is none.
  async start() {
    this.view.hidden = false;
    try {
      const data = await listShares();
      this.shares = Array.isArray(data.shares) ? data.shares : [];
    } catch (error) {
      this.fail(error);
      return;
    }
    this.renderShares();
    if (this.shares.length > 0) {
      await this.open(this.shares[0].path);
    } else {
      this.heading.textContent = 'No shares';
      this.count.textContent = 'You have no shared folders to see.';
    }
  }

  hide() {
    this.view.hidden = true;
  }

  fail(error) {
    this.onError(error instanceof ApiError ? error.code : 0);
  }

  renderShares() {
    const share = this.folder.split('/')[1] ?? '';
    this.shareList.replaceChildren(...this.shares.map((s) =>
      folderButton(s.name, s.path, s.name === share, (path) => this.open(path))));
  }

  async open(folder) {
    const ticket = ++this.loading;
    this.view.setAttribute('aria-busy', 'true');
    let dirs;
    let list;
    try {
      [dirs, list] = await Promise.all([
        listFolders(folder),
        listPictures(folder, this.sortBy.value, this.sortDir.value),
      ]);
    } catch (error) {
      if (ticket === this.loading) {
        this.view.setAttribute('aria-busy', 'false');
        this.fail(error);
      }
      return;
    }
    if (ticket !== this.loading) {
      return;
    }
    this.folder = folder;
    this.renderShares();
    this.heading.textContent = list.dir || folder;
    this.up.disabled = isShareRoot(folder);

    const files = Array.isArray(dirs.files) ? dirs.files : [];
    this.dirList.replaceChildren(...files.filter((f) => f && typeof f.name === 'string').map((f) =>
      folderButton(f.name, typeof f.path === 'string' ? f.path : `${folder}/${f.name}`, false, (path) => this.open(path))));
    this.dirEmpty.hidden = files.length > 0;

    const names = Array.isArray(list.list) ? list.list : [];
    const mtime = list.mtime && typeof list.mtime === 'object' ? list.mtime : {};
    const size = list.size && typeof list.size === 'object' ? list.size : {};
    this.pictures = names.filter((n) => typeof n === 'string').map((name) => ({
      name, size: size[name], mtime: mtime[name],
    }));
    this.renderFacts(list);
    this.grid.show(folder, this.pictures);
    this.view.setAttribute('aria-busy', 'false');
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
      flag('You can change this folder', 'You may add, rename and delete files here.');
    } else {
      flag('Read-only', 'You may look at these pictures but not change them.', 'flag-readonly');
    }
    if (list.indexed === true) {
      flag('Indexed for search', 'The pictures of this share can be found by searching.');
    }
    this.flags.replaceChildren(...flags);

    const shown = this.pictures.length;
    const total = Number.isInteger(list.total) ? list.total : shown;
    const noun = total === 1 ? 'picture' : 'pictures';
    this.count.textContent = total > shown
      ? `Showing the first ${formatCount(shown)} of ${formatCount(total)} ${noun}`
      : `${formatCount(shown)} ${shown === 1 ? 'picture' : 'pictures'}`;
  }

}

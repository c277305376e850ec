// The folder view: the shares and folders to move through (a drawer on
// narrow screens), the folder's path, facts and sort order, the folders it
// holds as tiles with a cover, and its pictures and clips in the grid,
// which can be selected and downloaded together. The pictures and clips
// come in windows of 10,000 from the file-listing service, by the page's
// own table of extensions, and the files of other kinds are counted; whether
// the folder may be written and is indexed is its share's, as the share
// list says.
import {
  ApiError, NOT_LOGGED_IN, countFiles, folderCover, listFolders, listPictureWindow, listShares,
} from './api.js';
import { LivePhotos, countKinds } from './live_photos.js';
import { compareNames } from './format.js';
import { PictureGrid } from './grid.js';
import { LoadQueue, drawPicture } from './images.js';
import { formatLibraryAddress } from './library_address.js';
import { downloadPictures } from './selection_download.js';
import { byRank, takenRanks } from './taken_order.js';
import { t } from './texts.js';

const WINDOW = 10000;
const TILE_THUMBNAIL = 256;

function lastSegment(path) {
  return path.replace(/\/$/, '').split('/').pop() || path;
}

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
  // (106: logged out); onNotice(text): something to tell.
  constructor({ onFolder, onSort, onOpen, onError, onNotice }) {
    this.onFolder = onFolder;
    this.onError = onError;
    this.onNotice = onNotice;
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
    this.otherCount = document.getElementById('other-count');
    this.sortBy = document.getElementById('sort-by');
    this.sortDir = document.getElementById('sort-dir');
    // Offered where the index knows the times taken: in indexed shares.
    this.takenOption = this.sortBy.querySelector('option[value=taken]');
    this.indexed = false;
    this.timelineLink = document.getElementById('folder-timeline');
    this.tiles = document.getElementById('folder-tiles');
    this.tileList = document.getElementById('tile-list');
    this.selectionBar = document.getElementById('selection-bar');
    this.selectionCount = document.getElementById('selection-count');
    this.tileQueue = new LoadQueue(2);
    this.grid = new PictureGrid(onOpen, () => {}, {
      onSelect: (names) => this.renderSelection(names),
      onLost: () => this.lose(),
    });
    this.resume = null; // {folder, index}: where to come back to after a login
    this.lost = false;
    document.getElementById('selection-download').addEventListener('click', () => this.downloadSelection());
    document.getElementById('selection-clear').addEventListener('click', () => this.grid.clearSelection());
    this.watchScroll();
    this.shares = [];
    this.folder = '';
    this.sort = { by: 'name', dir: 'ASC' };
    this.pictures = [];
    this.total = 0;     // pictures and clips the listing holds
    this.listed = 0;    // of them received
    this.others = 0;    // files of other kinds
    this.live = new LivePhotos();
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

  // On a phone the header and toolbar make way while the grid scrolls down
  // and come back when it scrolls up. Their going and coming resizes the
  // grid, which moves its scroll position by itself (at the end of the
  // grid above all): such moves for a moment after a change are not taken
  // for the person's.
  watchScroll() {
    const viewport = document.getElementById('grid');
    let last = 0;
    let quietUntil = 0;
    viewport.addEventListener('scroll', () => {
      const top = viewport.scrollTop;
      const now = performance.now();
      const atEnd = top + viewport.clientHeight >= viewport.scrollHeight - 2;
      let chrome = document.body.dataset.chrome ?? 'shown';
      if (now >= quietUntil) {
        if (top > last + 4 && top > 40) {
          chrome = 'hidden';
        } else if ((top < last - 4 && !atEnd) || top <= 40) {
          chrome = 'shown';
        }
      }
      if (chrome !== (document.body.dataset.chrome ?? 'shown')) {
        document.body.dataset.chrome = chrome;
        quietUntil = now + 300;
      }
      last = top;
    }, { passive: true });
  }

  // A thumbnail found the session ended: the login comes at once, and after
  // it the grid comes back where it was.
  lose() {
    if (this.lost || this.view.hidden) {
      return;
    }
    this.lost = true;
    if (this.folder) {
      this.resume = { folder: this.folder, index: this.grid.firstShown() };
    }
    this.onError(NOT_LOGGED_IN);
  }

  // Shows the view and reads the user's shares; false when that failed.
  async start() {
    this.lost = false;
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

  // Whether the timeline and the search have anything to look through.
  hasIndexedShare() {
    return this.shares.some((s) => s.indexed === true);
  }

  hasShareOf(path) {
    const share = path.split('/')[1];
    return this.shares.some((s) => s.path === `/${share}`);
  }

  hide() {
    this.view.hidden = true;
    this.drawerToggle.hidden = true;
    this.setDrawer(false);
    // No picture stays in the grid, so that nothing of it asks again.
    this.grid.show('', []);
    this.tileQueue.cancelAll();
    this.tileList.replaceChildren();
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
    let window;
    let files;
    let ranks = null;
    try {
      // By date taken: the listing by name, in the order the index gives.
      [dirs, window, files, ranks] = await Promise.all([
        listFolders(folder),
        listPictureWindow(folder, sortBy === 'taken' ? 'name' : sortBy, sortBy === 'taken' ? 'ASC' : sortDir,
          0, WINDOW),
        countFiles(folder, ''),
        sortBy === 'taken' ? takenRanks(folder, sortDir) : null,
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
    this.renderPath(folder);
    this.up.disabled = isShareRoot(folder);

    const subfolders = (Array.isArray(dirs.files) ? dirs.files : [])
      .filter((f) => f && typeof f.name === 'string')
      .map((f) => ({ name: f.name, path: typeof f.path === 'string' ? f.path : `${folder.replace(/\/$/, '')}/${f.name}` }))
      .sort((a, b) => compareNames(a.name, b.name));
    this.dirList.replaceChildren(...subfolders.map((f) =>
      folderButton(f.name, f.path, false, (path) => this.choose(path))));
    this.dirEmpty.hidden = subfolders.length > 0;

    this.live = new LivePhotos();
    this.listed = window.pictures.length;
    this.pictures = this.live.pair(window.pictures);
    this.total = Math.max(window.total, this.listed);
    this.others = Math.max(0, files - this.total);
    const share = this.shares.find((s) => s.path === `/${folder.split('/')[1]}`) ?? {};
    this.indexed = share.indexed === true;
    this.takenOption.hidden = !this.indexed;
    this.takenOption.disabled = !this.indexed;
    this.timelineLink.hidden = !this.indexed;
    this.timelineLink.href = formatLibraryAddress({ view: 'timeline', filter: { folder } });
    if (ranks) {
      this.pictures = byRank(this.pictures, ranks);
    }
    this.renderFacts(share);
    this.renderTiles(subfolders);
    this.grid.show(folder, this.pictures, this.indexOf(keepOpen));
    // A level of folders is not "empty" for want of pictures of its own.
    this.grid.empty.hidden = this.pictures.length > 0 || subfolders.length > 0;
    if (this.resume && this.resume.folder === folder && keepOpen === '') {
      this.grid.scrollTo(this.resume.index);
    }
    this.resume = null;
    this.view.setAttribute('aria-busy', 'false');
    if (this.total > this.listed) {
      this.fetchRest(ticket);
    }
    return true;
  }

  // The windows after the first, one after another, each shown as it comes.
  async fetchRest(ticket) {
    const { folder, sort } = this;
    while (ticket === this.loading && this.listed < this.total) {
      let window;
      try {
        // By date taken, the rest follow by name.
        window = await listPictureWindow(folder, sort.by === 'taken' ? 'name' : sort.by,
          sort.by === 'taken' ? 'ASC' : sort.dir, this.listed, WINDOW);
      } catch (error) {
        if (ticket === this.loading) {
          this.fail(error);
        }
        return;
      }
      if (ticket !== this.loading || window.pictures.length === 0) {
        break;
      }
      this.listed += window.pictures.length;
      this.pictures.push(...this.live.pair(window.pictures));
      this.grid.extend();
      this.renderCount();
    }
    if (ticket === this.loading) {
      this.total = this.listed;
      this.renderCount();
    }
  }

  // The folders of this level as tiles above its pictures: each with its
  // first picture as the cover and the number of pictures it holds.
  renderTiles(folders) {
    this.tileQueue.cancelAll();
    this.tiles.hidden = folders.length === 0;
    const ticket = this.loading;
    this.tileList.replaceChildren(...folders.map((f) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'tile';
      button.title = f.path;
      button.setAttribute('aria-label', f.name);
      button.dataset.cover = 'loading';
      const cover = document.createElement('canvas');
      cover.className = 'tile-cover';
      cover.setAttribute('aria-hidden', 'true');
      const name = document.createElement('span');
      name.className = 'tile-name';
      name.textContent = f.name;
      const count = document.createElement('span');
      count.className = 'tile-count';
      button.append(cover, name, count);
      button.addEventListener('click', () => this.choose(f.path));
      item.append(button);
      this.tileQueue.add(async (signal) => {
        let found;
        try {
          found = await folderCover(f.path);
        } catch (error) {
          if (error instanceof ApiError && error.code === NOT_LOGGED_IN) {
            this.lose();
          } else if (error instanceof ApiError && ticket === this.loading) {
            count.textContent = t('tiles.closed');
          }
          button.dataset.cover = 'none';
          return;
        }
        if (ticket !== this.loading) {
          return;
        }
        count.textContent = found.total > 0 ? t('count.pictures', { n: found.total }) : t('tiles.none');
        button.setAttribute('aria-label', `${f.name} (${count.textContent})`);
        if (!found.first) {
          button.dataset.cover = 'none';
          return;
        }
        const drawn = await drawPicture(cover, `${f.path.replace(/\/$/, '')}/${found.first}`, found.first, {
          size: TILE_THUMBNAIL, minWidth: TILE_THUMBNAIL, original: true, signal,
        }).catch(() => false);
        button.dataset.cover = drawn ? 'shown' : 'none';
      });
      return item;
    }));
  }

  renderSelection(names) {
    this.selectionBar.hidden = names.length === 0;
    this.selectionCount.textContent = t('select.count', { n: names.length });
  }

  // The selection saved: one picture as itself, several as one ZIP named
  // after the folder; a live photo is two files, its still and its clip.
  downloadSelection() {
    const names = this.grid.selectedNames().flatMap((name) => {
      const clip = this.pictures[this.indexOf(name)]?.clip;
      return clip ? [name, clip] : [name];
    });
    const base = this.folder.replace(/\/$/, '');
    return downloadPictures(names.map((name) => `${base}/${name}`), lastSegment(base),
      document.getElementById('selection-download'), { onError: this.onError, onNotice: this.onNotice });
  }

  // The picture of that name, or the live photo whose clip it is.
  indexOf(name) {
    return name ? this.pictures.findIndex((p) => p.name === name || p.clip === name) : -1;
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

  // share: {access, indexed} of the folder's share.
  renderFacts(share) {
    const flags = [];
    const flag = (text, title, className = '') => {
      const item = document.createElement('li');
      item.textContent = text;
      item.title = title;
      item.className = className;
      flags.push(item);
    };
    if (share.access === 'rw') {
      flag(t('folder.rw'), t('folder.rw.title'));
    } else {
      flag(t('folder.ro'), t('folder.ro.title'), 'flag-readonly');
    }
    if (share.indexed === true) {
      flag(t('folder.indexed'), t('folder.indexed.title'));
    }
    this.flags.replaceChildren(...flags);
    this.renderCount();
  }

  // Pictures and clips apart; the files of other kinds in a quieter line.
  renderCount() {
    if (this.total > this.listed) {
      this.count.textContent = t('count.loading', { shown: this.listed, total: this.total });
    } else {
      const { pictures, clips } = countKinds(this.pictures);
      this.count.textContent = clips > 0
        ? `${t('count.pictures', { n: pictures })}, ${t('count.clips', { n: clips })}`
        : t('count.pictures', { n: pictures });
    }
    this.otherCount.textContent = t('count.others', { n: this.others });
    this.otherCount.hidden = this.others === 0;
  }
}

// The page's one state: who is logged in and where the page is (a folder
// and its order, or the timeline or a search; the open picture), which the
// address holds. The views report to it; it moves the address and shows
// what the address says.
import { ApiError, NOT_LOGGED_IN, WRONG_HOST, logout, saveFile } from './api.js';
import { NOWHERE, formatAddress, readAddress } from './address.js';
import { FolderView } from './folder.js';
import { LibraryView } from './library.js';
import { formatLibraryAddress, readLibraryAddress, sameFilter } from './library_address.js';
import { LoginView } from './login.js';
import { MapView } from './map.js';
import { messageFor } from './messages.js';
import { Panel } from './panel.js';
import { SearchBox } from './search.js';
import { applyTexts, t } from './texts.js';
import { startTheme } from './theme.js';
import { LargeView } from './viewer.js';

applyTexts(document);
startTheme(document.getElementById('theme-toggle'));

const state = {
  user: sessionStorage.getItem('viewer-user') ?? '',
  place: NOWHERE, // what is shown
  open: -1,       // index of the open picture in the shown list, or -1
  openName: '',   // and its name
  listed: null,   // the pictures of a map's place the open one is among, or null
  moving: 0,      // the latest call of show()
};

const userLine = document.getElementById('user-line');
const userName = document.getElementById('user-name');
const notice = document.getElementById('notice');
const noticeText = document.getElementById('notice-text');
// What the large view covers, out of reach while it is open.
const covered = [document.querySelector('.top'), document.getElementById('notice'),
  document.getElementById('browser-view'), document.getElementById('map-view')];
const views = document.getElementById('top-views');
const foldersLink = document.getElementById('view-folders');
const mapLink = document.getElementById('view-map');
const timelineLink = document.getElementById('view-timeline');
const searchForm = document.getElementById('search-form');
const folderPictures = document.getElementById('folder-pictures');

function showNotice(message) {
  noticeText.textContent = message;
  notice.hidden = message === '';
}

document.getElementById('notice-close').addEventListener('click', () => showNotice(''));

function loggedOut(message = '') {
  state.user = '';
  state.place = NOWHERE;
  sessionStorage.removeItem('viewer-user');
  userLine.hidden = true;
  views.hidden = true;
  closePicture();
  folder.hide();
  library.hide();
  searchBox.reset();
  mapView.reset();
  showNotice('');
  loginView.show(message);
}

function onError(code) {
  if (code === NOT_LOGGED_IN) {
    // Someone who never logged in here just gets the form.
    loggedOut(state.user ? messageFor(code) : '');
    return;
  }
  if (code === WRONG_HOST) {
    // Nobody is logged in by a name the server refuses: only the words.
    userLine.hidden = true;
    folder.hide();
    library.hide();
  }
  showNotice(messageFor(code));
}

// ---- the address

// Places of the folder view are {folder, sortBy, sortDir, open}; of the
// timeline and a search {view, filter, open, at}.
const isLibrary = (place) => place.view === 'timeline' || place.view === 'search';
const addressOf = (place) => (isLibrary(place) ? formatLibraryAddress(place) : formatAddress(place));
const readPlace = (hash) => readLibraryAddress(hash) ?? readAddress(hash);
// The list the open picture steps through.
const shownList = () => (isLibrary(state.place) ? library : folder);

// Ctrl+A selects every loaded picture of the list shown wherever the focus
// is, but not in a field or while the large view is open.
document.addEventListener('keydown', (event) => {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a' &&
      !folder.view.hidden && !viewer.isOpen && !event.target.closest?.('input, select, textarea')) {
    event.preventDefault();
    shownList().grid.selectAll();
  }
});

function go(place, how) {
  const address = addressOf(place);
  if (how === 'push' && address !== location.hash) {
    history.pushState({ over: place.open ? addressOf({ ...place, open: '' }) : '' }, '', address);
  } else if (how !== 'none') {
    history.replaceState(history.state, '', address);
  }
  show(place);
}

// Shows place: lists its folder when that or its order differ from what is
// shown, then opens or closes its picture.
async function show(place) {
  const ticket = ++state.moving;
  if (place.view === 'map') {
    showMap(place);
    return;
  }
  showFolders();
  if (isLibrary(place)) {
    showLibrary(place, ticket);
    return;
  }
  if (isLibrary(state.place)) {
    closePicture();
    library.hide();
    state.place = NOWHERE;
  }
  folderPictures.hidden = false;
  timelineLink.removeAttribute('aria-current');
  let target = place;
  if (!target.folder || !folder.hasShareOf(target.folder)) {
    if (target.folder) {
      showNotice(messageFor(403));
    }
    target = { ...NOWHERE, folder: folder.firstShare() };
    if (!target.folder) {
      return;
    }
    history.replaceState(null, '', formatAddress(target));
  }
  if (!folder.shows(target.folder, target.sortBy, target.sortDir)) {
    const keep = target.folder === state.place.folder ? target.open : '';
    if (target.folder !== state.place.folder) {
      closePicture();
    }
    const listed = await folder.open(target.folder, target.sortBy, target.sortDir, keep);
    if (ticket !== state.moving) {
      return;
    }
    if (!listed) {
      if (loginView.isShown) {
        return; // logged out: the address stays for after the login
      }
      // The address keeps saying what is shown.
      if (state.place.folder) {
        history.replaceState(history.state, '', formatAddress(state.place));
      } else if (target.folder !== folder.firstShare()) {
        go({ ...NOWHERE, folder: folder.firstShare() }, 'replace');
      }
      return;
    }
  }
  state.place = target;
  const index = folder.indexOf(target.open);
  if (target.open && index < 0) {
    showNotice(t('message.noPicture', { name: target.open }));
    state.place = { ...target, open: '' };
    history.replaceState(null, '', formatAddress(state.place));
  }
  if (index >= 0) {
    openPicture(index);
  } else {
    closePicture();
  }
}

// The timeline or a search: listed anew when its filter differs from what
// is shown, then its picture opened (found by its place in the list, or
// among those loaded) or closed.
async function showLibrary(place, ticket) {
  foldersLink.removeAttribute('aria-current');
  if (place.view === 'timeline') {
    timelineLink.setAttribute('aria-current', 'page');
  } else {
    timelineLink.removeAttribute('aria-current');
  }
  if (!isLibrary(state.place) || state.place.view !== place.view || !sameFilter(state.place.filter, place.filter) ||
      !library.shows(place.view, place.filter)) {
    closePicture();
    folderPictures.hidden = true;
    searchBox.show(place.view === 'search' ? place.filter : {});
    const shown = await library.open(place.view, place.filter);
    if (ticket !== state.moving || !shown) {
      return;
    }
    if (place.view === 'search') {
      searchBox.loadFacets();
    }
  }
  state.place = { ...place, open: '', at: -1 };
  if (!place.open) {
    closePicture();
    return;
  }
  if (place.at >= 0) {
    await library.ensure(place.at);
    if (ticket !== state.moving) {
      return;
    }
  }
  const index = library.indexOfPath(place.open, place.at);
  if (index < 0) {
    showNotice(t('message.notListed', { name: place.open.split('/').pop() }));
    history.replaceState(null, '', addressOf(state.place));
    closePicture();
    return;
  }
  state.place = { ...place, at: index };
  openPicture(index);
}

window.addEventListener('popstate', () => {
  if (!loginView.isShown) {
    show(readPlace(location.hash));
  }
});

// The map instead of the folders; the folder stays listed for the way back.
function showMap(place) {
  closePicture();
  const from = isLibrary(state.place) ? NOWHERE : state.place;
  library.hide();
  timelineLink.removeAttribute('aria-current');
  state.place = { ...place, folder: from.folder, sortBy: from.sortBy, sortDir: from.sortDir };
  folder.view.hidden = true;
  folder.setDrawer(false);
  folder.drawerToggle.hidden = true;
  foldersLink.href = folderAddress();
  mapLink.setAttribute('aria-current', 'page');
  foldersLink.removeAttribute('aria-current');
  mapView.show();
}

function showFolders() {
  if (mapView.isShown) {
    closePicture();
  }
  mapView.hide();
  folder.view.hidden = false;
  folder.drawerToggle.hidden = false;
  foldersLink.setAttribute('aria-current', 'page');
  mapLink.removeAttribute('aria-current');
}

// The folders' link goes back to the folder last shown.
function folderAddress() {
  return state.place.folder ? formatAddress({ ...state.place, view: '', open: '' }) : '#';
}

// ---- the open picture

// A picture of a map's place: the large view steps through that place's
// pictures; the address stays the map's.
function openListed(pictures, index) {
  const picture = pictures[index];
  if (!picture) {
    return;
  }
  const same = state.listed === pictures && state.open === index && viewer.isOpen;
  state.listed = pictures;
  state.open = index;
  state.openName = picture.name;
  for (const part of covered) {
    part.inert = true;
  }
  viewer.show(picture.folder, picture, index, pictures.length);
  if (!same) {
    panel.show(picture.folder, picture);
  }
}

function openPicture(index) {
  const list = shownList();
  const picture = list.pictures[index];
  if (!picture) {
    return;
  }
  // A picture of the timeline or a search is shown as one of its folder.
  const where = picture.path ? picture.path.slice(0, picture.path.lastIndexOf('/')) : folder.folder;
  const key = picture.path ?? picture.name;
  const same = state.openName === key && viewer.isOpen;
  state.open = index;
  state.openName = key;
  list.grid.setCurrent(index);
  for (const part of covered) {
    part.inert = true;
  }
  viewer.show(where, picture, index, list.pictures.length);
  if (!same) {
    panel.show(where, picture);
  }
}

function closePicture() {
  const index = state.open;
  const listed = state.listed;
  state.listed = null;
  state.open = -1;
  state.openName = '';
  const wasOpen = viewer.isOpen;
  viewer.close();
  panel.clear();
  for (const part of covered) {
    part.inert = false;
  }
  const list = shownList();
  list.grid.setCurrent(-1);
  if (wasOpen && index >= 0) {
    if (listed) {
      mapView.place.focus(index);
    } else {
      list.grid.focus(index);
    }
  }
}

async function step(delta) {
  if (state.listed) {
    const next = Math.max(0, Math.min(state.listed.length - 1, state.open + delta));
    if (next !== state.open) {
      openListed(state.listed, next);
    }
    return;
  }
  const list = shownList();
  if (state.open < 0 || list.pictures.length === 0) {
    return;
  }
  const next = Math.max(0, Math.min(list.pictures.length - 1, state.open + delta));
  if (next === state.open) {
    return;
  }
  if (isLibrary(state.place)) {
    const ticket = state.moving;
    await library.ensure(next);
    if (ticket === state.moving && library.pictures[next]) {
      go({ ...state.place, open: library.pictures[next].path, at: next }, 'replace');
    }
    return;
  }
  go({ ...state.place, open: folder.pictures[next].name }, 'replace');
}

function leavePicture() {
  if (state.listed) {
    closePicture();
    return;
  }
  const back = addressOf({ ...state.place, open: '', at: -1 });
  // Opened from the folder: going back there is what Back does too.
  if (history.state && history.state.over === back) {
    history.back();
  } else {
    go({ ...state.place, open: '', at: -1 }, 'push');
  }
}

const folder = new FolderView({
  onFolder: (path) => go({ ...NOWHERE, folder: path, sortBy: state.place.sortBy, sortDir: state.place.sortDir }, 'push'),
  onSort: (sortBy, sortDir) => go({ ...state.place, sortBy, sortDir }, 'push'),
  onOpen: (index) => go({ ...state.place, open: folder.pictures[index].name }, 'push'),
  onError,
  onNotice: showNotice,
});

const library = new LibraryView({
  onOpen: (index) => go({ ...state.place, open: library.pictures[index].path, at: index }, 'push'),
  onError,
  onNotice: showNotice,
});

const searchBox = new SearchBox((filter) => go({ view: 'search', filter, open: '', at: -1 }, 'push'));

const mapView = new MapView({
  onOpen: openListed,
  onLost: () => loggedOut(messageFor(NOT_LOGGED_IN)),
});

foldersLink.addEventListener('click', () => {
  foldersLink.href = folderAddress();
});

const panel = new Panel(() => loggedOut(messageFor(NOT_LOGGED_IN)));

const viewer = new LargeView({
  onClose: leavePicture,
  onStep: step,
  onPixels: (pixels) => {
    if (!pixels.preview) {
      panel.setPixels(pixels);
    }
  },
  // The original saved only once the server answers with it; a refusal is
  // said over the picture, an ended session brings the login.
  onDownload: async (path, name) => {
    try {
      await saveFile(path, name);
    } catch (error) {
      const code = error instanceof ApiError ? error.code : 0;
      if (code === NOT_LOGGED_IN) {
        onError(code);
      } else {
        viewer.showMessage(code === 105 || code === 410 ? t('download.refused', { name }) : messageFor(code));
      }
    }
  },
});

const loginView = new LoginView((account) => {
  startBrowsing(account);
});

async function startBrowsing(account) {
  state.user = account;
  if (account) {
    sessionStorage.setItem('viewer-user', account);
  }
  userName.textContent = account || t('user.unnamed');
  userLine.hidden = false;
  views.hidden = false;
  showNotice('');
  if (await folder.start()) {
    for (const link of [timelineLink, searchForm]) {
      link.hidden = !folder.hasIndexedShare();
    }
    // After a login too, the page goes where its address says.
    show(readPlace(location.hash));
  }
}

document.getElementById('logout').addEventListener('click', async () => {
  try {
    await logout();
  } catch (error) {
    if (!(error instanceof ApiError)) {
      throw error;
    }
  }
  loggedOut();
});

// A session may still be alive: the folder view finds out, and a missing
// one brings the login form.
startBrowsing(state.user);

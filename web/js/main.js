// The page's one state: who is logged in and where the page is (folder,
// order, open picture), which the address holds. The views report to it;
// it moves the address and shows what the address says.
import { ApiError, NOT_LOGGED_IN, WRONG_HOST, logout, saveFile } from './api.js';
import { NOWHERE, formatAddress, readAddress } from './address.js';
import { FolderView } from './folder.js';
import { LoginView } from './login.js';
import { MapView } from './map.js';
import { messageFor } from './messages.js';
import { Panel } from './panel.js';
import { applyTexts, t } from './texts.js';
import { startTheme } from './theme.js';
import { LargeView } from './viewer.js';

applyTexts(document);
startTheme(document.getElementById('theme-toggle'));

const state = {
  user: sessionStorage.getItem('viewer-user') ?? '',
  place: NOWHERE, // what is shown
  open: -1,       // index of the open picture in folder.pictures, or -1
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
  }
  showNotice(messageFor(code));
}

// ---- the address

function go(place, how) {
  const address = formatAddress(place);
  if (how === 'push' && address !== location.hash) {
    history.pushState({ over: place.open ? formatAddress({ ...place, open: '' }) : '' }, '', address);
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

window.addEventListener('popstate', () => {
  if (!loginView.isShown) {
    show(readAddress(location.hash));
  }
});

// The map instead of the folders; the folder stays listed for the way back.
function showMap(place) {
  closePicture();
  state.place = { ...place, folder: state.place.folder, sortBy: state.place.sortBy, sortDir: state.place.sortDir };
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
  const picture = folder.pictures[index];
  if (!picture) {
    return;
  }
  const same = state.openName === picture.name && viewer.isOpen;
  state.open = index;
  state.openName = picture.name;
  folder.grid.setCurrent(index);
  for (const part of covered) {
    part.inert = true;
  }
  viewer.show(folder.folder, picture, index, folder.pictures.length);
  if (!same) {
    panel.show(folder.folder, picture);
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
  folder.grid.setCurrent(-1);
  if (wasOpen && index >= 0) {
    if (listed) {
      mapView.place.focus(index);
    } else {
      folder.grid.focus(index);
    }
  }
}

function step(delta) {
  if (state.listed) {
    const next = Math.max(0, Math.min(state.listed.length - 1, state.open + delta));
    if (next !== state.open) {
      openListed(state.listed, next);
    }
    return;
  }
  if (state.open < 0 || folder.pictures.length === 0) {
    return;
  }
  const next = Math.max(0, Math.min(folder.pictures.length - 1, state.open + delta));
  if (next !== state.open) {
    go({ ...state.place, open: folder.pictures[next].name }, 'replace');
  }
}

function leavePicture() {
  if (state.listed) {
    closePicture();
    return;
  }
  const back = formatAddress({ ...state.place, open: '' });
  // Opened from the folder: going back there is what Back does too.
  if (history.state && history.state.over === back) {
    history.back();
  } else {
    go({ ...state.place, open: '' }, 'push');
  }
}

const folder = new FolderView({
  onFolder: (path) => go({ ...NOWHERE, folder: path, sortBy: state.place.sortBy, sortDir: state.place.sortDir }, 'push'),
  onSort: (sortBy, sortDir) => go({ ...state.place, sortBy, sortDir }, 'push'),
  onOpen: (index) => go({ ...state.place, open: folder.pictures[index].name }, 'push'),
  onError,
  onNotice: showNotice,
});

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
    // After a login too, the page goes where its address says.
    show(readAddress(location.hash));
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

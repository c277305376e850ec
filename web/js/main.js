// The page's one state: who is logged in, which view shows, which picture
// is open. The views report to it; it decides what comes next.
import { ApiError, NOT_LOGGED_IN, logout } from './api.js';
import { FolderView } from './folder.js';
import { LoginView } from './login.js';
import { messageFor } from './messages.js';
import { Panel } from './panel.js';

const state = {
  user: sessionStorage.getItem('viewer-user') ?? '',
  open: -1, // index of the open picture in folder.pictures, or -1
};

const userLine = document.getElementById('user-line');
const userName = document.getElementById('user-name');
const notice = document.getElementById('notice');
const noticeText = document.getElementById('notice-text');

function showNotice(message) {
  noticeText.textContent = message;
  notice.hidden = message === '';
}

document.getElementById('notice-close').addEventListener('click', () => showNotice(''));

function loggedOut(message = '') {
  state.user = '';
  sessionStorage.removeItem('viewer-user');
  userLine.hidden = true;
  panel.close();
  folder.hide();
  showNotice('');
  loginView.show(message);
}

function onError(code) {
  if (code === NOT_LOGGED_IN) {
    // Someone who never logged in here just gets the form.
    loggedOut(state.user ? messageFor(code) : '');
    return;
  }
  showNotice(messageFor(code));
}

function openPicture(index) {
  const picture = folder.pictures[index];
  if (!picture) {
    return;
  }
  state.open = index;
  folder.grid.setCurrent(index);
  panel.open(folder.folder, picture);
}

function step(delta) {
  if (state.open < 0 || folder.pictures.length === 0) {
    return;
  }
  const next = Math.max(0, Math.min(folder.pictures.length - 1, state.open + delta));
  if (next !== state.open) {
    openPicture(next);
    folder.grid.focus(next);
  }
}

const folder = new FolderView({
  onOpen: openPicture,
  onMove: (index) => {
    if (panel.isOpen) {
      openPicture(index);
    }
  },
  onError,
});

const panel = new Panel(
  () => {
    const index = state.open;
    state.open = -1;
    folder.grid.setCurrent(-1);
    if (index >= 0) {
      folder.grid.focus(index);
    }
  },
  () => loggedOut(messageFor(NOT_LOGGED_IN)),
  step,
);

const loginView = new LoginView((account) => {
  startBrowsing(account);
});

function startBrowsing(account) {
  state.user = account;
  if (account) {
    sessionStorage.setItem('viewer-user', account);
  }
  userName.textContent = account || 'Logged in';
  userLine.hidden = false;
  showNotice('');
  folder.start();
}

// Keys that work wherever the focus is, except while typing.
document.addEventListener('keydown', (event) => {
  const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
  if (!panel.isOpen || typing || event.altKey || event.ctrlKey || event.metaKey) {
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    panel.close();
  } else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') {
    event.preventDefault();
    step(-1);
  } else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') {
    event.preventDefault();
    step(1);
  }
});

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

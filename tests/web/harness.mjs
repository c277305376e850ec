// The real web server for the browser tests and the benchmark: lighttpd on a
// free loopback port in front of vorna-webapid, in a temporary folder, on a
// share of generated pictures, with two users who each have a private
// picture. Needs root (the server runs every call as its user) and the
// build in ZUVAV_BUILD_DIR (default: build/ of the repository).
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.ZUVAV_BUILD_DIR || join(repo, 'build');
const bin = (name) => join(buildDir, 'bin', name);

export const USERS = {
  alice: { uid: 61001, gid: 61001, access: 'rw' },
  bob: { uid: 61002, gid: 61002, access: 'ro' },
};
export const BIG_FOLDER_COUNT = 10000;
// More pictures than one "list" answers: the rest come in windows.
export const OVERFULL_COUNT = 12000;

export function canRun() {
  if (process.getuid?.() !== 0) {
    return 'the web server must be started as root';
  }
  for (const program of ['vorna-webapid', 'zuvav-make-gallery']) {
    if (!existsSync(bin(program))) {
      return `${bin(program)} is not built`;
    }
  }
  return '';
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, seconds = 20) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    if (await check()) {
      return;
    }
    await sleep(100);
  }
  throw new Error(`${what} did not come up within ${seconds} s`);
}

function hashPassword(password) {
  return execFileSync(bin('vorna-webapid'), ['--hash-password'], { input: `${password}\n` }).toString().trim();
}

function makeShare(dir, { travels }) {
  const share = join(dir, 'photo');
  execFileSync(bin('zuvav-make-gallery'), [share]);
  if (travels) {
    execFileSync(bin('zuvav-make-gallery'), ['--travels', join(share, 'travels')]);
  } else {
    execFileSync(bin('zuvav-make-gallery'), ['--many', String(BIG_FOLDER_COUNT), join(share, 'big')]);
    execFileSync(bin('zuvav-make-gallery'), ['--many', String(OVERFULL_COUNT), join(share, 'overfull')]);
  }
  mkdirSync(join(share, 'empty'));
  // A picture that kills the call process reading it (see the preload).
  copyFileSync(join(share, 'glacier.jpg'), join(share, 'crash-on-read.jpg'));
  for (const [name, user] of Object.entries(USERS)) {
    const own = join(share, `private-${name}`);
    mkdirSync(own, { mode: 0o700 });
    copyFileSync(join(share, 'forest-trail.jpg'), join(own, 'secret.jpg'));
    chmodSync(join(own, 'secret.jpg'), 0o600);
    chownSync(join(own, 'secret.jpg'), user.uid, user.gid);
    chownSync(own, user.uid, user.gid);
  }
  return share;
}

// A watcher of the process groups led by pids (each started detached): when
// this test process ends in any way, its end of the watcher's standard input
// closes and the watcher ends the groups, the server's workers and call
// processes with them. stop() kills the watcher once the groups are gone.
function guardGroups(pids) {
  const groups = pids.map((pid) => `-${pid}`).join(' ');
  const watcher = spawn('sh', ['-c',
    `read _ignored; kill -TERM ${groups} 2>/dev/null; sleep 3; kill -KILL ${groups} 2>/dev/null`],
  { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
  watcher.unref();
  watcher.stdin.unref?.();
  return watcher;
}

export class ViewerServer {
  // crashPreload: the library that makes "crash-on-read" pictures crash
  // their reader; "" for none.
  // workers: the server's worker count; 0 leaves it to the server's default.
  // mapTiles: the server's map_tiles; "" (the default here: the tests reach
  // no network) leaves the map without a background.
  // travels: a folder of pictures taken at known places, for the map; the
  // large folders are left out then, so that the index is soon read.
  async start({ crashPreload = process.env.ZUVAV_CRASH_PRELOAD ?? join(buildDir, 'lib', 'libzuvav_crash_on_read.so'),
    workers = 2, mapTiles = '', travels = false } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'zuvav-viewer-'));
    chmodSync(this.dir, 0o755);
    this.share = makeShare(this.dir, { travels });
    this.passwords = {};
    const users = Object.entries(USERS).map(([name, user]) => {
      this.passwords[name] = `pw-${name}-${Math.random().toString(36).slice(2)}`;
      return {
        name, uid: user.uid, gid: user.gid, password: hashPassword(this.passwords[name]),
        access: { photo: user.access },
      };
    });
    const config = join(this.dir, 'config.json');
    writeFileSync(config, JSON.stringify({
      codepage: 42, shares: [{ name: 'photo', path: this.share, indexed: true }], users,
      server: { map_tiles: mapTiles },
    }), { mode: 0o600 });

    const socketDir = join(this.dir, 'socket');
    mkdirSync(socketDir, { mode: 0o750 });
    execFileSync('chgrp', ['www-data', socketDir]);
    const socket = join(socketDir, 'webapi.sock');
    this.port = await freePort();
    // The page as the build assembles it (with its map library), copied
    // where the web server's account can read it: the checkout may lie in a
    // folder only root can enter.
    const webRoot = join(this.dir, 'web');
    cpSync(join(buildDir, 'web'), webRoot, { recursive: true });
    execFileSync('chmod', ['-R', 'u=rwX,go=rX', webRoot]);
    // Request bodies lighttpd spools, the web server's alone; it refuses a
    // body over the server's own limit.
    const uploads = join(this.dir, 'uploads');
    mkdirSync(uploads, { mode: 0o700 });
    execFileSync('chown', ['www-data:www-data', uploads]);
    const maxKib = execFileSync(bin('vorna-webapid'), ['--body-limit-kib', '--config', config]).toString().trim();
    const lighttpdConf = join(this.dir, 'lighttpd.conf');
    const tiles = execFileSync(bin('vorna-webapid'), ['--map-tiles-origin', '--config', config]).toString().trim();
    writeFileSync(lighttpdConf, execFileSync('sh', [join(repo, 'tools/write_lighttpd_conf.sh'),
      '--images', tiles, '--uploads', uploads, '127.0.0.1', String(this.port), webRoot, socket, maxKib, 'www-data']));

    this.logs = { lighttpd: '', webapid: '' };
    // The module, and the scripted methods to tell whether calls run in call
    // processes of their own.
    const modules = ['libzuvavazoduz.so', 'libzuvav_scripted_methods.so']
      .flatMap((name) => ['--module', join(buildDir, 'lib', name)]);
    this.webapid = spawn(bin('vorna-webapid'), [...modules, '--config', config, '--socket', socket,
      '--socket-group', 'www-data', '--state-dir', join(this.dir, 'state'), ...(workers ? ['--workers', String(workers)] : []), '--log-stderr'], {
      env: { ...process.env, ...(crashPreload ? { LD_PRELOAD: crashPreload } : {}) },
      stdio: ['ignore', 'ignore', 'pipe'], detached: true,
    });
    this.guard = guardGroups([this.webapid.pid]);
    this.webapid.stderr.on('data', (chunk) => { this.logs.webapid += chunk; });
    await waitFor(() => existsSync(socket) || this.webapid.exitCode !== null, 'vorna-webapid');
    if (this.webapid.exitCode !== null) {
      throw new Error(`vorna-webapid did not start:\n${this.logs.webapid}`);
    }
    this.lighttpd = spawn('lighttpd', ['-D', '-f', lighttpdConf], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.lighttpdGuard = guardGroups([this.lighttpd.pid]);
    this.lighttpd.stderr.on('data', (chunk) => { this.logs.lighttpd += chunk; });
    this.url = `http://127.0.0.1:${this.port}/`;
    await waitFor(async () => {
      try {
        return (await fetch(this.url)).ok;
      } catch {
        return false;
      }
    }, 'lighttpd');
    return this;
  }

  // Whether a call runs in a process of its own below a worker (and so a
  // crashing call cannot take a worker down).
  async callsAreContained() {
    const login = await fetch(`${this.url}webapi/auth.cgi`, {
      method: 'POST', body: new URLSearchParams({ method: 'login', account: 'alice', passwd: this.passwords.alice }),
    });
    const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
    const who = await (await fetch(`${this.url}webapi/entry.cgi?api=VORNA.Test.Scripted&version=1&method=whoami`, {
      headers: { cookie },
    })).json();
    return who.success === true && who.data.ppid !== this.webapid.pid;
  }

  async stop() {
    for (const child of [this.lighttpd, this.webapid]) {
      if (child && child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([gone, sleep(10000)]);
      }
      try {
        process.kill(-child.pid, 'SIGKILL');  // whatever is left of its group
      } catch {
        // the group is gone
      }
    }
    for (const guard of [this.lighttpdGuard, this.guard]) {
      guard?.kill('SIGKILL');
    }
    if (this.dir) {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// Debian's Chromium, found on PATH (or named by CHROMIUM), with the flags
// this closed network needs.
export function chromiumPath() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (dir && existsSync(join(dir, name))) {
        return join(dir, name);
      }
    }
  }
  return '';
}

export const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The browser's locale and time zone are pinned so that dates are the same
// on every machine.
export const LOCALE = 'en-GB';
export const TIME_ZONE = 'Europe/Oslo';

// A page of a fresh browser context (the pinned locale and time zone) at
// address, which gathers what should never happen in problems: a script
// error, a breach of the page's policy, a dialog.
export async function openPage(browser, url, options, address = '') {
  const context = await browser.newContext({
    locale: LOCALE, timezoneId: TIME_ZONE, acceptDownloads: true, ...options,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Uncaught/.test(msg.text())) {
      page.problems.push(msg.text());
    }
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('dialog', (dialog) => {
    page.problems.push(`a dialog opened: ${dialog.message()}`);
    dialog.dismiss();
  });
  await page.goto(url + address);
  return page;
}

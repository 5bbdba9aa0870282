// Starts the real kelto on a virtual display with a home and a data folder of
// its own, and attaches to its pages over the DevTools protocol.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const buildDir = process.env.KELTO_BUILD_DIR || path.join(root, 'build');
export const keltoBin = path.join(buildDir, 'kelto');
export const hookBin = path.join(buildDir, 'kelto-hook');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A fresh folder under the build folder (never under /tmp).
export function scratch(name) {
  const dir = path.join(buildDir, 'e2e-scratch', name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Our own Xvfb when there is no display (or when the test asks for a screen
// size of its own); it tells its number through a pipe.
export async function display(screen = null) {
  if (process.env.DISPLAY && !screen) return { name: process.env.DISPLAY, stop() {} };
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen ?? '1600x1000'}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const num = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { name: `:${num}`, stop: () => xvfb.kill() };
}

// The environment of one app: its own HOME, data folder and runtime folder,
// and a fake xdg-open that writes down what it was asked to open.
export function appEnv(dir, displayName, port) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const opened = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      HOME: path.join(dir, 'home'),
      KELTO_HOME: path.join(dir, 'data'),
      XDG_RUNTIME_DIR: runtime,
      // No bus unless a test starts one of its own: never the desktop's
      // session bus of whoever runs the tests, nor one autolaunched.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}`,
      TZ: 'UTC',
      DISPLAY: displayName,
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    },
    opened,
  };
}

export function launch(env, logName, args = []) {
  const log = fs.openSync(logName, 'a');
  const child = spawn(keltoBin, args, { env, stdio: ['ignore', log, log] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

async function waitForDevTools(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/json/version`);
      if (r.ok) return;
    } catch {}
    await sleep(200);
  }
  throw new Error('the app never opened its DevTools port');
}

// The page of the window `label`.
export async function pageOf(browser, label) {
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    for (const page of await browser.pages()) {
      if (!page.url().startsWith('kelto://app/')) continue;
      try {
        if ((await page.evaluate(() => window.__KELTO_LABEL__)) === label) return page;
      } catch {}
    }
    await sleep(200);
  }
  throw new Error(`no page for the window ${label}`);
}

// The test calls through the page's own bridge client, once the page has made
// it: a second client on the same transport would take its messages over, so
// the page would hear no more answers, and one made before the page's own
// would never hear its first answer.
export async function attachBridge(page) {
  await page.waitForFunction(() => window.__KELTO_BRIDGE__, { timeout: 30000, polling: 100 });
  await page.evaluate(() => {
    window.__e2e ??= Promise.resolve(window.__KELTO_BRIDGE__);
  });
}

// A helper program of the build started with `env`, once it has printed
// `ready` on its standard output.
async function helper(name, args, env, stdin) {
  const child = spawn(path.join(buildDir, name), args, { env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('ready')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`${name} exited with ${code}`)));
  });
  return child;
}

// A system tray on the display (kelto_fake_tray): a bare virtual display
// has none, and without one closing the main window quits the app.
export async function fakeTray(displayName) {
  const child = await helper('kelto_fake_tray', [], { DISPLAY: displayName }, 'ignore');
  return { stop: () => child.kill() };
}

// The desktop portal's appearance setting on the bus at `address`,
// answering `color-scheme` = `value` (kelto_fake_portal).
// `lateMs`: its first answer comes that late, as a portal starting with the
// session answers.
export async function fakePortal(address, value, lateMs = 0) {
  const child = await helper('kelto_fake_portal', [String(value), String(lateMs)], { DBUS_SESSION_BUS_ADDRESS: address }, 'pipe');
  return { set: (v) => child.stdin.write(`scheme ${v}\n`), stop: () => child.kill() };
}

// `prepare(dir, env)` may write files (settings, reports, agent homes) and
// add to the environment before the app starts; `bridge: false` skips waiting
// for the page's bridge (see attachBridge); `chromiumFlags` are added to
// the web engine's flags; `tray: true` gives the display a system tray;
// `screen` ("1366x768") a virtual display of that size; `args` are kelto's.
export async function startApp(name, { prepare, bridge = true, chromiumFlags = [], tray = false, screen = null, args = [] } = {}) {
  const dir = scratch(name);
  const disp = await display(screen);
  const trayHost = tray ? await fakeTray(disp.name) : null;
  const port = await freePort();
  const { env, opened } = appEnv(dir, disp.name, port);
  if (chromiumFlags.length) env.QTWEBENGINE_CHROMIUM_FLAGS += ` ${chromiumFlags.join(' ')}`;
  if (prepare) await prepare(dir, env);
  const app = launch(env, path.join(dir, 'kelto.log'), args);
  await waitForDevTools(port, 60000);
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  const main = await pageOf(browser, 'main');
  if (bridge) await attachBridge(main);
  return {
    dir, env, opened, port, browser, main, app, display: disp,
    async stop() {
      browser.disconnect();
      app.child.kill('SIGTERM');
      await Promise.race([app.exited, sleep(5000)]);
      app.child.kill('SIGKILL');
      trayHost?.stop();
      disp.stop();
    },
  };
}

// One call through the page's bridge: {ok, payload} as the page receives it.
export function call(page, method, name, args = {}) {
  return page.evaluate(
    (method, name, argsText) =>
      window.__e2e.then(
        (k) =>
          new Promise((resolve) => {
            // Far above the page's own call ids, which share the reply signal.
            const id = (window.__e2eNext = (window.__e2eNext || 1_000_000_000) + 1);
            const onReply = (cid, ok, payload) => {
              if (cid !== id) return;
              k.reply.disconnect(onReply);
              resolve({ ok, payload });
            };
            k.reply.connect(onReply);
            k[method](id, name, argsText);
          }),
      ),
    method, name, typeof args === 'string' ? args : JSON.stringify(args),
  );
}

// Clicks the enabled button whose text is `text` inside `scope`, once there
// is one.
export async function clickButton(page, text, scope = 'body') {
  await page.waitForFunction(
    (t, s) => [...document.querySelectorAll(`${s} button`)].some((b) => b.textContent.trim() === t && !b.disabled),
    { timeout: 30000 },
    text,
    scope,
  );
  await page.evaluate(
    (t, s) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t && !b.disabled).click(),
    text,
    scope,
  );
}

// Polls `check` (in the test, not the page) until it holds.
export async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A process's resident memory, MiB: all of it and its heap-like part.
export function residentMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: kib('VmRSS') / 1024, anon: kib('RssAnon') / 1024 };
}

// Lines of a child's standard output, waited for by a test.
export function lineReader(child) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  return {
    lines,
    async waitFor(pred, ms = 20000, what = 'a line') {
      const end = Date.now() + ms;
      for (;;) {
        const hit = lines.find(pred);
        if (hit !== undefined) return hit;
        if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms; got ${JSON.stringify(lines)}`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 200);
        });
        waiters.length = 0;
      }
    },
  };
}

// A session bus of the test's own, configured with no service folders: no
// name asked for on it starts a program of the machine (its desktop portal,
// its notification daemon), which would answer in place of the test's fakes
// or hold the names they take.
export function privateBusConfig() {
  const dir = path.join(buildDir, 'e2e-scratch', 'private-bus');
  fs.mkdirSync(dir, { recursive: true });
  // A socket path longer than this does not fit a unix socket's address.
  const sockets = dir.length <= 80 ? dir : '/tmp';
  const file = path.join(dir, `session-${process.pid}.conf`);
  fs.writeFileSync(
    file,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=${sockets}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  return file;
}

export async function privateBus() {
  const daemon = spawn('dbus-daemon', [`--config-file=${privateBusConfig()}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const out = lineReader(daemon);
  const address = await out.waitFor((l) => l.includes('='), 10000, 'bus address');
  return { address, stop: () => daemon.kill() };
}

export { sleep };

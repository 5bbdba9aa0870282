// kelto on a Linux desktop as a user meets it: the tray icon on a real tray
// host (trayer) with a dark and with a light panel under a window manager
// (openbox), the window icon, the launcher installed for the user, the
// desktop's dark preference from its portal followed live (also when its
// first answer comes late), and the data
// folder the app and the hook program agree on.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, call, fakePortal, hookBin, keltoBin, privateBus, sleep, startApp, waitFor } from './harness.mjs';

// Pictures a person looks at, named in the closing notes.
const screens = path.join(buildDir, 'e2e-screens');
fs.mkdirSync(screens, { recursive: true });

const PANEL_HEIGHT = 32;

function grab(displayName, x, y, w, h, out) {
  const text = execFileSync(path.join(buildDir, 'kelto_x_grab'), [x, y, w, h, out].map(String), {
    env: { ...process.env, DISPLAY: displayName, QT_QPA_PLATFORM: 'xcb' },
    encoding: 'utf8',
    timeout: 20000,
  });
  return JSON.parse(text);
}

// A tray host along the top of the screen, its panel painted `tint`.
async function trayer(displayName, tint) {
  const child = spawn('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'pixel', '--width', '160',
    '--heighttype', 'pixel', '--height', String(PANEL_HEIGHT), '--transparent', 'true', '--alpha', '0',
    '--tint', tint, '--SetDockType', 'true', '--SetPartialStrut', 'true'], {
    env: { ...process.env, DISPLAY: displayName },
    stdio: 'ignore',
  });
  await sleep(1500);
  return { stop: () => child.kill() };
}

test('the tray icon stands out on a dark and on a light panel of a real tray host', async () => {
  let host = null;
  let wm = null;
  const app = await startApp('desktop-tray', {
    prepare: async (dir, env) => {
      fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'settings.json'), '{"onboarded":true}\n');
      wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' });
      await sleep(500);
      host = await trayer(env.DISPLAY, '0x1e1e1e');
    },
  });
  try {
    const results = {};
    for (const [name, tint] of [['dark', '0x1e1e1e'], ['light', '0xf0f0f0']]) {
      if (name !== 'dark') {
        host.stop();
        await sleep(500);
        host = await trayer(app.display.name, tint);
      }
      // The icon docks within a moment of the host taking the tray.
      const out = path.join(screens, `tray-${name}-panel.png`);
      let r;
      const end = Date.now() + 20000;
      do {
        await sleep(500);
        r = grab(app.display.name, 0, 0, 160, PANEL_HEIGHT, out);
      } while (r.standing_out < 40 && Date.now() < end);
      results[name] = r;
    }
    // The panels as painted (trayer's tint may be off by a step).
    const grey = (hex) => parseInt(hex.slice(1, 3), 16);
    assert.ok(Math.abs(grey(results.dark.background) - 0x1e) <= 4, JSON.stringify(results));
    assert.ok(Math.abs(grey(results.light.background) - 0xf0) <= 4, JSON.stringify(results));
    // The glyph is about 15 x 15 px at a panel's size: a good part of it
    // must stand out from either panel by 3:1.
    for (const name of ['dark', 'light']) assert.ok(results[name].standing_out >= 40, JSON.stringify(results));
  } finally {
    host?.stop();
    wm?.kill();
    await app.stop();
  }
});

test('the main window carries the app icon, and --install-desktop installs the launcher', async () => {
  const app = await startApp('desktop-icon');
  try {
    const env = { ...process.env, DISPLAY: app.display.name };
    const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^kelto$'], { env, encoding: 'utf8', timeout: 20000 })
      .trim().split('\n')[0];
    const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { env, encoding: 'utf8', timeout: 20000 });
    for (const n of [16, 32, 48, 128]) assert.match(icon, new RegExp(`Icon \\(${n} x ${n}\\)`), icon.slice(0, 200));
    const wmClass = execFileSync('xprop', ['-id', id, 'WM_CLASS'], { env, encoding: 'utf8', timeout: 20000 });
    assert.match(wmClass, /"kelto"/);
  } finally {
    await app.stop();
  }
  // Installed for a user whose XDG_DATA_HOME is unset: ~/.local/share.
  const home = path.join(buildDir, 'e2e-scratch', 'desktop-install-home');
  fs.rmSync(home, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  const { XDG_DATA_HOME, ...rest } = process.env;
  const out = execFileSync(keltoBin, ['--install-desktop'], { env: { ...rest, HOME: home }, encoding: 'utf8', timeout: 30000 });
  const launcher = path.join(home, '.local/share/applications/kelto.desktop');
  assert.ok(out.includes(launcher), out);
  const text = fs.readFileSync(launcher, 'utf8');
  assert.match(text, new RegExp(`^Exec="${fs.realpathSync(keltoBin).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"$`, 'm'));
  execFileSync('desktop-file-validate', [launcher]);
  assert.ok(fs.statSync(path.join(home, '.local/share/icons/hicolor/256x256/apps/kelto.png')).size > 1000);
});

const pageScheme = (page) =>
  page.evaluate(() => ({
    scheme: document.documentElement.dataset.scheme,
    canvas: getComputedStyle(document.body).backgroundColor,
  }));

test('the page follows the desktop dark preference from its portal while the app runs', async () => {
  const bus = await privateBus();
  const desktop = await fakePortal(bus.address, 1);
  const app = await startApp('desktop-dark', {
    prepare: (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'settings.json'), '{"onboarded":true}\n');
    },
  });
  try {
    const { main } = app;
    await main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    // Dark from the start: the engine's own media query still says light.
    assert.deepEqual(await pageScheme(main), { scheme: 'dark', canvas: 'rgb(10, 10, 12)' });
    assert.equal(await main.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), false);
    await sleep(500);
    await main.screenshot({ path: path.join(screens, 'dark-from-desktop.png') });
    desktop.set(2);
    await main.waitForFunction(() => document.documentElement.dataset.scheme === 'light', { timeout: 10000 });
    assert.deepEqual(await pageScheme(main), { scheme: 'light', canvas: 'rgb(255, 255, 255)' });
    desktop.set(1);
    await main.waitForFunction(() => document.documentElement.dataset.scheme === 'dark', { timeout: 10000 });
    // A reload keeps the desktop's choice.
    await main.reload();
    await main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    assert.equal((await pageScheme(main)).scheme, 'dark');
  } finally {
    await app.stop();
    desktop.stop();
    bus.stop();
  }
});

// At a login the desktop portal starts with the session and its first
// answer comes after the app stopped waiting for it: the page and the tray
// glyph take it when it comes, and follow every change after it.
test('a late first answer of the desktop portal applies, and its changes are followed after it', async () => {
  const bus = await privateBus();
  const desktop = await fakePortal(bus.address, 1, 2500);
  let host = null;
  let wm = null;
  const app = await startApp('desktop-late-portal', {
    prepare: async (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'settings.json'), '{"onboarded":true}\n');
      wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' });
      await sleep(500);
      host = await trayer(env.DISPLAY, '0x1e1e1e');
    },
  });
  // The glyph on the dark panel: how much of it stands out by 3:1.
  const glyph = async (name, done) => {
    let r;
    const end = Date.now() + 20000;
    do {
      await sleep(500);
      r = grab(app.display.name, 0, 0, 160, PANEL_HEIGHT, path.join(screens, name));
    } while (!done(r) && Date.now() < end);
    return r;
  };
  const scheme = (want) =>
    app.main.waitForFunction((w) => document.documentElement.dataset.scheme === w, { timeout: 20000 }, want);
  try {
    const { main } = app;
    await main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    await scheme('dark');
    assert.deepEqual(await pageScheme(main), { scheme: 'dark', canvas: 'rgb(10, 10, 12)' });
    const lit = await glyph('late-portal-glyph-dark.png', (r) => r.standing_out >= 40);
    assert.ok(lit.standing_out >= 40, JSON.stringify(lit));
    await sleep(500);
    await main.screenshot({ path: path.join(screens, 'late-portal-dark.png') });

    desktop.set(2);
    await scheme('light');
    assert.deepEqual(await pageScheme(main), { scheme: 'light', canvas: 'rgb(255, 255, 255)' });
    // Drawn for a light panel now, the glyph is dark: on this dark panel
    // only its light outline stands out.
    const drawn_light = await glyph('late-portal-glyph-light.png', (r) => r.standing_out < lit.standing_out / 1.5);
    assert.ok(drawn_light.standing_out < lit.standing_out / 1.5, JSON.stringify({ lit, drawn_light }));
    await sleep(500);
    await main.screenshot({ path: path.join(screens, 'late-portal-light.png') });

    desktop.set(1);
    await scheme('dark');
    const again = await glyph('late-portal-glyph-dark-again.png', (r) => r.standing_out > drawn_light.standing_out * 1.5);
    assert.ok(again.standing_out > drawn_light.standing_out * 1.5, JSON.stringify({ again, drawn_light }));
  } finally {
    host?.stop();
    wm?.kill();
    await app.stop();
    desktop.stop();
    bus.stop();
  }
});

test('the app and the hook program meet in the XDG data folder, the hook running first', async () => {
  const app = await startApp('desktop-data', {
    prepare: (dir, env) => {
      delete env.KELTO_HOME;
      env.XDG_DATA_HOME = path.join(dir, 'xdg');
      env.XDG_CACHE_HOME = path.join(dir, 'cache');
      // The agent's hook before kelto ever ran.
      execFileSync(hookBin, ['--agent', 'claude', '--event', 'Stop'], {
        env, input: JSON.stringify({ session_id: 'first', cwd: '/w' }), timeout: 20000,
      });
      assert.ok(fs.readdirSync(path.join(dir, 'xdg/kelto/events')).length === 1);
    },
  });
  try {
    const r = await call(app.main, 'invoke', 'get_settings');
    assert.equal(r.ok, true, r.payload);
    const dataDir = path.join(app.dir, 'xdg/kelto');
    assert.equal(JSON.parse(r.payload).data_dir, dataDir);
    // The web engine's profile in the data folder, its cache in the XDG cache
    // folder, nothing under the program's name elsewhere.
    await waitFor(() => fs.existsSync(path.join(app.dir, 'cache/kelto')), 'the web cache folder');
    assert.ok(fs.existsSync(path.join(dataDir, 'webview')));
    assert.ok(!fs.existsSync(path.join(app.dir, 'home/.local/share/Kelto')));
    assert.ok(!fs.existsSync(path.join(app.dir, 'home/Library')));
  } finally {
    await app.stop();
  }
});

// Outside a desktop session (ssh, a console): the help is printed as for
// --install-desktop, and a start that needs a window says why it cannot,
// where Qt would abort with a core dump.
test('--help needs no display, and a start without one ends with a clear Korean error', () => {
  const { DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM, ...rest } = process.env;
  const home = path.join(buildDir, 'e2e-scratch', 'no-display-home');
  fs.mkdirSync(home, { recursive: true });
  const env = { ...rest, HOME: home, KELTO_HOME: path.join(home, 'data') };
  for (const flag of ['--help', '-h']) {
    const help = spawnSync(keltoBin, [flag], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(help.status, 0, help.stderr);
    assert.match(help.stdout, /^사용법: kelto /);
    assert.match(help.stdout, /--install-desktop/);
  }
  const version = spawnSync(keltoBin, ['--version'], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(version.status, 0);
  assert.match(version.stdout, /^kelto \d+\.\d+\.\d+\n$/);

  const start = spawnSync(keltoBin, [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(start.signal, null);
  assert.equal(start.status, 1);
  assert.match(start.stderr, /^kelto: 화면을 찾지 못해 창을 열 수 없습니다\./);
  assert.equal(fs.existsSync(path.join(home, 'data')), false, 'nothing made in the data folder');
});

// The app as a desktop app, not a browser tab, on a desktop stack from
// Debian: openbox and a standalone tray (trayer) in a panel at the bottom of
// the screen. A right click on the page shows no browser menu and in a text
// field only the editing actions; the tray's menu opens the popover above
// the bottom panel, Escape closes it, and "앱 열기" brings the main window
// back on the screen the user left.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { pageOf, sleep, startApp, waitFor } from './harness.mjs';
import { popups, windowGeometry as geometry, x } from './x11.mjs';

let app;
let popover;
const stack = [];

const xdo = (...args) => x(app.display.name, 'xdotool', args);

// The tray icon: the trayer panel holds only ours.
function trayIcon(display) {
  const g = geometry(display, 'panel');
  return { x: g.x + g.width / 2, y: g.y + g.height / 2 };
}

function workArea(display) {
  const [left, top, width, height] = x(display, 'xprop', ['-root', '_NET_WORKAREA']).split('=')[1].split(',').map(Number);
  return { left, top, right: left + width, bottom: top + height };
}

before(async () => {
  app = await startApp('habits', {
    prepare: async (dir, env) => {
      const { writeFileSync, mkdirSync } = await import('node:fs');
      mkdirSync(env.KELTO_HOME, { recursive: true });
      writeFileSync(`${env.KELTO_HOME}/settings.json`, '{"onboarded":true}\n');
      const run = (cmd, args) => {
        const child = spawn(cmd, args, { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' });
        stack.push(child);
      };
      run('openbox', []);
      await sleep(800);
      run('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '24',
        '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false']);
      // The window manager takes the panel out of the work area.
      const height = () => Number(x(env.DISPLAY, 'xprop', ['-root', '_NET_WORKAREA']).split(',')[3] ?? NaN);
      const screen = Number(/dimensions:\s+\d+x(\d+)/.exec(x(env.DISPLAY, 'xdpyinfo', []))[1]);
      await waitFor(() => height() < screen, 'the panel in the work area');
    },
  });
  popover = await pageOf(app.browser, 'popover');
  await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
});

after(async () => {
  // The panel and the window manager first: they must not outlive a failed stop.
  for (const c of stack) c.kill();
  await app?.stop();
});

// Right-clicks the middle of the element `selector` of the main page.
async function rightClick(selector) {
  const win = geometry(app.display.name, 'kelto');
  const at = await app.main.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { x: (r.left + Math.min(r.width / 2, 40)) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio };
  });
  xdo('mousemove', String(Math.round(win.x + at.x)), String(Math.round(win.y + at.y)));
  await sleep(200);
  xdo('click', '3');
  await sleep(800);
}

test('a right click on the page shows no browser menu', async () => {
  await app.main.evaluate(() => document.querySelector('[data-nav="settings"]').click());
  await app.main.waitForSelector('[data-tab="general"]', { timeout: 30000 });
  await app.main.click('[data-tab="general"]');
  await app.main.waitForSelector('input[aria-label="제외할 폴더"]', { timeout: 30000 });
  const before = popups(app.display.name);
  await rightClick('main h1, main h2');
  assert.deepEqual(popups(app.display.name), before);
  assert.equal(app.main.url(), 'kelto://app/index.html');
});

test('a right click in a text field offers the editing actions, the last of them selecting all', async () => {
  const field = 'input[aria-label="제외할 폴더"]';
  await app.main.click(field);
  await app.main.type(field, '~/private-repo other');
  const before = popups(app.display.name);
  await rightClick(field);
  const shown = popups(app.display.name).filter((id) => !before.includes(id));
  assert.equal(shown.length, 1, 'one menu');
  // From no chosen item, Up wraps to the last: "모두 선택" (a browser's menu
  // would end with "Inspect").
  xdo('key', 'Up', 'Return');
  await sleep(500);
  assert.deepEqual(popups(app.display.name), before);
  const sel = await app.main.$eval(field, (e) => [e.selectionStart, e.selectionEnd, e.value.length]);
  assert.deepEqual(sel, [0, '~/private-repo other'.length, '~/private-repo other'.length]);
});

test('the tray menu opens the popover above the bottom panel, next to the pointer; Escape closes it', async () => {
  const icon = trayIcon(app.display.name);
  xdo('mousemove', String(Math.round(icon.x)), String(Math.round(icon.y)));
  await sleep(200);
  xdo('click', '3');
  await sleep(800);
  // "작업 현황 보기", the menu's first item.
  xdo('key', 'Down', 'Return');
  await popover.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000, polling: 100 });
  await sleep(300);
  const g = geometry(app.display.name, 'kelto', 380);
  const area = workArea(app.display.name);
  assert.ok(area.bottom < icon.y, `${JSON.stringify(area)} above the icon at ${icon.y}`);
  assert.deepEqual(
    { bottom: g.y + g.height, inside: g.x >= area.left && g.x + g.width <= area.right && g.y >= area.top },
    { bottom: area.bottom - 4, inside: true },
  );
  assert.ok(g.x <= icon.x && icon.x <= g.x + g.width + 8 + 190, JSON.stringify({ g, icon }));

  xdo('key', 'Escape');
  await popover.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 100 });
});

test('a left click on the tray icon opens the popover; Escape with the page focused closes it', async () => {
  const icon = trayIcon(app.display.name);
  // Apart from the last click, so the tray does not take it for a double click.
  await sleep(1000);
  xdo('mousemove', String(Math.round(icon.x)), String(Math.round(icon.y)));
  await sleep(200);
  xdo('click', '1');
  await popover.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000, polling: 100 });
  const g = geometry(app.display.name, 'kelto', 380);
  // A click inside the popover's list (empty here): the page has the focus.
  xdo('mousemove', String(g.x + g.width / 2), String(g.y + 200));
  xdo('click', '1');
  await sleep(300);
  assert.equal(await popover.evaluate(() => document.hasFocus()), true);
  xdo('key', 'Escape');
  await popover.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 100 });
});

test('"앱 열기" in the tray menu brings the main window back on the screen the user left; "오늘 요약" goes to today', async () => {
  await app.main.evaluate(() => document.querySelector('[data-nav="usage"]').click());
  await app.main.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'usage');
  await app.main.evaluate(() => window.close());
  await app.main.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 100 });
  const menu = async (downs) => {
    const icon = trayIcon(app.display.name);
    xdo('mousemove', String(Math.round(icon.x)), String(Math.round(icon.y)));
    await sleep(200);
    xdo('click', '3');
    await sleep(800);
    xdo('key', ...Array(downs).fill('Down'), 'Return');
  };
  await menu(2);
  await app.main.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000, polling: 100 });
  await sleep(500);
  assert.equal(await app.main.evaluate(() => document.querySelector('[data-view="main"]').dataset.screen), 'usage');
  await menu(3);
  await app.main.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'summary', { timeout: 10000, polling: 100 });
});

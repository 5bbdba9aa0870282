// kelto's own native parts on a dark desktop of Debian's stack: the desktop
// portal saying dark, openbox without a compositing manager, trayer with a
// 24 px panel at the top. The tray icon's waiting count reads at that size,
// the tray's menu and a text field's menu are dark like the page, and the
// popover is an opaque square panel while nothing composites (rounded again
// once a compositing manager, xcompmgr, runs).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, call, fakePortal, pageOf, privateBus, sleep, startApp, waitFor } from './harness.mjs';
import { claudeTranscript, hookEvent, liveProcess, registerClaudeSession } from './sessions.mjs';
import { popups, windowGeometry, x } from './x11.mjs';

const screens = path.join(buildDir, 'e2e-screens');
fs.mkdirSync(screens, { recursive: true });
const PANEL = 24;

let bus, portal, app, popover;
const stack = [];
const agents = [];

// A grab of the display: the part's commonest colour, and the rows the
// badge's red spans; `zoom` enlarges the saved picture for a person.
const grab = (area, out, zoom = 1) =>
  JSON.parse(x(app.display.name, path.join(buildDir, 'kelto_x_grab'),
    [area.x, area.y, area.width, area.height, path.join(screens, out), zoom].map(String)));
const xdo = (...args) => x(app.display.name, 'xdotool', args);
const grey = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// A Claude Code session that finished a turn and waits for the user.
function waitingSession(env, n) {
  const agent = liveProcess();
  agents.push(agent);
  const id = `0000000${n}-52b4-4d0e-9a61-0c8e2f5b7d13`.slice(-36);
  const work = path.join(env.HOME, 'work', `p${n}`);
  fs.mkdirSync(work, { recursive: true });
  const log = claudeTranscript(env, `-work-p${n}`, id, '고쳐 줘', ['고쳤습니다.']);
  registerClaudeSession(env, { pid: agent.pid, sessionId: id, cwd: work, logPath: log });
  const base = { session_id: id, cwd: work, transcript_path: log };
  hookEvent(env, 'claude', 'UserPromptSubmit', { ...base, prompt: '고쳐 줘' });
  hookEvent(env, 'claude', 'Stop', base);
}

before(async () => {
  bus = await privateBus();
  portal = await fakePortal(bus.address, 1);
  app = await startApp('dark-desktop', {
    prepare: async (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      env.GIT_CEILING_DIRECTORIES = dir;
      fs.mkdirSync(env.KELTO_HOME, { recursive: true });
      fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), '{"onboarded":true}\n');
      for (let n = 1; n <= 3; n++) waitingSession(env, n);
      const run = (cmd, args) => stack.push(spawn(cmd, args, { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' }));
      run('openbox', []);
      await sleep(800);
      // The panel as wide as the icons it holds: ours alone.
      run('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'request', '--heighttype', 'pixel',
        '--height', String(PANEL), '--transparent', 'true', '--alpha', '0', '--tint', '0x2b2b2b', '--SetDockType', 'true',
        '--SetPartialStrut', 'true']);
      await sleep(1500);
    },
  });
  popover = await pageOf(app.browser, 'popover');
  await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
});

after(async () => {
  for (const c of stack) c.kill();
  await app?.stop();
  for (const a of agents) a.stop();
  portal?.stop();
  bus?.stop();
});

const panel = () => windowGeometry(app.display.name, 'panel');
function trayIcon() {
  const g = panel();
  return { x: Math.round(g.x + g.width / 2), y: Math.round(g.y + g.height / 2) };
}

// The badge on a 24 px panel, where trayer draws the icon about 19 px high:
// a disc about 10 px high with one digit (the former pill was 7 px high, its
// two digits 3 x 5 px); "9+" past 9.
test('the waiting count on the tray icon can be read at panel size', async () => {
  const g = panel();
  const area = { x: g.x, y: 0, width: Math.max(g.width, PANEL), height: PANEL };
  let r;
  await waitFor(() => (r = grab(area, 'tray-badge-3-panel-24px.png', 8)).red_rows > 0, 'the badge on the panel', 30000);
  assert.ok(r.red_rows >= 9, JSON.stringify(r));
  for (let n = 4; n <= 12; n++) waitingSession(app.env, n);
  const end = Date.now() + 30000;
  let n;
  while ((n = JSON.parse((await call(app.main, 'invoke', 'waiting')).payload)) !== 12 && Date.now() < end) await sleep(300);
  assert.equal(n, 12);
  // The tray reads the count every 3 seconds.
  await sleep(4000);
  r = grab(area, 'tray-badge-9plus-panel-24px.png', 8);
  assert.ok(r.red_rows >= 9, JSON.stringify(r));
});

// The middle of a popup menu that appeared: its colour.
async function menuColour(before, out) {
  let shown = [];
  await waitFor(() => (shown = popups(app.display.name).filter((id) => !before.includes(id))).length === 1, 'one menu', 10000);
  const info = x(app.display.name, 'xwininfo', ['-id', shown[0]]);
  const num = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  const g = { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
  await sleep(300);
  return grey(grab(g, out).background);
}

test('the tray menu and a text field menu are dark on a dark desktop', async () => {
  const icon = trayIcon();
  let before = popups(app.display.name);
  xdo('mousemove', String(icon.x), String(icon.y));
  await sleep(200);
  xdo('click', '3');
  const tray = await menuColour(before, 'tray-menu-dark.png');
  xdo('key', 'Escape');
  await waitFor(() => popups(app.display.name).length === before.length, 'the menu closed', 10000);
  assert.ok(Math.max(...tray) < 60, `tray menu ${tray}`);

  await app.main.evaluate(() => document.querySelector('[data-nav="settings"]').click());
  await app.main.waitForSelector('[data-tab="general"]', { timeout: 30000 });
  await app.main.click('[data-tab="general"]');
  const field = 'input[aria-label="제외할 폴더"]';
  await app.main.waitForSelector(field, { timeout: 30000 });
  await app.main.click(field);
  await app.main.type(field, '~/private');
  const win = windowGeometry(app.display.name, 'kelto');
  const at = await app.main.$eval(field, (e) => {
    const r = e.getBoundingClientRect();
    return { x: (r.left + 30) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio };
  });
  before = popups(app.display.name);
  xdo('mousemove', String(Math.round(win.x + at.x)), String(Math.round(win.y + at.y)));
  await sleep(200);
  xdo('click', '3');
  const edit = await menuColour(before, 'text-field-menu-dark.png');
  xdo('key', 'Escape');
  assert.ok(Math.max(...edit) < 60, `text field menu ${edit}`);
});

async function showPopover() {
  const icon = trayIcon();
  await sleep(1000);
  xdo('mousemove', String(icon.x), String(icon.y));
  await sleep(200);
  xdo('click', '1');
  await popover.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000, polling: 100 });
  await sleep(800);
  return windowGeometry(app.display.name, 'kelto', 380);
}

async function hidePopover() {
  xdo('key', 'Escape');
  await popover.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 100 });
}

// Without a compositing manager a translucent window's clear pixels are
// black: the corners must be the panel's own colour.
test('the popover is an opaque square panel without a compositor, rounded with one', async () => {
  let g = await showPopover();
  const corner = (dx, dy, name) => grey(grab({ x: g.x + dx, y: g.y + dy, width: 3, height: 3 }, name).background);
  // The dark panel's colour or its border's, nothing darker.
  const near = (c, want) => c.every((v, i) => Math.abs(v - want[i]) <= 6);
  for (const [dx, dy] of [[0, 0], [g.width - 3, 0], [0, g.height - 3], [g.width - 3, g.height - 3]]) {
    const c = corner(dx, dy, 'popover-corner.png');
    assert.ok(near(c, [22, 22, 27]) || near(c, [36, 36, 43]), `corner ${dx},${dy}: ${c}`);
  }
  grab(g, 'popover-no-compositor.png');
  assert.equal(await popover.evaluate(() => document.documentElement.classList.contains('opaque')), true);
  await hidePopover();

  // A compositing manager starts: the next showing is the rounded panel.
  const compositor = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: app.display.name }, stdio: 'ignore' });
  try {
    await sleep(1000);
    g = await showPopover();
    const state = () =>
      popover.evaluate(() => ({
        opaque: document.documentElement.classList.contains('opaque'),
        radius: getComputedStyle(document.querySelector('[data-panel]')).borderTopLeftRadius,
      }));
    assert.deepEqual(await state(), { opaque: false, radius: '12px' });
    grab(g, 'popover-with-compositor.png');
    await hidePopover();
  } finally {
    compositor.kill();
  }
  await sleep(1000);
  await showPopover();
  assert.equal(await popover.evaluate(() => document.documentElement.classList.contains('opaque')), true);
  await hidePopover();
});

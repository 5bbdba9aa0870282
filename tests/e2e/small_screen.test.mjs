// A laptop's screen: 1366 x 768 with a 24 px panel on top (trayer, its strut
// taken out of the work area by openbox). The first window opens as large as
// the work area holds with openbox's frame, wholly inside it, instead of
// 1080 x 760 with its foot under the screen's edge; the first screen and the
// summary's title are shot in both themes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, clickButton, sleep, startApp, waitFor } from './harness.mjs';
import { frameInside, mainWindow, workArea, x } from './x11.mjs';

const screens = path.join(buildDir, 'e2e-screens');
fs.mkdirSync(screens, { recursive: true });
const PANEL = 24;

let app;
const stack = [];

const grab = (out) =>
  x(app.display.name, path.join(buildDir, 'kelto_x_grab'), ['0', '0', '1366', '768', path.join(screens, out)]);

async function shots(name) {
  for (const theme of ['light', 'dark']) {
    await app.main.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
    await sleep(400);
    grab(`${name}-1366x768-${theme}.png`);
  }
  await app.main.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
}

before(async () => {
  app = await startApp('small-screen', {
    screen: '1366x768',
    prepare: async (dir, env) => {
      // A first start: no settings, so the onboarding shows.
      const run = (cmd, args) => stack.push(spawn(cmd, args, { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' }));
      run('openbox', []);
      await sleep(800);
      run('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--heighttype', 'pixel',
        '--height', String(PANEL), '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false']);
      await waitFor(() => workArea(env.DISPLAY).top === PANEL, 'the panel out of the work area');
    },
  });
  await app.main.waitForSelector('[data-view="onboarding"]', { timeout: 30000 });
});

after(async () => {
  // The panel and the window manager first: they must not outlive a failed stop.
  for (const c of stack) c.kill();
  await app?.stop();
});

test('the first window is as tall as the work area holds under a 24 px panel, its frame wholly inside', async () => {
  const area = workArea(app.display.name);
  assert.deepEqual(area, { left: 0, top: PANEL, right: 1366, bottom: 768, height: 768 - PANEL });
  let w;
  await waitFor(() => {
    try {
      w = mainWindow(app.display.name);
    } catch {
      return false;
    }
    return w.frame.top > 0 && frameInside(w, area);
  }, 'the main window inside the work area', 30000);
  // Settled: nothing moves it after the first framing.
  await sleep(1000);
  w = mainWindow(app.display.name);
  assert.ok(frameInside(w, area), JSON.stringify({ w, area }));
  assert.equal(w.width, 1080);
  assert.equal(w.height, area.height - w.frame.top - w.frame.bottom, JSON.stringify(w));
  // The page has the window's height: its foot is on the screen.
  const inner = await app.main.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual(inner, [w.width, w.height]);
});

test('at 1366 x 768 the first screen shows whole, and the summary title is not cut', async () => {
  const reach = await app.main.evaluate(() => {
    const box = document.querySelector('[data-view="onboarding"]');
    const start = [...box.querySelectorAll('button')].find((b) => b.textContent.trim() === '시작하기');
    box.scrollTop = 0;
    const top = box.firstElementChild.getBoundingClientRect().top - box.getBoundingClientRect().top;
    return { top, start_bottom: start.getBoundingClientRect().bottom, height: window.innerHeight };
  });
  assert.ok(reach.top >= 0 && reach.start_bottom <= reach.height, JSON.stringify(reach));
  await shots('first-screen');

  await clickButton(app.main, '시작하기', '[data-view="onboarding"]');
  await app.main.waitForSelector('[data-period-title]', { timeout: 30000 });
  await sleep(500);
  const title = await app.main.$eval('[data-period-title]', (h) => ({
    shown: h.textContent,
    cut: h.scrollWidth > h.clientWidth || h.textContent.includes('…'),
  }));
  assert.equal(title.cut, false, JSON.stringify(title));
  await shots('summary-title');
});

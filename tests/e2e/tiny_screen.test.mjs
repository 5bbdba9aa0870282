// Screens smaller than the window's usual least size (720 x 480): 720 x 480
// itself with a 24 px panel, and 700 x 460. The window opens wholly inside
// the work area, its least size is no more than the area holds (so a
// maximised window fits it as well), and the sidebar's "종료" is on the
// screen; shot in both themes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, sleep, startApp, waitFor } from './harness.mjs';
import { frameInside, mainWindow, workArea, x } from './x11.mjs';

const screens = path.join(buildDir, 'e2e-screens');
fs.mkdirSync(screens, { recursive: true });

/** The least size the window asks the window manager for (WM_NORMAL_HINTS). */
function leastSize(display, id) {
  const m = /minimum size: (\d+) by (\d+)/.exec(x(display, 'xprop', ['-id', id, 'WM_NORMAL_HINTS']));
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

for (const { screen, panel } of [
  { screen: '720x480', panel: 24 },
  { screen: '700x460', panel: 0 },
]) {
  test(`on ${screen}${panel ? ' under a 24 px panel' : ''} the window and its least size fit the work area, "종료" on the screen`, async () => {
    const [width, height] = screen.split('x').map(Number);
    const stack = [];
    let app;
    try {
      app = await startApp('tiny-screen', {
        screen,
        prepare: async (dir, env) => {
          fs.mkdirSync(env.KELTO_HOME, { recursive: true });
          fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), '{"onboarded":true}\n');
          const run = (cmd, args) =>
            stack.push(spawn(cmd, args, { env: { ...process.env, DISPLAY: env.DISPLAY }, stdio: 'ignore' }));
          run('openbox', []);
          await sleep(800);
          if (panel) {
            run('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--heighttype', 'pixel',
              '--height', String(panel), '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false']);
            await waitFor(() => workArea(env.DISPLAY).top === panel, 'the panel out of the work area');
          }
        },
      });
      const display = app.display.name;
      const area = workArea(display);
      assert.deepEqual(area, { left: 0, top: panel, right: width, bottom: height, height: height - panel });
      let w;
      await waitFor(() => {
        try {
          w = mainWindow(display);
        } catch {
          return false;
        }
        return w.frame.top > 0 && frameInside(w, area);
      }, 'the main window inside the work area', 30000);
      await sleep(1000);
      w = mainWindow(display);
      assert.ok(frameInside(w, area), JSON.stringify({ w, area }));
      // As large as the area holds, and asking for no more.
      assert.equal(w.width, width - w.frame.left - w.frame.right, JSON.stringify(w));
      assert.equal(w.height, area.height - w.frame.top - w.frame.bottom, JSON.stringify(w));
      const least = leastSize(display, w.id);
      assert.ok(least && least.width <= w.width && least.height <= w.height, JSON.stringify({ least, w }));

      await app.main.waitForSelector('[data-view="main"] button[title="종료"]', { timeout: 30000 });
      const quit = await app.main.$eval('button[title="종료"]', (b) => {
        const r = b.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: window.innerHeight };
      });
      assert.ok(quit.top >= 0 && quit.bottom <= quit.height, JSON.stringify(quit));
      for (const theme of ['light', 'dark']) {
        await app.main.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
        await sleep(400);
        x(display, path.join(buildDir, 'kelto_x_grab'), ['0', '0', String(width), String(height), path.join(screens, `tiny-${screen}-${theme}.png`)]);
      }
    } finally {
      for (const c of stack) c.kill();
      await app?.stop();
    }
  });
}

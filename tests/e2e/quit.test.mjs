// Quitting without a tray: a bare virtual display has none, as a plain X
// session or some Wayland desktops, so the tray's "종료" is out of reach.
// Ctrl+Q, the sidebar's "종료" and closing the main window end the app, each
// with status 0.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { sleep, startApp } from './harness.mjs';

// Past the first-run page, so the main view with its sidebar shows.
const onboarded = {
  prepare: (dir) => {
    fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'data', 'settings.json'), '{"onboarded":true}\n');
  },
};

async function exitOf(app) {
  const end = await Promise.race([app.app.exited, sleep(20000).then(() => 'still running')]);
  return end;
}

test('Ctrl+Q typed in the main window ends the app with status 0', async () => {
  const app = await startApp('quit-key', onboarded);
  try {
    await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    const env = { ...process.env, DISPLAY: app.display.name };
    const xdo = (...args) => execFileSync('xdotool', args, { env, encoding: 'utf8', timeout: 20000 }).trim();
    const id = xdo('search', '--sync', '--onlyvisible', '--name', '^kelto$').split('\n')[0];
    // Real key presses on the display, through the window system as a
    // user's keyboard: the shortcut belongs to the window, not the page.
    xdo('windowfocus', '--sync', id);
    xdo('key', '--clearmodifiers', 'ctrl+q');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

test('the sidebar offers 종료, which ends the app with status 0', async () => {
  const app = await startApp('quit-sidebar', onboarded);
  try {
    await app.main.waitForSelector('[data-action="quit"]', { timeout: 30000 });
    assert.equal(await app.main.$eval('[data-action="quit"]', (b) => b.textContent), '종료Ctrl+Q');
    await app.main.click('[data-action="quit"]').catch(() => undefined);
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

test('without a tray, closing the main window ends the app with status 0', async () => {
  const app = await startApp('quit-close', onboarded);
  try {
    await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    // Closed once the call has answered: the page going away must not race
    // the answer of the call that closes it.
    await app.main.evaluate(() => void setTimeout(() => window.close(), 0));
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

// Launch at login: kelto started as its login entry says stays in the tray,
// its window closed, as the switch promises ("트레이에 조용히 떠 있습니다");
// started from the application menu's launcher it opens its window. Both
// entries are the ones the real app writes, started with the arguments
// their Exec keys give (GLib passes exactly these, as the app library's
// tests check with gio).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { call, keltoBin, launch, sleep, startApp } from './harness.mjs';

/** The arguments after the program in an entry's Exec key, and the program. */
function execOf(entry) {
  const m = /^Exec="([^"]*)"(.*)$/m.exec(entry);
  assert.ok(m, entry);
  return { program: m[1], args: m[2].trim() === '' ? [] : m[2].trim().split(/ +/) };
}

test('a start from the login entry stays in the tray; a start from the application menu opens the window', async () => {
  let home;
  let data;
  const first = await startApp('login-start', {
    tray: true,
    prepare(dir, env) {
      home = env.HOME;
      data = env.KELTO_HOME;
      delete env.XDG_CONFIG_HOME;
      delete env.XDG_DATA_HOME;
      fs.mkdirSync(data, { recursive: true });
      fs.writeFileSync(path.join(data, 'settings.json'), '{"onboarded":true}\n');
    },
  });
  let launcher;
  let login;
  try {
    assert.deepEqual(await call(first.main, 'native', 'autostart.enable'), { ok: true, payload: 'null' });
    login = fs.readFileSync(path.join(home, '.config/autostart/kelto.desktop'), 'utf8');
    execFileSync(keltoBin, ['--install-desktop'], { env: first.env, encoding: 'utf8', timeout: 30000 });
    launcher = fs.readFileSync(path.join(home, '.local/share/applications/kelto.desktop'), 'utf8');
  } finally {
    await first.stop();
  }
  for (const [entry, shown] of [
    [login, 'hidden'],
    [launcher, 'visible'],
  ]) {
    const { program, args } = execOf(entry);
    assert.equal(program, fs.realpathSync(keltoBin));
    const app = await startApp(`login-start-${shown}`, {
      tray: true,
      args,
      prepare(dir, env) {
        env.HOME = home;
        env.KELTO_HOME = data;
      },
    });
    try {
      await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
      // Whatever a late show would do has had its time.
      await sleep(1500);
      assert.equal(await app.main.evaluate(() => document.visibilityState), shown, entry);
      if (shown === 'hidden') {
        // The app runs on in the tray; the next start of the user's brings the window.
        assert.equal(app.app.child.exitCode, null);
        const second = launch(app.env, path.join(app.dir, 'second.log'));
        await second.exited;
        await app.main.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000, polling: 100 });
      }
    } finally {
      await app.stop();
    }
  }
});

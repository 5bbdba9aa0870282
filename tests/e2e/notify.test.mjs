// Notifications in the real app: a private session bus with a small
// notification service on it; the app's notification is shown there, and
// the service's click opens the report in the main window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { buildDir, call, sleep, startApp } from './harness.mjs';

// Lines of a child's standard output, waited for by a test.
function lineReader(child) {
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

export async function privateBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const out = lineReader(daemon);
  const address = await out.waitFor((l) => l.includes('='), 10000, 'bus address');
  return { address, stop: () => daemon.kill() };
}

export async function notificationService(address) {
  const child = spawn(path.join(buildDir, 'kelto_fake_notifyd'), [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const out = lineReader(child);
  await out.waitFor((l) => l === '{"ready":true}', 10000, 'ready line');
  return {
    async shown(pred = () => true, ms = 20000) {
      const line = await out.waitFor(
        (l) => {
          const n = JSON.parse(l);
          return 'id' in n && pred(n);
        },
        ms,
        'notification',
      );
      return JSON.parse(line);
    },
    send: (cmd) => child.stdin.write(`${cmd}\n`),
    stop: () => child.kill(),
  };
}

// Collects every event the main window's page receives.
export async function recordEvents(page) {
  await page.evaluate(() =>
    window.__e2e.then((k) => {
      window.__events = [];
      k.event.connect((name, payload) => window.__events.push({ name, payload: JSON.parse(payload) }));
    }),
  );
  return {
    async waitFor(name, ms = 20000) {
      const end = Date.now() + ms;
      for (;;) {
        const all = await page.evaluate(() => window.__events);
        const hit = all.filter((e) => e.name === name);
        if (hit.length) return hit;
        if (Date.now() > end) throw new Error(`no ${name} event within ${ms} ms; got ${JSON.stringify(all)}`);
        await sleep(200);
      }
    },
    all: () => page.evaluate(() => window.__events),
  };
}

let bus, service, app;

before(async () => {
  bus = await privateBus();
  service = await notificationService(bus.address);
  app = await startApp('notify', {
    prepare: (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      env.XDG_CURRENT_DESKTOP = 'XFCE';
    },
  });
});

after(async () => {
  await app?.stop();
  service?.stop();
  bus?.stop();
});

test('the test notification is shown and its click opens today in the main window', async () => {
  const events = await recordEvents(app.main);
  const r = await call(app.main, 'invoke', 'test_notification');
  assert.deepEqual(r, { ok: true, payload: 'null' });
  const shown = await service.shown((n) => n.title === 'kelto 알림 시험');
  assert.equal(shown.app, 'kelto');
  assert.equal(shown.body, '자동 요약이 끝나면 이렇게 알려 드립니다.');

  service.send(`click ${shown.id}`);
  const today = JSON.parse((await call(app.main, 'invoke', 'today')).payload).date;
  const opened = await events.waitFor('open-report');
  assert.deepEqual(opened[0].payload, { kind: 'day', key: today });
  const said = await events.waitFor('notification-opened');
  assert.deepEqual(said[0].payload, { kind: 'day', target: 'app' });
  assert.deepEqual(await call(app.main, 'native', 'window.is_visible'), { ok: true, payload: 'true' });

  // A second click on the same notification opens nothing more.
  service.send(`click ${shown.id}`);
  await sleep(500);
  assert.equal((await events.all()).filter((e) => e.name === 'open-report').length, 1);
});

test('notification settings answer with a text on a desktop without known settings', async () => {
  const r = await call(app.main, 'invoke', 'open_notification_settings');
  assert.equal(r.ok, false);
  assert.match(r.payload, /^이 데스크톱\(XFCE\)의 알림 설정은 열 수 없습니다/);
});

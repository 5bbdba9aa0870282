// Notifications in the real app: a private session bus with a small
// notification service on it; the app's notification is shown there, and
// the service's click opens the report in the main window.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, call, keltoBin, lineReader, privateBus, sleep, startApp } from './harness.mjs';
import { scheduledDay } from './sessions.mjs';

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
  // The launcher's name and an icon the service can show: the app's own
  // copy in the cache folder, as the test's home has no launcher installed.
  assert.equal(shown.desktop_entry, 'kelto');
  assert.match(shown.icon, /\/kelto\.png$/);
  assert.ok(fs.statSync(shown.icon).size > 1000);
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

// After `kelto --install-desktop` the notification names the installed PNG by
// its path: a daemon that does not look names up in the icon theme (Debian's
// dunst) still shows it.
test('after --install-desktop the notification carries the installed icon file', async () => {
  const installed = await startApp('notify-installed', {
    prepare: (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      env.XDG_DATA_HOME = path.join(dir, 'share');
      execFileSync(keltoBin, ['--install-desktop'], { env, encoding: 'utf8', timeout: 30000 });
    },
  });
  try {
    const r = await call(installed.main, 'invoke', 'test_notification');
    assert.equal(r.ok, true);
    const shown = await service.shown((n) => n.title === 'kelto 알림 시험' && n.icon.startsWith(installed.dir));
    assert.equal(shown.icon, path.join(installed.dir, 'share/icons/hicolor/128x128/apps/kelto.png'));
    assert.equal(shown.desktop_entry, 'kelto');
    assert.ok(fs.statSync(shown.icon).size > 1000);
  } finally {
    await installed.stop();
  }
});

test('notification settings answer with a text on a desktop without known settings', async () => {
  const r = await call(app.main, 'invoke', 'open_notification_settings');
  assert.equal(r.ok, false);
  assert.match(r.payload, /^이 데스크톱\(XFCE\)의 알림 설정은 열 수 없습니다\. .*확인해 주세요\.$/);
});

test("the scheduler makes today's report with the agent, shows it, and the click opens it", { timeout: 180_000 }, async () => {
  const scheduled = await startApp('notify-schedule', {
    prepare: (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      scheduledDay(dir, env, { sessionId: 'e2e-1', notify: true });
    },
  });
  try {
    const events = await recordEvents(scheduled.main);
    // The app runs at UTC, as this date is taken.
    const today = new Date().toISOString().slice(0, 10);
    const [, month, day] = today.split('-').map(Number);
    // The summary screen is open on today, which has no summary yet (the
    // first pass comes 30 seconds after start).
    const report = '[data-report="day"]';
    await scheduled.main.waitForFunction((r) => document.querySelector(r)?.textContent.includes('아직 요약을 만들지 않았습니다.'), {
      timeout: 25_000,
    }, report);
    const shown = await service.shown((n) => n.title === `${month}월 ${day}일 오늘 요약`, 120_000);
    assert.equal(shown.body, '결제 화면 정리');
    const done = await events.waitFor('auto-summary-done');
    assert.deepEqual(done[0].payload, { ok: true, duration_ms: done[0].payload.duration_ms, kind: 'day', key: today });
    // The open screen shows the saved report by itself, before anything is
    // clicked: no "요약 만들기" left to pay for a second run.
    await scheduled.main.waitForFunction((r) => document.querySelector(r)?.textContent.includes('결제 화면 정리'), {
      timeout: 15_000,
    }, report);
    assert.doesNotMatch(await scheduled.main.$eval(report, (e) => e.textContent), /아직 요약을 만들지 않았습니다/);
    fs.mkdirSync(path.join(buildDir, 'e2e-screens'), { recursive: true });
    await scheduled.main.screenshot({ path: path.join(buildDir, 'e2e-screens', 'scheduled-summary-shown.png') });
    const stored = JSON.parse(fs.readFileSync(path.join(scheduled.env.KELTO_HOME, 'reports', `${today}.json`), 'utf8'));
    assert.equal(stored.summary.headline, '결제 화면 정리');

    service.send(`click ${shown.id}`);
    const opened = await events.waitFor('open-report');
    assert.deepEqual(opened[0].payload, { kind: 'day', key: today });
    assert.deepEqual((await events.waitFor('notification-opened'))[0].payload, { kind: 'day', target: 'app' });
  } finally {
    await scheduled.stop();
  }
});

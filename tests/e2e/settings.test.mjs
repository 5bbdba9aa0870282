// The settings screen in the real app with a home of its own: hooks installed
// from the agents tab land in Claude Code's settings.json, the status line
// goes on and off, and launch at login writes the autostart entry.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, clickButton, fakePortal, keltoBin, privateBus, startApp, waitFor } from './harness.mjs';

let app;
let home;
let claudeSettings;
let autostartFile;
const userSettings = { model: 'opus', statusLine: { type: 'command', command: '~/.claude/line.sh' } };
// As the earlier install wrote it, the app still named "Kelto" there.
const earlierEntry =
  '[Desktop Entry]\nType=Application\nName=Kelto\nComment=AI 코딩 에이전트 세션과 작업 요약\nIcon=kelto\n' +
  'Exec="/opt/kelto-earlier/kelto"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n';

before(async () => {
  app = await startApp('settings', {
    bridge: false,
    prepare(dir, env) {
      home = env.HOME;
      delete env.XDG_CONFIG_HOME;
      claudeSettings = path.join(home, '.claude', 'settings.json');
      autostartFile = path.join(home, '.config', 'autostart', 'kelto.desktop');
      fs.mkdirSync(path.dirname(claudeSettings), { recursive: true });
      fs.writeFileSync(claudeSettings, JSON.stringify(userSettings, null, 2));
      // kelto's own login entry as an earlier install at another path wrote it.
      fs.mkdirSync(path.dirname(autostartFile), { recursive: true });
      fs.writeFileSync(autostartFile, earlierEntry);
      fs.mkdirSync(env.KELTO_HOME, { recursive: true });
      fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), JSON.stringify({ provider: 'claude', model: 'sonnet', onboarded: true }));
    },
  });
  await app.main.waitForSelector('[data-nav="settings"]', { timeout: 30000 });
  await app.main.click('[data-nav="settings"]');
  await app.main.waitForSelector('[role="tablist"]', { timeout: 30000 });
});

after(async () => {
  await app?.stop();
});

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('installing the Claude Code hooks from the agents tab writes them beside the user’s settings', async () => {
  const page = app.main;
  await page.waitForSelector('[data-pane="claude"] [data-hook-state="missing"]', { timeout: 30000 });
  await clickButton(page, '설치', '[data-pane="claude"]');
  await page.waitForSelector('[data-hook-state="installed"]', { timeout: 30000 });
  const written = readJson(claudeSettings);
  assert.equal(written.model, 'opus');
  assert.equal(written.statusLine.command, '~/.claude/line.sh');
  const commands = Object.values(written.hooks).flatMap((groups) => groups.flatMap((g) => g.hooks.map((h) => h.command)));
  assert.ok(commands.length >= 10, JSON.stringify(written.hooks));
  assert.ok(commands.every((c) => c.includes(path.join('data', 'bin', 'kelto-hook'))), commands[0]);
  // The copy the hooks run was put in the data folder.
  assert.ok(fs.statSync(path.join(app.env.KELTO_HOME, 'bin', 'kelto-hook')).isFile());
});

// Claude Code runs no hook at all while its settings say "disableAllHooks":
// kelto's hooks stay in the file, installed, and never run. The agents tab
// says so, and what the board cannot see without them, until the line goes.
test('hooks switched off in Claude Code’s settings are said on the agents tab, in Korean', async () => {
  const page = app.main;
  const notice = '[data-pane="claude"] [data-all-hooks-off]';
  const reopen = async () => {
    await page.click('[data-nav="status"]');
    await page.waitForSelector('[data-screen-body="status"]', { timeout: 15000 });
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[data-pane="claude"] [data-hook-state="installed"]', { timeout: 30000 });
  };
  await page.waitForSelector('[data-pane="claude"] [data-hook-state="installed"]', { timeout: 30000 });
  assert.equal(await page.$(notice), null);
  const settings = readJson(claudeSettings);
  fs.writeFileSync(claudeSettings, JSON.stringify({ ...settings, disableAllHooks: true }, null, 2) + '\n');
  await reopen();
  await page.waitForSelector(notice, { timeout: 15000 });
  const text = await page.$eval(notice, (e) => e.textContent);
  assert.match(text, /^Claude Code의 훅이 꺼져 있습니다/);
  assert.match(text, /\/\.claude\/settings\.json에 "disableAllHooks": true가 있어 /);
  assert.match(text, /작업 중과 허락·질문 대기만 알 수 있고, 끝난 작업\(읽지 않은 답\)은 보드와 메뉴 막대의 개수에 나오지 않습니다\./);
  assert.equal(await page.$eval(notice, (e) => e.getAttribute('role')), 'status');
  // kelto left the user's line alone, and its hooks are still there.
  const after = readJson(claudeSettings);
  assert.equal(after.disableAllHooks, true);
  assert.deepEqual(after.hooks, settings.hooks);

  fs.writeFileSync(claudeSettings, JSON.stringify({ ...settings, disableAllHooks: false }, null, 2) + '\n');
  await reopen();
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: 15000 }, notice);
  fs.writeFileSync(claudeSettings, JSON.stringify(settings, null, 2) + '\n');
});

test('the status line goes on and back to the user’s own command', async () => {
  const page = app.main;
  const toggle = 'button[aria-label="Claude Code 사용 한도 가져오기"]';
  await page.waitForFunction((s) => !document.querySelector(s)?.disabled, { timeout: 30000 }, toggle);
  // Before it is switched on, the user is told their own line stays.
  assert.match(
    await page.$eval('[data-row="Claude Code 사용 한도 가져오기"]', (e) => e.textContent),
    /지금 쓰는 상태 표시줄은 그대로 보입니다\./,
  );
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', { timeout: 30000 }, toggle);
  assert.match(readJson(claudeSettings).statusLine.command, /kelto-hook.*statusline/);
  await page.waitForFunction((s) => !document.querySelector(s).disabled, { timeout: 30000 }, toggle);
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'false', { timeout: 30000 }, toggle);
  assert.deepEqual(readJson(claudeSettings).statusLine, userSettings.statusLine);
});

test('launch at login: the entry an earlier install left starts this program from the start, and the switch removes and writes it', async () => {
  const page = app.main;
  await page.click('[role="tab"][data-tab="general"]');
  const toggle = 'button[aria-label="로그인할 때 켜기"]';
  const thisEntry = earlierEntry.replace('/opt/kelto-earlier/kelto', fs.realpathSync(keltoBin)).replace('Name=Kelto', 'Name=kelto');
  await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, { timeout: 30000 }, toggle);
  assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'true');
  assert.equal(fs.readFileSync(autostartFile, 'utf8'), thisEntry);
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'false', { timeout: 30000 }, toggle);
  await waitFor(() => !fs.existsSync(autostartFile), 'the entry to go');
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', { timeout: 30000 }, toggle);
  const entry = fs.readFileSync(autostartFile, 'utf8');
  assert.match(entry, /^\[Desktop Entry\]\n/);
  assert.equal(entry, thisEntry);
  assert.deepEqual(fs.readdirSync(path.dirname(autostartFile)), ['kelto.desktop']);
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'false', { timeout: 30000 }, toggle);
  await waitFor(() => !fs.existsSync(autostartFile), 'the entry to go');
});

test('a status line switch that cannot change the file says which file and why in Korean, and stays off without calling it taken away', async () => {
  const page = app.main;
  await page.click('[role="tab"][data-tab="agents"]');
  const toggle = 'button[aria-label="Claude Code 사용 한도 가져오기"]';
  await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, { timeout: 30000 }, toggle);
  assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'false');
  const folder = path.dirname(claudeSettings);
  const before = fs.readFileSync(claudeSettings, 'utf8');
  // Permission bits do not stop root: a read-only bind mount does.
  let why;
  if (process.getuid() === 0) {
    try {
      execFileSync('mount', ['--bind', folder, folder], { stdio: 'ignore' });
    } catch {
      return; // no mounts here: nothing to try
    }
    execFileSync('mount', ['-o', 'remount,bind,ro', folder]);
    why = '읽기 전용으로 연결된 디스크에 있습니다. 쓸 수 있게 다시 연결한 뒤 다시 해 주세요.';
  } else {
    fs.chmodSync(folder, 0o555);
    why = '이 파일이나 그 폴더에 접근할 권한이 없습니다. 폴더와 파일의 권한과 주인을 확인한 뒤 다시 해 주세요.';
  }
  try {
    await page.click(toggle);
    await page.waitForSelector('[data-settings-error]', { timeout: 30000 });
    assert.equal(await page.$eval('[data-settings-error]', (e) => e.textContent), `${claudeSettings} 파일을 바꾸지 못했습니다. ${why}`);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, { timeout: 30000 }, toggle);
    assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'false');
    // The view as the screen reads it afresh, opened again.
    await page.click('[data-nav="status"]');
    await page.waitForFunction(() => !document.querySelector('[role="tablist"]'), { timeout: 30000 });
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[role="tablist"]', { timeout: 30000 });
    await page.click('[role="tab"][data-tab="agents"]');
    await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, { timeout: 30000 }, toggle);
    assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'false');
    assert.equal(await page.$('[data-statusline-disconnected]'), null);
    assert.equal(fs.readFileSync(claudeSettings, 'utf8'), before);
  } finally {
    if (process.getuid() === 0) execFileSync('umount', [folder]);
    else fs.chmodSync(folder, 0o755);
  }
});

test('a budget of 0 is refused in Korean, with the way to have none, and the stored settings stay as they were', async () => {
  const page = app.main;
  await page.click('[role="tab"][data-tab="general"]');
  const budget = 'input[aria-label="월 예산"]';
  await page.waitForSelector(budget, { timeout: 30000 });
  const stored = fs.readFileSync(path.join(app.env.KELTO_HOME, 'settings.json'), 'utf8');
  await page.click(budget, { clickCount: 3 });
  await page.type(budget, '0');
  await clickButton(page, '저장', '[data-tab-body="general"]');
  await page.waitForSelector('[data-settings-error]', { timeout: 30000 });
  assert.equal(
    await page.$eval('[data-settings-error]', (e) => e.textContent),
    '월 예산은 0보다 큰 금액이어야 합니다. 예산을 두지 않으려면 칸을 비우고 저장하세요.',
  );
  assert.equal(fs.readFileSync(path.join(app.env.KELTO_HOME, 'settings.json'), 'utf8'), stored);
  await page.click(budget, { clickCount: 3 });
  await page.keyboard.press('Backspace');
});

// The engine draws a native select's open list in its own blue, out of the
// page's reach; the settings' lists are the page's own, in the accent of the
// theme the desktop asks for.
test('the daily summary time is chosen from the page’s own list, highlighted in the accent in both themes', async () => {
  const bus = await privateBus();
  const desktop = await fakePortal(bus.address, 1);
  const themed = await startApp('settings-lists', {
    prepare(dir, env) {
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      fs.mkdirSync(env.KELTO_HOME, { recursive: true });
      fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), JSON.stringify({ provider: 'claude', model: 'sonnet', onboarded: true }));
    },
  });
  const shots = path.join(buildDir, 'e2e-screens');
  fs.mkdirSync(shots, { recursive: true });
  const page = themed.main;
  const field = 'button[role="combobox"][aria-label="매일 자동 요약"]';
  const list = '[role="listbox"][aria-label="매일 자동 요약"]';
  const highlight = () =>
    page.$eval(list, (l) => {
      const row = l.querySelector('[data-active]');
      const probe = document.createElement('span');
      probe.style.color = `rgb(${getComputedStyle(row).getPropertyValue('--accent').trim()})`;
      row.append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      const r = l.getBoundingClientRect();
      return {
        open: !l.hidden,
        value: row.dataset.value,
        accent_bg: getComputedStyle(row).backgroundColor === accent,
        inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
      };
    });
  try {
    await page.waitForSelector('[data-nav="settings"]', { timeout: 30000 });
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[role="tab"][data-tab="general"]', { timeout: 30000 });
    await page.click('[role="tab"][data-tab="general"]');
    await page.waitForSelector(field, { timeout: 30000 });
    await page.$eval(field, (e) => e.scrollIntoView({ block: 'center' }));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const [scheme, value] of [
      ['dark', 1],
      ['light', 2],
    ]) {
      desktop.set(value);
      await page.waitForFunction((w) => document.documentElement.dataset.scheme === w, { timeout: 20000 }, scheme);
      await page.click(field);
      await page.waitForFunction((l) => !document.querySelector(l).hidden, { timeout: 10000 }, list);
      assert.deepEqual(await highlight(), { open: true, value: '', accent_bg: true, inside: true }, scheme);
      await page.screenshot({ path: path.join(shots, `settings-list-open-${scheme}.png`) });
      await page.keyboard.press('Escape');
      await page.waitForFunction((l) => document.querySelector(l).hidden, { timeout: 10000 }, list);
    }
    // Chosen by keys: the time is stored.
    await page.focus(field);
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    // The whole day is offered: after "꺼짐" come 00:00 and 00:30.
    assert.equal((await highlight()).value, '00:30');
    await page.keyboard.press('Enter');
    const stored = path.join(themed.env.KELTO_HOME, 'settings.json');
    await waitFor(() => readJson(stored).auto_summary_at === '00:30', 'the time to be stored');
    assert.equal(await page.$eval(field, (e) => e.textContent), '00:30');
  } finally {
    await themed.stop();
    desktop.stop();
    bus.stop();
  }
});

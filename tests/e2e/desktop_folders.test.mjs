// The real kelto on a Korean Linux desktop: a folder the user excludes takes
// its live sessions off the board and out of the waiting count, and a report
// exports into the download folder the desktop names (~/다운로드), which is
// made when it is not there yet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, call, clickButton, startApp } from './harness.mjs';
import { hookEvent } from './sessions.mjs';
import { dayReport, daysAgo, writeReport, writeSettings } from './usage_fixtures.mjs';

const PRIVATE = 'cx-private-0001';
const WEB = 'cx-web-0002';
const HEADLINE = '로그인 버그를 고치고 배포 준비';
const shots = path.join(buildDir, 'screenshots');
const day1 = daysAgo(1);
let app;
let home;
let privateDir;
let webDir;

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  app = await startApp('desktop-folders', {
    prepare(dir, env) {
      // The scratch folder lies inside this repository: git must not find it.
      env.GIT_CEILING_DIRECTORIES = dir;
      home = env.HOME;
      delete env.XDG_DOWNLOAD_DIR;
      delete env.XDG_CONFIG_HOME;
      fs.mkdirSync(path.join(home, '.config'), { recursive: true });
      // As xdg-user-dirs writes it on a Korean desktop; no ~/Downloads.
      fs.writeFileSync(
        path.join(home, '.config', 'user-dirs.dirs'),
        '# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/바탕화면"\nXDG_DOWNLOAD_DIR="$HOME/다운로드"\n',
      );
      writeSettings(env.KELTO_HOME, { provider: 'claude', onboarded: true, show_cost: true });
      writeReport(env.KELTO_HOME, dayReport(day1, { projectRoot: path.join(home, 'web'), usage: null, minutes: 75 }));
      privateDir = path.join(home, 'work', 'private');
      webDir = path.join(home, 'work', 'web');
      for (const d of [privateDir, webDir]) fs.mkdirSync(d, { recursive: true });
      // Two sessions that finished a turn, both waiting to be seen.
      for (const [session, cwd] of [
        [PRIVATE, privateDir],
        [WEB, webDir],
      ]) {
        hookEvent(env, 'codex', 'UserPromptSubmit', { session_id: session, cwd, prompt: '고쳐 줘' });
        hookEvent(env, 'codex', 'Stop', { session_id: session, cwd });
      }
    },
  });
});

after(async () => {
  await app?.stop();
});

const page = () => app.main;
const row = (session) => `[data-row="codex:${session}"]`;
const waiting = async () => {
  const r = await call(page(), 'invoke', 'waiting');
  assert.equal(r.ok, true, r.payload);
  return JSON.parse(r.payload);
};
const eventLines = () => {
  const dir = path.join(app.env.KELTO_HOME, 'events');
  return fs
    .readdirSync(dir)
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
    .join('')
    .split('\n')
    .filter(Boolean).length;
};

test('a folder added to 제외 폴더, typed with a trailing slash, leaves the board and the waiting count', { timeout: 120_000 }, async () => {
  await page().setViewport({ width: 1280, height: 860 });
  await page().click('[data-nav="status"]');
  await page().waitForSelector(row(PRIVATE), { timeout: 30_000 });
  await page().waitForSelector(row(WEB));
  assert.equal(await waiting(), 2);

  await page().click('[data-nav="settings"]');
  await page().waitForSelector('[role="tab"][data-tab="general"]');
  await page().click('[role="tab"][data-tab="general"]');
  await page().waitForSelector('input[aria-label="제외할 폴더"]');
  await page().type('input[aria-label="제외할 폴더"]', '~/work/private/');
  await clickButton(page(), '추가', '[data-tab-body="general"]');
  await page()
    .waitForFunction(
      // Stored as typed, the slash kept; the home folder spelled out.
      (want) => [...document.querySelectorAll('[data-excluded] li span')].some((s) => s.title === want),
      { timeout: 15_000 },
      `${privateDir}/`,
    )
    .catch(async (e) => {
      const shown = await page().$eval('[data-tab-body="general"]', (el) => el.textContent);
      throw new Error(`the folder is not listed: ${shown}`, { cause: e });
    });

  // The board and the menu-bar count leave the folder's session out, though
  // its events were recorded before the folder was excluded.
  await page().click('[data-nav="status"]');
  await page().waitForSelector(row(WEB), { timeout: 15_000 });
  await page().waitForFunction((sel) => !document.querySelector(sel), { timeout: 15_000 }, row(PRIVATE));
  assert.equal(await waiting(), 1);
  await page().screenshot({ path: path.join(shots, 'e2e-board-excluded.png') });

  // The hook records nothing more of the folder itself, slash or not.
  const before = eventLines();
  hookEvent(app.env, 'codex', 'UserPromptSubmit', { session_id: PRIVATE, cwd: privateDir, prompt: '또' });
  hookEvent(app.env, 'codex', 'UserPromptSubmit', { session_id: PRIVATE, cwd: path.join(privateDir, 'sub') });
  assert.equal(eventLines(), before);
  hookEvent(app.env, 'codex', 'UserPromptSubmit', { session_id: WEB, cwd: webDir, prompt: '다음' });
  assert.equal(eventLines(), before + 1);
});

test('a report exports into the desktop’s own download folder, made when missing', { timeout: 180_000 }, async () => {
  const downloads = path.join(home, '다운로드');
  assert.equal(fs.existsSync(downloads), false);
  await page().click('[data-nav="summary"]');
  await page().waitForSelector('[data-summary-screen]');
  await page().click('[data-tab="day"]');
  const today = await page().$eval('[data-summary-screen]', (e) => e.dataset.date);
  if (today !== day1) {
    await page().evaluate(() => document.activeElement?.blur());
    await page().keyboard.press('ArrowLeft');
  }
  await page().waitForFunction(
    (d) => document.querySelector('[data-summary-screen]')?.dataset.date === d,
    { timeout: 15_000 },
    day1,
  );
  await page().waitForFunction((h) => document.querySelector('main h1')?.textContent === h, { timeout: 30_000 }, HEADLINE);

  const exportAs = async (format) => {
    await page().click('[data-export] button[aria-label="내보내기"]');
    await page().waitForSelector(`[data-export] [data-format="${format}"]`);
    await page().click(`[data-export] [data-format="${format}"]`);
  };
  const toast = (want) =>
    page().waitForFunction(
      (w) => [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent === w),
      { timeout: 90_000, polling: 100 },
      want,
    );

  await exportAs('md');
  await toast(`다운로드 폴더에 Kelto-${day1}.md 저장했습니다.`);
  assert.ok(fs.readFileSync(path.join(downloads, `Kelto-${day1}.md`), 'utf8').includes(HEADLINE));
  await exportAs('pdf');
  await toast(`다운로드 폴더에 Kelto-${day1}.pdf 저장했습니다.`);
  assert.equal(fs.readFileSync(path.join(downloads, `Kelto-${day1}.pdf`)).subarray(0, 5).toString('latin1'), '%PDF-');
  assert.equal(fs.existsSync(path.join(home, 'Downloads')), false, 'no English folder beside it');

  // The place taken by a file: the failure is told in Korean.
  fs.rmSync(downloads, { recursive: true });
  fs.writeFileSync(downloads, 'mine');
  await exportAs('md');
  await toast(`내보내지 못했습니다: 다운로드 폴더를 만들지 못했습니다(${downloads}): 같은 이름의 파일이 이미 있습니다`);
  assert.equal(fs.readFileSync(downloads, 'utf8'), 'mine');
  await page().screenshot({ path: path.join(shots, 'e2e-export-failed.png') });
});

// Every path below `dir` (folders end in '/'), relative to it, sorted;
// `skip` leaves out whole folders (the data and cache folders).
function pathsUnder(dir, skip = []) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const p = rel ? `${rel}/${e.name}` : e.name;
      if (skip.includes(p)) continue;
      if (e.isDirectory()) {
        out.push(`${p}/`);
        walk(p);
      } else out.push(p);
    }
  };
  walk('');
  return out.sort();
}

// The app keeps its files in the data folder and the web engine's cache in
// the cache folder: nothing else appears in the home folder, neither with a
// chosen data folder nor with the desktop's own folders.
test('a start leaves nothing in the home folder but what the user made', { timeout: 60_000 }, async () => {
  // This app's data folder is KELTO_HOME, outside the home folder.
  assert.deepEqual(pathsUnder(home), [
    '.config/', '.config/user-dirs.dirs', 'work/', 'work/private/', 'work/web/',
    '다운로드', // made a file by the export test
  ]);
});

test('with the desktop’s own data and cache folders, a start writes only there', { timeout: 120_000 }, async () => {
  let ownHome;
  // Up to its page's bridge: the profile, the page and its stored data are
  // made by then.
  const other = await startApp('desktop-folders-xdg', {
    prepare(dir, env) {
      ownHome = env.HOME;
      for (const k of ['KELTO_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME']) delete env[k];
      fs.mkdirSync(ownHome, { recursive: true });
    },
  });
  try {
    await other.main.waitForFunction(() => document.querySelector('main, [data-view="onboarding"]'), { timeout: 60_000 });
    assert.ok(fs.existsSync(path.join(ownHome, '.local/share/kelto/webview')), 'the page data in the data folder');
  } finally {
    await other.stop();
  }
  const stray = pathsUnder(ownHome, ['.local/share/kelto', '.cache/kelto']).filter(
    (p) => !['.local/', '.local/share/', '.cache/'].includes(p),
  );
  assert.deepEqual(stray, []);
});

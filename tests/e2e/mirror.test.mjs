// The note mirror in the real app, driven from the settings screen's
// integrations tab: a folder picked through the folder dialog gets a note for
// every stored report with its progress on screen, a changed folder pattern
// takes effect at the next rewrite, the folder opens through xdg-open, then
// the user moves to the Obsidian vault the app found and disconnects.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, clickButton, root, startApp, waitFor } from './harness.mjs';
import { dayReport, writeReport, writeSettings } from './usage_fixtures.mjs';

const shots = path.join(buildDir, 'screenshots');
const golden = (name) => JSON.parse(fs.readFileSync(path.join(root, 'tests/reports/golden', name), 'utf8'));
const DAYS = ['2025-09-22', '2025-09-23', '2025-09-24'];
const headline = (day) => `${day.slice(8)}일: 로그인 흐름 정리`;
const VAULT_ID = '0f3c9a1b2d4e5f60';
// Stored reports: three days with a summary, one without (it counts in the
// progress but has no note), a week and a month; the app adds today's, still
// without a summary, when the summary screen first opens.
const NOTES = DAYS.length + 2;
const OWN_NOTE = 'My own journal\n\n- 산책\n';

let app, data, home, picked, vault, lock;

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  app = await startApp('mirror', {
    bridge: false,
    prepare(dir, env) {
      data = env.KELTO_HOME;
      home = env.HOME;
      delete env.XDG_CONFIG_HOME;
      writeSettings(data, { provider: 'claude', onboarded: true });
      for (const day of DAYS) {
        const r = dayReport(day, { projectRoot: path.join(home, 'web'), usage: null });
        r.summary.headline = headline(day);
        writeReport(data, r);
      }
      const bare = dayReport('2025-09-25', { projectRoot: path.join(home, 'web'), usage: null });
      bare.summary = null;
      writeReport(data, bare);
      const week = golden('week-2025-09-22.json');
      fs.writeFileSync(path.join(data, 'reports', 'week-2025-09-22.json'), JSON.stringify(week));
      const month = { ...golden('month-2025-09.json'), summary: { ...week.summary, headline: '9월 요약' }, summary_error: null };
      fs.writeFileSync(path.join(data, 'reports', 'month-2025-09.json'), JSON.stringify(month));
      // One Obsidian vault, in Obsidian's own list where it keeps it on Linux.
      vault = path.join(home, 'Vault');
      fs.mkdirSync(path.join(vault, '.obsidian'), { recursive: true });
      // The user's own daily note under the name kelto's note would take.
      fs.mkdirSync(path.join(vault, 'kelto', 'journal'), { recursive: true });
      fs.writeFileSync(path.join(vault, 'kelto', 'journal', `${DAYS[1]}.md`), OWN_NOTE);
      const list = path.join(home, '.config', 'obsidian', 'obsidian.json');
      fs.mkdirSync(path.dirname(list), { recursive: true });
      fs.writeFileSync(list, JSON.stringify({ vaults: { [VAULT_ID]: { path: vault, ts: 1758500000000, open: true } } }));
      // The folder the dialog answers: not there yet, its parent is.
      picked = path.join(home, 'notes');
      env.KELTO_TEST_PICKED_FOLDER = picked;
    },
  });
  const page = app.main;
  await page.setViewport({ width: 1280, height: 900 });
  await page.waitForSelector('[data-nav="settings"]', { timeout: 30000 });
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[role="tab"][data-tab="integrations"]', { timeout: 30000 });
  await page.click('[role="tab"][data-tab="integrations"]');
});

after(async () => {
  await lock?.release();
  await app?.stop();
});

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const text = (sel) => app.main.$eval(sel, (e) => e.textContent);

// The stored report files, each a step of a rewrite.
const storedReports = () => fs.readdirSync(path.join(data, 'reports')).filter((f) => f.endsWith('.json')).length;

// Every file below a folder, as sorted relative paths.
function filesBelow(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
}

// Another writer of the notes (the report scheduler of a second process,
// say) holding the mirror's lock: the rewrite waits for it after announcing
// its start, so the progress stays on screen until the test lets go.
function holdMirrorLock() {
  const child = spawn('flock', ['-o', path.join(data, 'mirror.lock'), 'sh', '-c', 'echo held; read _'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', () =>
      resolve({
        release() {
          lock = null;
          child.stdin.end();
          return exited;
        },
      }),
    );
  });
}

async function shoot(name) {
  const page = app.main;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await page.screenshot({ path: path.join(shots, `e2e-integrations-${name}-${scheme}.png`) });
  }
  await page.emulateMediaFeatures([]);
}

test('the tab starts unconnected and offers the one vault Obsidian lists, chosen already', async () => {
  const page = app.main;
  await page.waitForSelector('[data-mirror="chooser"] [role="radio"]', { timeout: 30000 });
  assert.equal(await text('[data-mirror-status]'), '연결 안 됨');
  const radio = await page.$eval('[data-mirror="chooser"] [role="radio"]', (e) => ({
    id: e.dataset.vault,
    checked: e.getAttribute('aria-checked'),
    name: e.querySelector('.min-w-0 > span').textContent,
    title: e.querySelector('[title]').title,
  }));
  assert.deepEqual(radio, { id: VAULT_ID, checked: 'true', name: 'Vault', title: vault });
  assert.match(await text('[data-vault-target]'), /\/Vault\/kelto 아래에 저장합니다\.$/);
  assert.equal(await page.$('[data-vault-note]'), null);
  await shoot('chooser');
});

test('a picked folder gets a note for every stored report, with the progress shown while it writes', async () => {
  const page = app.main;
  lock = await holdMirrorLock();
  await clickButton(page, '볼트 대신 폴더에 저장', '[data-mirror="chooser"]');
  // The rewrite has announced its start and waits for the lock.
  await page.waitForSelector('[data-mirror-progress]', { timeout: 30000 });
  assert.equal(await text('[data-mirror-progress] div'), `요약을 노트로 저장하는 중 0/${storedReports()}`);
  assert.equal(await page.$eval('[data-mirror-progress]', (e) => e.getAttribute('role')), 'status');
  const disabled = await page.$$eval('[data-mirror="chooser"] button', (bs) =>
    bs.filter((b) => !b.getAttribute('role')).map((b) => [b.textContent.trim(), b.disabled]),
  );
  assert.deepEqual(disabled, [['연결', true], ['볼트 대신 폴더에 저장', true]]);
  await lock.release();

  await page.waitForSelector('[data-mirror="connected"]', { timeout: 60000 });
  assert.equal(await page.$('[data-mirror-progress]'), null);
  assert.equal(await text('[data-mirror-status]'), '폴더에 저장 · notes');
  assert.equal(await text('[data-mirror-line]'), `폴더 notes · 노트 ${NOTES}개 · 방금 저장`);
  assert.equal(await text('[data-made-notes]'), `저장된 요약으로 노트 ${NOTES}개를 만들었습니다.`);
  assert.equal(await page.$eval('[data-mirror-dir]', (e) => e.title), picked);
  const samples = await page.$$eval('[data-samples] > div', (ds) => ds.map((d) => d.textContent));
  assert.deepEqual(samples.map((s) => s.split('/')[0]), ['daily', 'weekly', 'monthly']);

  const settings = readJson(path.join(data, 'settings.json'));
  assert.equal(settings.mirror_dir, picked);
  assert.equal(settings.obsidian_vault ?? null, null, 'a folder outside the vault connects no vault');

  assert.deepEqual(filesBelow(picked), [
    ...DAYS.map((d) => `daily/${d}.md`),
    'monthly/2025-09.md',
    'weekly/2025-W39.md',
  ]);
  for (const day of DAYS) {
    const note = fs.readFileSync(path.join(picked, 'daily', `${day}.md`), 'utf8');
    assert.ok(note.startsWith(`---\nkelto_format: 1\ntype: daily\ndate: ${day}\nheadline: "${headline(day)}"\n`), note.slice(0, 200));
    assert.match(note, /\ntags: \[kelto\]\n---\n/);
    // The body under the front matter: the day's title, then its headline.
    assert.match(note, new RegExp(`\\n# [^\\n]+\\n\\n${headline(day)}\\n`));
  }
  const week = fs.readFileSync(path.join(picked, 'weekly', '2025-W39.md'), 'utf8');
  assert.ok(week.startsWith('---\nkelto_format: 1\ntype: weekly\ndate: 2025-09-22\nheadline: "한 주 요약"\n'), week.slice(0, 200));
  assert.match(week, /\[\[2025-09-22\]\]/);
  const month = fs.readFileSync(path.join(picked, 'monthly', '2025-09.md'), 'utf8');
  assert.ok(month.startsWith('---\nkelto_format: 1\ntype: monthly\ndate: 2025-09\nheadline: "9월 요약"\n'), month.slice(0, 200));
  assert.match(month, /\[\[2025-W39\]\]/);

  const state = readJson(path.join(data, 'mirror.json'));
  assert.deepEqual(Object.keys(state.roots), [fs.realpathSync(picked)]);
  assert.deepEqual(Object.keys(state.roots[fs.realpathSync(picked)]).sort(), filesBelow(picked));
  assert.deepEqual(state.last, {
    ...Object.fromEntries(DAYS.map((d) => [`day:${d}`, 'written'])),
    'month:2025-09': 'written',
    'week:2025-09-22': 'written',
  });
  assert.ok(Math.abs(state.last_saved - Date.now()) < 120000, String(state.last_saved));
  assert.equal(state.last_error ?? null, null);
  await shoot('folder');
});

test('a changed folder pattern is stored trimmed and moves nothing until "지금 다시 저장" writes under it', async () => {
  const page = app.main;
  await page.click('[data-mirror="connected"] details summary');
  const input = '[data-pattern="일간"]';
  await page.waitForSelector(input, { visible: true });
  await page.click(input, { clickCount: 3 });
  await page.keyboard.type('  journal ');
  await page.$eval(input, (e) => e.blur());
  await waitFor(() => readJson(path.join(data, 'settings.json')).mirror_daily === 'journal', 'the pattern to be saved');
  await page.waitForFunction((s) => !document.querySelector(s).disabled && document.querySelector(s).value === 'journal', {}, input);
  // The same folder again: no note was rewritten.
  assert.equal(fs.existsSync(path.join(picked, 'journal')), false);

  const before = fs.readFileSync(path.join(picked, 'daily', `${DAYS[0]}.md`), 'utf8');
  lock = await holdMirrorLock();
  await clickButton(page, '지금 다시 저장', '[data-mirror="connected"]');
  await page.waitForSelector('[data-mirror="connected"] [data-mirror-progress]', { timeout: 30000 });
  assert.equal(await text('[data-mirror-progress] div'), `요약을 노트로 저장하는 중 0/${storedReports()}`);
  await lock.release();
  await page.waitForFunction(() => !document.querySelector('[data-mirror-progress]'), { timeout: 60000 });
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-mirror="connected"] button')].find((b) => b.textContent === '지금 다시 저장')?.disabled === false,
  );
  for (const day of DAYS) assert.ok(fs.existsSync(path.join(picked, 'journal', `${day}.md`)), day);
  // The notes under the old pattern stay as they were.
  assert.equal(fs.readFileSync(path.join(picked, 'daily', `${DAYS[0]}.md`), 'utf8'), before);
  assert.equal(fs.readFileSync(path.join(picked, 'journal', `${DAYS[0]}.md`), 'utf8'), before);
  const samples = await page.$$eval('[data-samples] > div', (ds) => ds.map((d) => d.textContent));
  assert.match(samples[0], /^journal\/\d{4}-\d{2}-\d{2}\.md$/);
});

test('"파일 관리자에서 열기" opens the folder through the desktop', async () => {
  await clickButton(app.main, '파일 관리자에서 열기', '[data-mirror="connected"]');
  await waitFor(() => fs.existsSync(app.opened) && fs.readFileSync(app.opened, 'utf8').includes(picked), 'xdg-open');
  assert.deepEqual(fs.readFileSync(app.opened, 'utf8').trim().split('\n'), [picked]);
});

test('picking again moves the notes into the vault, tells of the old folder, and opens the vault in Obsidian', async () => {
  const page = app.main;
  await clickButton(page, '다시 고르기', '[data-mirror="connected"]');
  await page.waitForSelector('[data-mirror="chooser"] [role="radio"][aria-checked="true"]', { timeout: 30000 });
  await clickButton(page, '연결', '[data-mirror="chooser"]');
  await page.waitForFunction(() => document.querySelector('[data-mirror-status]')?.textContent === '연결됨 · Vault', {
    timeout: 60000,
  });
  await page.waitForSelector('[data-mirror="connected"]');
  const target = path.join(vault, 'kelto');
  const settings = readJson(path.join(data, 'settings.json'));
  assert.equal(settings.mirror_dir, target);
  assert.equal(settings.obsidian_vault, VAULT_ID);
  // The user's note under a day note's name stays as it was; kelto's goes beside it, and the section says so.
  assert.deepEqual(filesBelow(target), [
    ...DAYS.flatMap((d) => (d === DAYS[1] ? [`journal/${d} (kelto).md`, `journal/${d}.md`] : [`journal/${d}.md`])),
    'monthly/2025-09.md',
    'weekly/2025-W39.md',
  ]);
  assert.equal(fs.readFileSync(path.join(target, 'journal', `${DAYS[1]}.md`), 'utf8'), OWN_NOTE);
  assert.match(fs.readFileSync(path.join(target, 'journal', `${DAYS[1]} (kelto).md`), 'utf8'), new RegExp(headline(DAYS[1])));
  assert.equal(await text('[data-mirror-line]'), `Vault · 노트 ${NOTES}개 · 방금 저장`);
  assert.equal(
    await text('[data-beside]'),
    '노트 1개는 같은 이름의 파일이 이미 있어 이름 뒤에 (kelto)를 붙여 저장했습니다. 원래 파일은 그대로 두었습니다.',
  );
  const elsewhere = await page.$$eval('[data-elsewhere]', (ps) => ps.map((p) => p.textContent));
  assert.equal(elsewhere.length, 1);
  assert.match(elsewhere[0], /^이전 폴더 .*\/notes에 노트 \d+개가 남아 있습니다\. 지우거나 옮기지 않았습니다\.$/);
  // Samples read as paths inside the vault.
  const samples = await page.$$eval('[data-samples] > div', (ds) => ds.map((d) => d.textContent));
  assert.match(samples[0], /^kelto\/journal\//);
  await shoot('vault');

  await clickButton(page, 'Obsidian에서 열기', '[data-mirror="connected"]');
  await waitFor(() => fs.readFileSync(app.opened, 'utf8').includes('obsidian://'), 'the vault link');
  assert.equal(fs.readFileSync(app.opened, 'utf8').trim().split('\n').at(-1), `obsidian://open?vault=${VAULT_ID}`);
});

// The settings screen reads its view when it opens.
async function reopenIntegrations() {
  const page = app.main;
  await page.click('[data-nav="summary"]');
  await page.waitForSelector('[role="tab"][data-tab="integrations"]', { hidden: true });
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[role="tab"][data-tab="integrations"]', { timeout: 30000 });
  await page.click('[role="tab"][data-tab="integrations"]');
}

test('a vault Obsidian no longer lists shows as not found, with the chooser to pick again', async () => {
  const page = app.main;
  const list = path.join(home, '.config', 'obsidian', 'obsidian.json');
  const listed = fs.readFileSync(list, 'utf8');
  fs.writeFileSync(list, JSON.stringify({ vaults: {} }));
  try {
    await reopenIntegrations();
    await page.waitForSelector('[data-mirror="chooser"] [data-vault-missing]', { timeout: 30000 });
    assert.equal(await text('[data-mirror-status]'), '찾을 수 없음');
    assert.equal(await page.$eval('[data-mirror-status]', (e) => e.closest('button').querySelector('[data-dot]').dataset.dot), 'off');
    await page.waitForSelector('[data-vault-note]');
    assert.equal(await text('[data-vault-note]'), 'Obsidian 볼트를 찾지 못했습니다');
    assert.equal(await page.$('[data-mirror="chooser"] [role="radio"]'), null);
  } finally {
    fs.writeFileSync(list, listed);
  }
  await reopenIntegrations();
  await page.waitForFunction(() => document.querySelector('[data-mirror-status]')?.textContent === '연결됨 · Vault', { timeout: 30000 });
  await page.waitForSelector('[data-mirror="connected"]');
});

test('disconnecting asks once more, keeps every note and shows the chooser again', async () => {
  const page = app.main;
  await clickButton(page, '연결 끊기', '[data-mirror="connected"]');
  await clickButton(page, '정말 끊기', '[data-mirror="connected"]');
  await page.waitForSelector('[data-mirror="chooser"]', { timeout: 30000 });
  assert.equal(await text('[data-mirror-status]'), '연결 안 됨');
  const settings = readJson(path.join(data, 'settings.json'));
  assert.equal(settings.mirror_dir ?? null, null);
  assert.equal(settings.obsidian_vault ?? null, null);
  assert.equal(filesBelow(path.join(vault, 'kelto')).length, NOTES + 1);
  assert.equal(filesBelow(picked).length, NOTES + DAYS.length);
});

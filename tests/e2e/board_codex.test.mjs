// The real kelto with Codex sessions made the way Codex makes them: the hooks
// installed through the app, run by a Codex stand-in through a shell of its
// own with Codex's payloads, and the rollout Codex writes (as Codex 0.177.3
// was seen to). A declined approval leaves the waiting count, and a session
// ends with its SessionEnd or when its Codex is quit.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { call, pageOf, startApp } from './harness.mjs';
import { codexInterrupted, codexProcess, codexRollout } from './sessions.mjs';

let app;
let popover;
let work;
const agents = [];

before(async () => {
  app = await startApp('board-codex', {
    prepare(dir, env) {
      fs.mkdirSync(env.KELTO_HOME, { recursive: true });
      fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), '{"onboarded":true}\n');
      fs.mkdirSync(path.join(env.HOME, '.codex'), { recursive: true });
      work = path.join(dir, 'work', 'api');
      fs.mkdirSync(work, { recursive: true });
      env.GIT_CEILING_DIRECTORIES = dir;
    },
  });
  const r = await call(app.main, 'invoke', 'set_hooks', { installThem: true, agent: 'codex' });
  assert.equal(r.ok, true, JSON.stringify(r.payload));
  popover = await pageOf(app.browser, 'popover');
  await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
  await app.main.$eval('[data-nav="status"]', (e) => e.click());
  await app.main.waitForSelector('[data-screen-body="status"]', { timeout: 15000 });
});

after(async () => {
  for (const a of agents) await a.quit();
  await app?.stop();
});

const ROW = (sid) => `[data-screen-body="status"] [data-row="codex:${sid}"]`;
const untilState = (sid, want) =>
  app.main.waitForFunction(
    (sel, w) => {
      const t = document.querySelector(`${sel} [data-state]`)?.textContent ?? null;
      return w instanceof Object ? t !== null && new RegExp(w.re).test(t) : t === w;
    },
    { timeout: 20000 },
    ROW(sid),
    want instanceof RegExp ? { re: want.source } : want,
  );
const untilGone = (sid) =>
  app.main.waitForFunction((sel) => !document.querySelector(sel), { timeout: 20000 }, ROW(sid));

// The three places that show the count: the status board's header, the
// sidebar (the menu-bar count's own build) and the popover.
async function untilCounted(n) {
  await app.main.waitForFunction(
    (want) => {
      const h1 = document.querySelector('[data-screen-body="status"] h1')?.textContent;
      const nav = document.querySelector('[data-nav="status"]')?.textContent ?? '';
      return want === 0
        ? h1 === '기다리는 세션이 없습니다' && nav.endsWith('Ctrl+2')
        : h1 === `나를 기다리는 세션 ${want}개` && nav.endsWith(String(want));
    },
    { timeout: 20000 },
    n,
  );
  await popover.reload();
  await popover.waitForFunction(
    (want) =>
      document.querySelector('[data-slot="waiting-count"]')?.textContent ===
      (want === 0 ? '기다리는 세션 없음' : `나를 기다리는 세션 ${want}`),
    { timeout: 20000 },
    n,
  );
}

// Opens the row, as the user reads it (which acknowledges it), and closes it
// again: an open row stays in view while it is open.
async function readRow(sid) {
  const acks = path.join(app.env.KELTO_HOME, 'acks.jsonl');
  const before = fs.existsSync(acks) ? fs.readFileSync(acks, 'utf8').split(sid).length : 1;
  await app.main.$eval(ROW(sid), (e) => e.click());
  await app.main.waitForSelector(`${ROW(sid)}[aria-expanded="true"]`, { timeout: 10000 });
  const end = Date.now() + 20000;
  while (!(fs.existsSync(acks) && fs.readFileSync(acks, 'utf8').split(sid).length > before)) {
    if (Date.now() > end) throw new Error(`${sid} was not acknowledged`);
    await new Promise((r) => setTimeout(r, 100));
  }
  await app.main.$eval(ROW(sid), (e) => e.click());
  // Closed: a row the board no longer lists goes with it.
  await app.main.waitForFunction(
    (sel) => document.querySelector(sel)?.getAttribute('aria-expanded') !== 'true',
    { timeout: 10000 },
    ROW(sid),
  );
}

function codex(name) {
  const a = codexProcess(app.env, name);
  agents.push(a);
  return a;
}

test('a declined Codex approval leaves the waiting count, and quitting Codex ends the session', async () => {
  const sid = '019b2a40-1c7e-7d31-9f0a-5e2c8d41a7b3';
  const prompt = '빌드 결과물을 지우고 다시 만들어 줘';
  const rollout = codexRollout(app.env, sid, work, prompt);
  const base = { session_id: sid, transcript_path: rollout, cwd: work, model: 'gpt-5.3-codex' };
  const agent = codex('declined');
  await agent.fire('SessionStart', { ...base, source: 'startup' });
  await agent.fire('UserPromptSubmit', { ...base, turn_id: 'turn-1', prompt });
  await agent.fire('PreToolUse', {
    ...base,
    turn_id: 'turn-1',
    tool_name: 'Bash',
    tool_input: { command: 'rm -rf dist' },
    tool_use_id: 'call_1',
  });
  await agent.fire('PermissionRequest', {
    ...base,
    turn_id: 'turn-1',
    permission_mode: 'default',
    tool_name: 'Bash',
    tool_input: { command: 'rm -rf dist' },
  });
  // The row says what Codex asks to run, as a Claude row does.
  await untilState(sid, '허락 필요');
  await app.main.waitForFunction(
    (sel) => document.querySelector(sel)?.textContent.includes('허락 요청 Bash · rm -rf dist'),
    { timeout: 20000 },
    ROW(sid),
  );
  await untilCounted(1);

  // The user presses Esc at the approval: Codex runs no hook and writes the
  // aborted turn into its rollout.
  codexInterrupted(rollout);
  await untilState(sid, '완료');
  await untilCounted(0);

  await agent.quit();
  await untilGone(sid);
  await untilCounted(0);
});

test('a Codex session ends with its SessionEnd, or when Codex is quit without one', async () => {
  // `codex exec`: SessionEnd at its end.
  const exec = '019b2a41-0d52-7a8e-b6c4-21f9e03d5c18';
  const execLog = codexRollout(app.env, exec, work, '변경 기록을 정리해 줘');
  const execBase = { session_id: exec, transcript_path: execLog, cwd: work, model: 'gpt-5.3-codex' };
  const runner = codex('exec');
  await runner.fire('SessionStart', { ...execBase, source: 'startup' });
  await runner.fire('UserPromptSubmit', { ...execBase, turn_id: 'turn-1', prompt: '변경 기록을 정리해 줘' });
  await runner.fire('Stop', { ...execBase, turn_id: 'turn-1', stop_hook_active: false, last_assistant_message: '정리했습니다.' });
  await runner.fire('SessionEnd', { ...execBase, reason: 'other' });
  await untilState(exec, /^종료됨/);
  // Read, the ended run leaves the board.
  await readRow(exec);
  await untilGone(exec);
  await runner.quit();

  // The interactive screen: /quit runs no hook; the process ends.
  const sid = '019b2a42-7e19-7c05-8d3a-93b16f2e4c70';
  const log = codexRollout(app.env, sid, work, '로그인 테스트를 고쳐 줘');
  const base = { session_id: sid, transcript_path: log, cwd: work, model: 'gpt-5.3-codex' };
  const agent = codex('interactive');
  await agent.fire('SessionStart', { ...base, source: 'startup' });
  await agent.fire('UserPromptSubmit', { ...base, turn_id: 'turn-1', prompt: '로그인 테스트를 고쳐 줘' });
  await agent.fire('Stop', { ...base, turn_id: 'turn-1', stop_hook_active: false, last_assistant_message: '고쳤습니다.' });
  await untilState(sid, '완료 · 안 읽음');
  await untilCounted(1);
  await readRow(sid);
  await untilState(sid, '완료');
  await untilCounted(0);

  await agent.quit();
  await untilGone(sid);
  await untilCounted(0);
  const rows = await app.main.$$eval('[data-screen-body="status"] [data-row]', (els) => els.length);
  assert.equal(rows, 0);
});

// Codex's trust of each hook entry, as Codex writes it into config.toml after
// the user trusted it in /hooks (`t`), switched on or off (space or Enter).
function writeTrust(off = []) {
  const codex = path.join(app.env.HOME, '.codex');
  const hooksFile = path.join(codex, 'hooks.json');
  const { hooks } = JSON.parse(fs.readFileSync(hooksFile, 'utf8'));
  const snake = (e) => e.replace(/[A-Z]/g, (c, i) => (i ? '_' : '') + c.toLowerCase());
  let toml = 'model = "gpt-5.1-codex"\n\n[hooks.state]\n\n';
  for (const [event, groups] of Object.entries(hooks)) {
    groups.forEach((g, gi) =>
      g.hooks.forEach((h, hi) => {
        const name = snake(event);
        const entry = { async: false, command: h.command, timeout: name === 'session_end' ? 1 : 600, type: 'command' };
        const hash = crypto.createHash('sha256').update(JSON.stringify({ event_name: name, hooks: [entry] })).digest('hex');
        toml += `[hooks.state."${hooksFile}:${name}:${gi}:${hi}"]\ntrusted_hash = "sha256:${hash}"\n`;
        if (off.includes(event)) toml += 'enabled = false\n';
        toml += '\n';
      }),
    );
  }
  fs.writeFileSync(path.join(codex, 'config.toml'), toml);
}

test('the integrations tab follows Codex’s trust as the user changes it in /hooks, and tells an entry switched off from one not trusted', async () => {
  const notice = '[data-tabpanel="integrations"] [data-codex-untrusted]';
  const text = () => app.main.$eval(notice, (e) => e.textContent).catch(() => null);
  await app.main.$eval('[data-nav="settings"]', (e) => e.click());
  await app.main.waitForSelector('[data-tab="integrations"]', { timeout: 30000 });
  await app.main.click('[data-tab="integrations"]');
  // Installed, never reviewed: every entry waits for `t`.
  await app.main.waitForSelector(`${notice} [data-codex-trust="untrusted"]`, { timeout: 15000 });
  assert.match(await text(), /t를 눌러/);
  assert.match(await text(), /SessionStart/);

  // The user trusts them all in a Codex screen and comes back to the window.
  writeTrust();
  await app.main.evaluate(() => window.dispatchEvent(new Event('focus')));
  await app.main.waitForFunction((sel) => !document.querySelector(sel), { timeout: 15000 }, notice);

  // Stop switched off in /hooks: named apart, with the key that mends it.
  writeTrust(['Stop']);
  await app.main.click('[data-tab="general"]');
  await app.main.click('[data-tab="integrations"]');
  await app.main.waitForSelector(`${notice} [data-codex-trust="switched-off"]`, { timeout: 15000 });
  const said = await text();
  assert.match(said, /스페이스나 Enter/);
  assert.doesNotMatch(said, /t를 눌러/);
  assert.match(await app.main.$eval(`${notice} [data-codex-switched-off-file]`, (e) => e.textContent), /: Stop$/);

  // Switched on again: the notice goes when the window gets the focus back.
  writeTrust();
  await app.main.evaluate(() => window.dispatchEvent(new Event('focus')));
  await app.main.waitForFunction((sel) => !document.querySelector(sel), { timeout: 15000 }, notice);
  await app.main.$eval('[data-nav="status"]', (e) => e.click());
});

test('a row the user holds open after its session quit is counted as ended over the rows, as it shows', async () => {
  await app.main.$eval('[data-nav="status"]', (e) => e.click());
  await app.main.waitForSelector('[data-screen-body="status"]', { timeout: 15000 });
  const sid = '019b2a42-7e19-7c05-8d3a-93b16f2e4c71';
  const log = codexRollout(app.env, sid, work, '배포 스크립트를 점검해 줘');
  const base = { session_id: sid, transcript_path: log, cwd: work, model: 'gpt-5.3-codex' };
  const agent = codex('held-open');
  await agent.fire('SessionStart', { ...base, source: 'startup' });
  await agent.fire('UserPromptSubmit', { ...base, turn_id: 'turn-1', prompt: '배포 스크립트를 점검해 줘' });
  await agent.fire('Stop', { ...base, turn_id: 'turn-1', stop_hook_active: false, last_assistant_message: '점검했습니다.' });
  await untilState(sid, '완료 · 안 읽음');
  const stat = () => app.main.$eval('[data-screen-body="status"]', (e) => e.textContent);
  assert.ok((await stat()).includes('떠 있는 세션 1·작업 폴더 1'), await stat());

  // Opened (and so read), then its Codex quits: the board lets it go, the
  // open row stays, and the figures say what it is.
  await app.main.$eval(ROW(sid), (e) => e.click());
  await app.main.waitForSelector(`${ROW(sid)}[aria-expanded="true"]`, { timeout: 10000 });
  await agent.quit();
  await untilState(sid, /^종료됨/);
  await app.main.waitForFunction(
    () => document.querySelector('[data-screen-body="status"]').textContent.includes('떠 있는 세션 0·끝난 세션 1·작업 폴더 1'),
    { timeout: 20000 },
  );
  // Closed, it goes, and the figures with it.
  await app.main.$eval(ROW(sid), (e) => e.click());
  await untilGone(sid);
  assert.ok((await stat()).includes('떠 있는 세션 0·작업 폴더 0') || (await stat()).includes('떠 있는 세션이 없습니다'), await stat());
});

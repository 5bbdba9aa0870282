// The real kelto on a first run, with one Claude Code session that finished
// a turn: the onboarding, then the popover and the status board show the
// session waiting, and opening it reads its last replies and acknowledges it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { pageOf, startApp } from './harness.mjs';
import { claudeTranscript, hookEvent, liveProcess, registerClaudeSession, statusLine } from './sessions.mjs';

const SESSION = '7f3c9e1a-52b4-4d0e-9a61-0c8e2f5b7d13';
const PROMPT = '이메일 검증을 추가해 줘';
const REPLIES = ['로그인 폼에 이메일 검증을 넣었습니다.', '테스트 12개가 모두 통과합니다.\n커밋은 하지 않았습니다.'];

let app;
let agent;
let popover;

before(async () => {
  agent = liveProcess();
  app = await startApp('board', {
    bridge: false,
    prepare(dir, env) {
      const work = path.join(dir, 'work', 'web');
      fs.mkdirSync(work, { recursive: true });
      // The scratch folder lies inside this repository: git must not find it.
      env.GIT_CEILING_DIRECTORIES = dir;
      const log = claudeTranscript(env, '-work-web', SESSION, PROMPT, REPLIES);
      registerClaudeSession(env, { pid: agent.pid, sessionId: SESSION, cwd: work, logPath: log, name: '로그인 폼 검증' });
      const base = { session_id: SESSION, cwd: work, transcript_path: log };
      hookEvent(env, 'claude', 'UserPromptSubmit', { ...base, prompt: PROMPT });
      hookEvent(env, 'claude', 'Stop', base);
      statusLine(env, {
        session_id: SESSION,
        model: { id: 'claude-sonnet-4-5-20250929' },
        context_window: { used_percentage: 42.6 },
        rate_limits: {
          five_hour: { used_percentage: 30.4, resets_at: Math.floor(Date.now() / 1000) + 3600 },
          seven_day: { used_percentage: 8, resets_at: Math.floor(Date.now() / 1000) + 86400 },
        },
      });
    },
  });
  popover = await pageOf(app.browser, 'popover');
});

after(async () => {
  await app?.stop();
  agent?.stop();
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const click = (page, sel) => page.$eval(sel, (e) => e.click());
const ROW = `[data-row="claude:${SESSION}"]`;

test('a first run shows the onboarding, and 시작하기 leads into the main window for good', async () => {
  await app.main.waitForSelector('[data-view="onboarding"]', { timeout: 30000 });
  assert.match(await text(app.main, '[data-view="onboarding"] h1'), /하루, 한 주 동안 한 일을/);
  await app.main.evaluate(() =>
    [...document.querySelectorAll('[data-view="onboarding"] button')].find((b) => b.textContent === '시작하기').click(),
  );
  await app.main.waitForSelector('[data-view="main"]', { timeout: 15000 });
  const settings = JSON.parse(fs.readFileSync(path.join(app.env.KELTO_HOME, 'settings.json'), 'utf8'));
  assert.equal(settings.onboarded, true);
});

test('the popover lists the waiting session first with the account limits', async () => {
  await popover.waitForSelector(ROW, { timeout: 15000 });
  assert.equal(await text(popover, '[data-slot="waiting-count"]'), '나를 기다리는 세션 1');
  assert.match(await text(popover, ROW), /^로그인 폼 검증완료 · 안 읽음 · web/);
  await popover.waitForSelector('[data-slot="limits"]', { timeout: 15000 });
  // Today's use joins the line once the usage report is built.
  assert.match(await text(popover, '[data-slot="limits"]'), /^Claude Code 5시간 30% · 주간 8%/);
  // The sidebar counts it too.
  await app.main.waitForFunction(() => document.querySelector('[data-nav="status"]').textContent.endsWith('1'), {
    timeout: 10000,
  });
});

test('a click on the popover row opens the board, and opening the row reads its replies and acknowledges it', async () => {
  await click(popover, ROW);
  await app.main.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'status', {
    timeout: 10000,
  });
  await app.main.waitForSelector(ROW, { timeout: 15000 });
  assert.equal(await text(app.main, '[data-screen-body="status"] h1'), '나를 기다리는 세션 1개');
  assert.equal(await text(app.main, `${ROW} [data-state]`), '완료 · 안 읽음');
  assert.equal(await text(app.main, `${ROW} [data-context]`), 'sonnet 4.5 · 창 43%');
  assert.equal(await text(app.main, `${ROW} [data-detail]`), '요청 이메일 검증을 추가해 줘');

  await click(app.main, ROW);
  await app.main.waitForSelector('[data-tail] [data-reply]', { timeout: 10000 });
  const replies = await app.main.$$eval('[data-reply]', (els) => els.map((e) => e.textContent));
  assert.deepEqual(replies.slice(-REPLIES.length), REPLIES);
  await app.main.waitForFunction(
    (sel) => document.querySelector(`${sel} [data-state]`)?.textContent === '완료',
    { timeout: 10000 },
    ROW,
  );
  assert.equal(await text(app.main, '[data-screen-body="status"] h1'), '기다리는 세션이 없습니다');
  const acks = fs.readFileSync(path.join(app.env.KELTO_HOME, 'acks.jsonl'), 'utf8').trim().split('\n');
  assert.equal(acks.length, 1);
  assert.deepEqual(Object.keys(JSON.parse(acks[0])), ['agent', 'session', 't']);
  assert.equal(JSON.parse(acks[0]).session, SESSION);

  const shots = path.join(path.dirname(app.dir), '..', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  await app.main.screenshot({ path: path.join(shots, 'e2e-status-board.png') });

  // The waiting count follows: the sidebar shows the shortcut again.
  await app.main.waitForFunction(() => document.querySelector('[data-nav="status"]').textContent.endsWith('Ctrl+2'), {
    timeout: 10000,
  });
  // The hidden popover rests until it is shown; a fresh page of it reads at once.
  await popover.reload();
  await popover.waitForFunction(
    () => document.querySelector('[data-slot="waiting-count"]')?.textContent === '기다리는 세션 없음',
    { timeout: 15000 },
  );
});

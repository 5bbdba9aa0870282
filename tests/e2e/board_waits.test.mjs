// The real kelto over a day's mix of sessions, laid out as Claude Code
// 2.1.348 and Codex 0.177.3 leave them: the events through the real
// kelto-hook, the registry files, the transcripts' and rollouts' opening
// lines. Finished one-shot runs, background work, the user's own menu and a
// question: the board and the popover count only who waits for the user.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, pageOf, startApp } from './harness.mjs';
import { hookEvent, liveProcess, registerClaudeSession } from './sessions.mjs';
import { writeSettings } from './usage_fixtures.mjs';

const shots = path.join(buildDir, 'screenshots');
const QUESTION = '어느 환경에 배포할까요?';
const S = {
  screen: 'a1c0ffee-0000-4000-8000-000000000001',
  agent: 'a1c0ffee-0000-4000-8000-000000000002',
  menu: 'a1c0ffee-0000-4000-8000-000000000003',
  question: 'a1c0ffee-0000-4000-8000-000000000004',
  print: 'a1c0ffee-0000-4000-8000-000000000005',
  exec: '0199aaaa-0000-7000-8000-000000000006',
};
const row = (agent, session) => `[data-row="${agent}:${session}"]`;

let app;
let popover;
const agents = [];

// Claude Code's transcript: every line names how the session was started.
function transcript(env, session, cwd, entrypoint, prompt, extra = []) {
  const file = path.join(env.HOME, '.claude', 'projects', '-work', `${session}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const base = { isSidechain: false, userType: 'external', cwd, sessionId: session, version: '2.1.348', entrypoint };
  const lines = [
    { ...base, type: 'user', message: { role: 'user', content: prompt } },
    {
      ...base,
      type: 'assistant',
      message: {
        role: 'assistant',
        model: 'claude-opus-4-8',
        stop_reason: 'end_turn',
        content: [{ type: 'text', text: '확인했습니다.' }],
        usage: { input_tokens: 4, cache_read_input_tokens: 13000, cache_creation_input_tokens: 1000, output_tokens: 60 },
      },
    },
    ...extra.map((l) => ({ ...base, ...l })),
  ];
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return file;
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  app = await startApp('board-waits', {
    bridge: false,
    prepare(dir, env) {
      env.GIT_CEILING_DIRECTORIES = dir;
      writeSettings(env.KELTO_HOME, { provider: 'claude', onboarded: true, show_cost: true });
      const web = path.join(dir, 'work', 'web');
      const api = path.join(dir, 'work', 'api');
      for (const d of [web, api]) fs.mkdirSync(d, { recursive: true });
      const claude = (session, cwd, log, event, extra = {}) =>
        hookEvent(env, 'claude', event, {
          session_id: session,
          transcript_path: log,
          cwd,
          permission_mode: 'default',
          hook_event_name: event,
          ...extra,
        });
      const live = (session, cwd, log, status, name) => {
        const p = liveProcess();
        agents.push(p);
        registerClaudeSession(env, { pid: p.pid, sessionId: session, cwd, logPath: log, name, status });
      };

      // An interactive session whose finished turn is unread: it waits.
      const screenLog = transcript(env, S.screen, web, 'cli', '로그인 폼에 검증을 넣어 줘');
      claude(S.screen, web, screenLog, 'UserPromptSubmit', { prompt: '로그인 폼에 검증을 넣어 줘' });
      claude(S.screen, web, screenLog, 'Stop', { stop_hook_active: false, background_tasks: [] });
      live(S.screen, web, screenLog, { status: 'idle', statusUpdatedAt: Date.now() }, '로그인 폼 검증');

      // The Agent tool's subagent works on after the turn's Stop; the
      // registry has said busy since before it.
      const agentLog = transcript(env, S.agent, web, 'cli', '테스트를 나눠서 돌려 줘');
      claude(S.agent, web, agentLog, 'UserPromptSubmit', { prompt: '테스트를 나눠서 돌려 줘' });
      live(S.agent, web, agentLog, { status: 'busy', statusUpdatedAt: Date.now() });
      claude(S.agent, web, agentLog, 'SubagentStart', { agent_id: 'agent-1', agent_type: 'general-purpose' });
      claude(S.agent, web, agentLog, 'Stop', {
        stop_hook_active: false,
        background_tasks: [{ id: 'agent-1', type: 'agent', description: 'run tests', status: 'running' }],
      });

      // A session just opened, with /model open: no prompt yet, no wait.
      const menuLog = path.join(env.HOME, '.claude', 'projects', '-work', `${S.menu}.jsonl`);
      claude(S.menu, api, menuLog, 'SessionStart', { source: 'startup', model: 'claude-opus-4-8' });
      live(S.menu, api, menuLog, { status: 'waiting', waitingFor: 'dialog open', statusUpdatedAt: Date.now() + 5 });

      // AskUserQuestion: PreToolUse, the registry's "input needed", then a
      // PermissionRequest for the same tool.
      const questions = { questions: [{ question: QUESTION, header: '환경', multiSelect: false, options: [{ label: 'staging' }, { label: 'prod' }] }] };
      const questionLog = transcript(env, S.question, api, 'cli', '배포 전에 확인해 줘', [
        {
          type: 'assistant',
          message: {
            role: 'assistant',
            model: 'claude-opus-4-8',
            content: [{ type: 'tool_use', id: 'toolu_q', name: 'AskUserQuestion', input: questions }],
          },
        },
      ]);
      claude(S.question, api, questionLog, 'UserPromptSubmit', { prompt: '배포 전에 확인해 줘' });
      claude(S.question, api, questionLog, 'PreToolUse', { tool_name: 'AskUserQuestion', tool_use_id: 'toolu_q', tool_input: questions });
      live(S.question, api, questionLog, { status: 'waiting', waitingFor: 'input needed', statusUpdatedAt: Date.now() });
      claude(S.question, api, questionLog, 'PermissionRequest', { tool_name: 'AskUserQuestion', tool_input: questions });

      // `claude -p`, watched to its end in a terminal: no registry entry.
      const printLog = transcript(env, S.print, web, 'sdk-cli', '변경 사항을 요약해 줘');
      claude(S.print, web, printLog, 'UserPromptSubmit', { prompt: '변경 사항을 요약해 줘' });
      claude(S.print, web, printLog, 'Stop', { stop_hook_active: false, background_tasks: [] });
      claude(S.print, web, printLog, 'SessionEnd', { reason: 'other' });

      // `codex exec`, likewise.
      const rollout = path.join(env.HOME, '.codex', 'sessions', '2026', '12', '16', `rollout-${S.exec}.jsonl`);
      fs.mkdirSync(path.dirname(rollout), { recursive: true });
      const stamp = new Date().toISOString();
      fs.writeFileSync(
        rollout,
        [
          { timestamp: stamp, type: 'session_meta', payload: { id: S.exec, cwd: api, originator: 'codex_exec', cli_version: '0.177.3', source: 'exec' } },
          { timestamp: stamp, type: 'event_msg', payload: { type: 'user_message', message: '린트 오류를 고쳐' } },
        ]
          .map((l) => JSON.stringify(l))
          .join('\n') + '\n',
      );
      for (const event of ['SessionStart', 'UserPromptSubmit', 'Stop'])
        hookEvent(env, 'codex', event, { session_id: S.exec, transcript_path: rollout, cwd: api, hook_event_name: event });
    },
  });
  popover = await pageOf(app.browser, 'popover');
});

after(async () => {
  await app?.stop();
  for (const a of agents) a.stop();
});

const page = () => app.main;
const text = (p, sel) => p.$eval(sel, (e) => e.textContent);
const rowsOf = (root) =>
  page().$$eval(`[data-group="${root}"] [data-row]`, (els) => els.map((e) => e.dataset.row));

async function setTheme(theme) {
  await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
  await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('the board counts the question and the unread turn, nothing else', async () => {
  await page().waitForSelector('[data-view="main"]', { timeout: 30000 });
  await page().click('[data-nav="status"]');
  await page().waitForSelector(row('claude', S.question), { timeout: 15000 });
  assert.equal(await text(page(), '[data-screen-body="status"] h1'), '나를 기다리는 세션 2개');
  const stat = await text(page(), '[data-screen-body="status"]');
  assert.ok(stat.includes('떠 있는 세션 4·작업 폴더 2'), stat);

  // The one-shot runs are gone with their end.
  assert.equal(await page().$(row('claude', S.print)), null);
  assert.equal(await page().$(row('codex', S.exec)), null);

  const state = (agent, s) => text(page(), `${row(agent, s)} [data-state]`);
  assert.equal(await state('claude', S.screen), '완료 · 안 읽음');
  assert.equal(await state('claude', S.agent), '작업 중');
  assert.equal(await state('claude', S.menu), '새 세션');
  assert.equal(await state('claude', S.question), '질문 있음');
  assert.equal(await text(page(), `${row('claude', S.question)} [data-detail]`), `질문 ${QUESTION}`);

  // Context in one unit on every row.
  const windows = await page().$$eval('[data-context]', (els) => els.map((e) => e.textContent));
  assert.ok(windows.length >= 3, JSON.stringify(windows));
  for (const w of windows) assert.match(w, /창 \d+%$/);

  // The popover and the sidebar give the same count.
  await popover.waitForFunction(
    () => document.querySelector('[data-slot="waiting-count"]')?.textContent === '나를 기다리는 세션 2',
    { timeout: 15000 },
  );
  await page().waitForFunction(() => document.querySelector('[data-nav="status"]').textContent.endsWith('2'), {
    timeout: 10000,
  });

  for (const theme of ['light', 'dark']) {
    await setTheme(theme);
    await page().screenshot({ path: path.join(shots, `e2e-board-waits-${theme}.png`) });
  }
  await setTheme('light');
});

test('an opened row stays where it stood while it is read', async () => {
  const web = (await page().$$eval('[data-group]', (els) => els.map((e) => e.dataset.group))).find((r) => r.endsWith('/web'));
  assert.deepEqual(await rowsOf(web), [`claude:${S.screen}`, `claude:${S.agent}`]);
  await page().click(row('claude', S.screen));
  await page().waitForSelector('[data-tail] [data-reply]', { timeout: 10000 });
  await page().waitForFunction(
    (sel) => document.querySelector(`${sel} [data-state]`)?.textContent === '완료',
    { timeout: 10000 },
    row('claude', S.screen),
  );
  assert.equal(await text(page(), '[data-screen-body="status"] h1'), '나를 기다리는 세션 1개');
  // Two more polls: the acknowledged row ranks below the working one now,
  // but stays put until it is closed.
  await new Promise((r) => setTimeout(r, 4500));
  assert.deepEqual(await rowsOf(web), [`claude:${S.screen}`, `claude:${S.agent}`]);
  await page().keyboard.press('Escape');
  await page().waitForFunction(
    (root, first) => document.querySelector(`[data-group="${root}"] [data-row]`)?.dataset.row === first,
    { timeout: 10000 },
    web,
    `claude:${S.agent}`,
  );
});

// Today's report made in the real app the way a user makes it: a home with
// today's Claude Code transcript and a Codex session, a fake summary agent,
// the summary screen's button, the report drawn (headline, project summary,
// time blocks, a blocker, a mermaid diagram, the day's open items), exported
// to Markdown and to PDF from the screen (the PDF's pages turned into images
// and its text read back), and an open item closed from the month view. Then
// the board, the account limits and the stored report through the bridge.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { attachBridge, buildDir, call, sleep, startApp } from './harness.mjs';
import { hookEvent, liveProcess, registerClaudeSession, statusLine } from './sessions.mjs';
import { writeSettings } from './usage_fixtures.mjs';

const HEADLINE = '결제 화면 오류 수정, 주문 API 정리';
const SHOP_SUMMARY = '결제 화면의 금액 오류를 고쳤다. 결제 테스트가 두 번 깨졌다.';
const BLOCKER = '결제 테스트 반복 실패';
const WAITING = '결제 실패 안내 문구 다듬기';
const NEXT = '주문 API 문서 쓰기';
const SESSION = '3d9f6a52-8b1e-4c7d-a0f2-6e5b4c3a2d10';
const PROMPTS = ['결제 화면 금액이 틀려, 고쳐줘', '테스트가 또 깨졌어', '이번엔 통과하는지 봐줘', '안내 문구도 정리해줘'];
const CODEX_PROMPTS = ['주문 API 응답 모양을 정리해줘', '문서에 넣을 예시도 만들어줘'];

const DAY_MS = 86_400_000;
// Today's work spans the eight minutes before now; it has to fit in today.
const SPAN_MS = 9 * 60_000;
const shots = path.join(buildDir, 'screenshots');

let app;
let agent;
let today;
let downloads;
let agentDir;
let pdfFile;

// The agent's answer in the shape the daily instructions ask for.
function answer() {
  return {
    headline: HEADLINE,
    time: [
      { label: '결제 화면 금액 오류', project: 'shop', turns: ['t1', 't2', 't3', 't4'], note: '테스트가 깨져 두 번 다시 돌렸다.' },
      { label: '주문 API 응답 정리', project: 'api', turns: ['t5', 't6'], note: '' },
    ],
    blockers: [
      {
        title: BLOCKER, kind: 'test_fail', project: 'shop', turns: ['t2', 't3'],
        signal: 'npm test 2회 실패', cause: '결제 픽스처 누락', resolved: false, fix: '픽스처를 먼저 만든 뒤 테스트를 돌린다',
      },
    ],
    visuals: [
      {
        title: '결제 흐름',
        mermaid: 'flowchart LR\n  A["장바구니"] --> B["결제"]\n  B -->|"성공"| C["주문 완료"]\n  B -->|"실패"| D["안내 문구"]',
        caption: '결제가 실패하면 안내 문구로 간다.',
      },
    ],
    open_updates: [],
    projects: [
      { name: 'shop', summary: SHOP_SUMMARY, done: ['결제 화면 금액 오류 수정'], in_progress: [WAITING], next: [] },
      { name: 'api', summary: '주문 API 응답 모양을 정리했다.', done: ['주문 API 응답 정리'], in_progress: [], next: [NEXT] },
    ],
  };
}

// A `claude` that keeps what it was given and answers in Claude Code's JSON
// output form.
function writeAgent(dir) {
  const bin = path.join(dir, 'agent');
  fs.mkdirSync(bin, { recursive: true });
  const wrapped = { type: 'result', is_error: false, result: JSON.stringify(answer()) };
  fs.writeFileSync(path.join(bin, 'answer.json'), JSON.stringify(wrapped));
  const script = path.join(bin, 'claude');
  fs.writeFileSync(script, `#!/bin/sh\ncat > '${bin}/input.txt'\ncat '${bin}/answer.json'\n`, { mode: 0o755 });
  return { script, bin };
}

const iso = (ms) => new Date(ms).toISOString();

// Four requests of about fifty seconds, the second and third with a failing
// test run, as Claude Code writes them.
function writeClaudeTranscript(env, cwd, from) {
  const base = { parentUuid: null, isSidechain: false, userType: 'external', cwd, sessionId: SESSION, version: '2.1.3', gitBranch: 'main' };
  const lines = [];
  let n = 0;
  const line = (type, t, rest) => lines.push({ ...base, type, uuid: `u${++n}`, timestamp: iso(t), ...rest });
  const assistant = (t, content, stop) =>
    line('assistant', t, {
      requestId: `req_${n}`,
      message: {
        model: 'claude-sonnet-4-5-20250929', id: `m${n}`, type: 'message', role: 'assistant', content,
        stop_reason: stop, stop_sequence: null, usage: { input_tokens: 1200, output_tokens: 300, cache_read_input_tokens: 20000 },
      },
    });
  PROMPTS.forEach((prompt, i) => {
    const t = from + i * 60_000;
    line('user', t, { message: { role: 'user', content: prompt } });
    assistant(t + 15_000, [{ type: 'tool_use', id: `tool${i}`, name: 'Bash', input: { command: 'npm test' } }], 'tool_use');
    const failed = i === 1 || i === 2;
    line('user', t + 30_000, {
      message: { role: 'user', content: [{ tool_use_id: `tool${i}`, type: 'tool_result', content: failed ? 'FAIL checkout.test.ts' : 'ok', ...(failed ? { is_error: true } : {}) }] },
      toolUseResult: failed ? 'Error: FAIL checkout.test.ts' : 'ok',
    });
    assistant(t + 50_000, [{ type: 'text', text: failed ? '테스트가 실패했습니다.' : '고쳤습니다.' }], 'end_turn');
  });
  const file = path.join(env.HOME, '.claude', 'projects', cwd.replaceAll('/', '-'), `${SESSION}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return file;
}

// Two requests in Codex, its session file under the day's folder, with the
// account's rate-limit windows on its last token count.
function writeCodexSession(env, cwd, from) {
  const lines = [];
  const add = (t, type, payload) => lines.push({ timestamp: iso(t), type, payload });
  add(from, 'session_meta', { id: '0199-e2e', timestamp: iso(from), cwd, originator: 'codex_cli_rs', cli_version: '0.46.0', git: { commit_hash: 'abc123', branch: 'main' } });
  add(from, 'turn_context', { cwd, approval_policy: 'on-request', model: 'gpt-5-codex', effort: 'medium' });
  const total = { input_tokens: 0, cached_input_tokens: 0, output_tokens: 0, reasoning_output_tokens: 0, total_tokens: 0 };
  CODEX_PROMPTS.forEach((text, i) => {
    const t = from + i * 60_000;
    add(t, 'response_item', { type: 'message', role: 'user', content: [{ type: 'input_text', text }] });
    add(t, 'event_msg', { type: 'user_message', message: text, images: [] });
    total.input_tokens += 3000;
    total.cached_input_tokens += 1000;
    total.output_tokens += 400;
    total.total_tokens = total.input_tokens + total.output_tokens;
    add(t + 40_000, 'event_msg', {
      type: 'token_count',
      info: { total_token_usage: { ...total }, model_context_window: 272000 },
      rate_limits: {
        primary: { used_percent: 12.5, window_minutes: 300, resets_at: Math.floor(Date.now() / 1000) + 7200 },
        secondary: { used_percent: 40, window_minutes: 10080, resets_at: Math.floor(Date.now() / 1000) + 3 * 86400 },
      },
    });
    add(t + 45_000, 'event_msg', { type: 'task_complete', turn_id: `t${i}`, last_agent_message: '정리했습니다.' });
  });
  const dir = path.join(env.HOME, '.codex', 'sessions', ...iso(from).slice(0, 10).split('-'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'rollout-e2e.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

// Lays out today's work once the app has said which day today is.
function writeTodaysWork(env, dir, from) {
  const shop = path.join(dir, 'work', 'shop');
  const api = path.join(dir, 'work', 'api');
  for (const d of [shop, api]) fs.mkdirSync(d, { recursive: true });
  const log = writeClaudeTranscript(env, shop, from);
  writeCodexSession(env, api, from + PROMPTS.length * 60_000);
  registerClaudeSession(env, { pid: agent.pid, sessionId: SESSION, cwd: shop, logPath: log, name: '결제 화면' });
  const hookInput = { session_id: SESSION, cwd: shop, transcript_path: log };
  hookEvent(env, 'claude', 'UserPromptSubmit', { ...hookInput, prompt: PROMPTS.at(-1) });
  hookEvent(env, 'claude', 'Stop', hookInput);
  statusLine(env, {
    session_id: SESSION,
    model: { id: 'claude-sonnet-4-5-20250929' },
    context_window: { used_percentage: 18 },
    rate_limits: {
      five_hour: { used_percentage: 22, resets_at: Math.floor(Date.now() / 1000) + 3600 },
      seven_day: { used_percentage: 9, resets_at: Math.floor(Date.now() / 1000) + 86400 },
    },
  });
}

before(async () => {
  agent = liveProcess();
  app = await startApp('day-report', {
    bridge: false,
    prepare(dir, env) {
      // The scratch folder lies inside this repository: git must not find it.
      env.GIT_CEILING_DIRECTORIES = dir;
      writeSettings(env.KELTO_HOME, { provider: 'claude', model: 'sonnet', onboarded: true, show_cost: true });
      downloads = path.join(env.HOME, 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      const a = writeAgent(dir);
      env.KELTO_CLAUDE_BIN = a.script;
      agentDir = a.bin;
    },
  });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await app?.stop();
  agent?.stop();
});

const page = () => app.main;
const text = (sel) => page().$eval(sel, (e) => e.textContent);
// A toast shows for some seconds: looked for every 100 ms.
async function toast(want) {
  const shown = () => page().evaluate(() => [...document.querySelectorAll('[data-toast] p')].map((p) => p.textContent));
  try {
    await page().waitForFunction((w) => [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent === w), { timeout: 90_000, polling: 100 }, want);
  } catch (e) {
    throw new Error(`no toast "${want}"; shown: ${JSON.stringify(await shown())}`, { cause: e });
  }
}

// Width and height from a PNG's header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG', file);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

test("today's report is made from the summary screen with the agent and drawn whole", { timeout: 900_000 }, async () => {
  await page().setViewport({ width: 1280, height: 900 });
  await page().waitForSelector('[data-summary-screen] [data-report="day"]', { timeout: 30_000 });
  today = await page().$eval('[data-summary-screen]', (e) => e.dataset.date);
  assert.match(await text('[data-period-title]'), /· 오늘$/);
  // An empty day yet: nothing to summarise.
  assert.equal(await text('main h1'), '이 날은 기록된 작업이 없습니다.');

  // The app's today, at UTC; its first minutes are too short for the work,
  // so a run started right after midnight waits them out.
  const dayStart = Date.parse(`${today}T00:00:00Z`);
  const wait = dayStart + SPAN_MS + 60_000 - Date.now();
  if (wait > 0) await sleep(wait);
  const from = Math.min(Date.now(), dayStart + DAY_MS - 60_000) - SPAN_MS;
  writeTodaysWork(app.env, app.dir, from);

  // The previous day and back: the day is read again, now with its records.
  await page().click('button[aria-label="이전 날"]');
  await page().waitForFunction((d) => document.querySelector('[data-summary-screen]').dataset.date !== d, {}, today);
  await page().click('[data-today]');
  await page().waitForSelector(`[data-summary-screen][data-date="${today}"] [data-generate="make"] button`, { timeout: 60_000 });
  assert.equal(await text('main h1'), '아직 요약을 만들지 않았습니다.');
  assert.equal(await page().$eval('[data-timeline]', (e) => e.dataset.bars), '6');

  // The button gives way to the running job's line while the agent works.
  await page().evaluate(() => {
    window.__busySeen = false;
    const obs = new MutationObserver(() => {
      if (document.querySelector('[data-generate="busy"]')) {
        window.__busySeen = true;
        obs.disconnect();
      }
    });
    obs.observe(document.querySelector('main'), { childList: true, subtree: true });
  });
  await page().click('[data-generate="make"] button');
  await page().waitForFunction((h) => document.querySelector('main h1')?.textContent === h, { timeout: 120_000 }, HEADLINE);
  await page().waitForSelector('[data-generate="refresh"]', { timeout: 30_000 });
  assert.equal(await page().evaluate(() => window.__busySeen), true);

  // The agent was shown the day's requests.
  const input = fs.readFileSync(path.join(agentDir, 'input.txt'), 'utf8');
  for (const p of [...PROMPTS, ...CODEX_PROMPTS]) assert.ok(input.includes(p), `${p} in the agent's input`);

  // The stored report: the answer checked against the day's requests.
  const stored = JSON.parse(fs.readFileSync(path.join(app.env.KELTO_HOME, 'reports', `${today}.json`), 'utf8'));
  assert.equal(stored.summary.headline, HEADLINE);
  assert.deepEqual(stored.digest.projects.map((p) => p.name).sort(), ['api', 'shop']);
  assert.deepEqual(stored.summary.time.map((b) => b.label), ['결제 화면 금액 오류', '주문 API 응답 정리']);

  // Figures, the timeline with the blocker's requests dark, time blocks.
  assert.equal(await page().$eval('[data-timeline]', (e) => e.dataset.dark), '2');
  const blocks = await page().$$eval('[data-block]', (els) => els.map((e) => e.textContent));
  assert.equal(blocks.length, 2);
  assert.match(blocks[0], /^결제 화면 금액 오류shop/);
  assert.match(await text('[data-blocker="0"]'), new RegExp(`^${BLOCKER}.*안 풀림근거npm test 2회 실패원인결제 픽스처 누락예방법`));

  // Each project with what the agent wrote of it.
  assert.match(await text('[data-project="shop"]'), new RegExp(SHOP_SUMMARY));
  assert.match(await text('[data-project="shop"]'), /아직 못 끝낸 일/);
  assert.match(await text('[data-project="api"]'), /주문 API 응답 모양을 정리했다\./);

  // The diagram, drawn by mermaid with its labels as text.
  await page().waitForSelector('[data-diagram] svg', { timeout: 30_000 });
  assert.equal(await text('[data-diagram] figcaption'), '결제 흐름');
  const labels = await page().$eval('[data-diagram] svg', (e) => e.textContent);
  for (const l of ['장바구니', '결제', '주문 완료', '성공']) assert.ok(labels.includes(l), `${l} in ${labels}`);
  assert.ok(await page().$eval('[data-diagram] svg', (e) => e.getBoundingClientRect().width > 100));

  // The items first recorded today: two left to do, one blocker.
  await page().waitForSelector('#day-items', { timeout: 15_000 });
  const items = await page().$eval('#day-items', (e) => e.textContent);
  for (const t of [WAITING, NEXT, BLOCKER]) assert.ok(items.includes(t), `${t} in ${items}`);
  await page().screenshot({ path: path.join(shots, 'e2e-day-report.png') });
});

test('the report exports to Markdown and to PDF from the screen', { timeout: 300_000 }, async () => {
  const exportAs = async (format) => {
    await page().click('[data-export] button[aria-label="내보내기"]');
    await page().waitForSelector(`[data-export] [data-format="${format}"]`);
    await page().click(`[data-export] [data-format="${format}"]`);
  };

  await exportAs('md');
  await toast(`다운로드 폴더에 Kelto-${today}.md 저장했습니다.`);
  const md = fs.readFileSync(path.join(downloads, `Kelto-${today}.md`), 'utf8');
  for (const t of [HEADLINE, SHOP_SUMMARY, BLOCKER, '```mermaid']) assert.ok(md.includes(t), `${t} in the Markdown`);

  await exportAs('pdf');
  await toast(`다운로드 폴더에 Kelto-${today}.pdf 저장했습니다.`);
  pdfFile = path.join(downloads, `Kelto-${today}.pdf`);
  assert.equal(fs.readFileSync(pdfFile).subarray(0, 5).toString('latin1'), '%PDF-');
  // The disclosures opened for the print are closed again.
  await page().waitForFunction(() => [...document.querySelectorAll('main details')].every((d) => !d.open), { timeout: 10_000 });

  // Its pages as images beside the other test output.
  const out = path.join(buildDir, 'e2e-pdf-pages');
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  execFileSync('pdftoppm', ['-png', '-r', '60', pdfFile, path.join(out, 'day-report')]);
  const pages = fs.readdirSync(out).filter((f) => f.endsWith('.png')).sort();
  assert.ok(pages.length >= 1 && pages.length <= 6, pages.join(', '));
  // A4 at 60 dpi: 496 by 702 pixels.
  for (const p of pages) {
    const { width, height } = pngSize(path.join(out, p));
    assert.ok(Math.abs(width - 496) <= 2 && Math.abs(height - 702) <= 2, `${p}: ${width}x${height}`);
    assert.ok(fs.statSync(path.join(out, p)).size > 3000, `${p} has something drawn on it`);
  }
  // The Korean text comes through as text.
  const words = execFileSync('pdftotext', ['-layout', pdfFile, '-'], { encoding: 'utf8' });
  for (const t of [HEADLINE, '결제 흐름', SHOP_SUMMARY.split('.')[0]]) assert.ok(words.includes(t), `${t} in the PDF text`);
});

test('an open item is closed from the month view', { timeout: 120_000 }, async () => {
  await page().click('[data-tab="month"]');
  await page().waitForSelector('#open-items [data-open-item]', { timeout: 30_000 });
  const before = JSON.parse(fs.readFileSync(path.join(app.env.KELTO_HOME, 'open.json'), 'utf8'));
  const target = before.find((i) => i.text === WAITING);
  assert.deepEqual(
    { project: target.project, kind: target.kind, since: target.since, closed_on: target.closed_on },
    { project: 'shop', kind: 'waiting', since: today, closed_on: null },
  );
  assert.equal(before.filter((i) => i.closed_on === null).length, 3);

  const row = `#open-items [data-open-item="${target.id}"]`;
  await page().hover(row);
  await page().click(`${row} button`);
  await page().waitForFunction((sel) => !document.querySelector(sel), { timeout: 15_000 }, row);
  assert.match(await text('#open-items'), /남은 일 1 · 막힘 1/);

  const after = JSON.parse(fs.readFileSync(path.join(app.env.KELTO_HOME, 'open.json'), 'utf8'));
  const closed = after.find((i) => i.id === target.id);
  assert.equal(closed.closed_how, '직접 닫음');
  assert.match(closed.closed_on, /^\d{4}-\d{2}-\d{2}$/);
  assert.deepEqual(after.filter((i) => i.id !== target.id), before.filter((i) => i.id !== target.id));
});

test('the board, the account limits and the stored report answer through the bridge', { timeout: 120_000 }, async () => {
  // From here on the test's own client carries the calls.
  await attachBridge(page());
  const ok = (r) => {
    assert.equal(r.ok, true, r.payload);
    return JSON.parse(r.payload);
  };

  const board = ok(await call(page(), 'invoke', 'board_now'));
  assert.deepEqual(Object.keys(board), ['now', 'worktrees', 'counters']);
  const entries = board.worktrees.flatMap((w) => w.entries);
  const mine = entries.find((e) => e.session === SESSION);
  assert.ok(mine, JSON.stringify(entries));
  assert.equal(mine.agent, 'claude');
  assert.equal(mine.cwd, path.join(app.dir, 'work', 'shop'));
  assert.equal(mine.last_prompt, PROMPTS.at(-1));
  assert.equal(mine.needs_ack, true);

  const limits = ok(await call(page(), 'invoke', 'usage_limits'));
  assert.deepEqual(limits.map((l) => l.label), ['Claude Code', 'Codex']);
  for (const l of limits) assert.deepEqual(Object.keys(l), ['agent', 'label', 'five_hour', 'weekly', 'spend', 'at']);
  assert.equal(limits[0].five_hour.used_percent, 22);
  assert.equal(limits[1].five_hour.used_percent, 12.5);
  assert.equal(limits[1].weekly.used_percent, 40);
  assert.ok(limits[1].weekly.resets_at > Date.now(), JSON.stringify(limits[1]));

  // The report as stored, without another agent run.
  const ran = fs.statSync(path.join(agentDir, 'input.txt')).mtimeMs;
  const report = ok(await call(page(), 'invoke', 'day_report', { date: today, mode: 'records' }));
  assert.equal(report.date, today);
  assert.equal(report.summary.headline, HEADLINE);
  assert.equal(report.summary.visuals.length, 1);
  assert.equal(fs.statSync(path.join(agentDir, 'input.txt')).mtimeMs, ran);
  const bad = await call(page(), 'invoke', 'day_report', { date: today, mode: 'Generate' });
  assert.deepEqual(bad, { ok: false, payload: 'unknown mode Generate' });
});

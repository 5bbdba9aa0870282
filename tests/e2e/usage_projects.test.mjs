// The usage and projects screens in the real app, over stored day reports
// with usage (one model without a price, one day without usage figures), a
// Codex home with rate limits, and suggestions made by a fake agent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { attachBridge, buildDir, call, startApp } from './harness.mjs';
import {
  blocker,
  daysAgo,
  dayReport,
  mixedUsage,
  pricedUsage,
  writeCodexLimits,
  writeFakeClaude,
  writeReport,
  writeSettings,
} from './usage_fixtures.mjs';

const UNBUILT = '아직 만들어지지 않은 명령입니다';
const shots = path.join(buildDir, 'screenshots');
let app;
let projectRoot;
const failDay = daysAgo(3);

before(async () => {
  app = await startApp('usage-projects', {
    // The page's own bridge carries every call until the checks at the end.
    bridge: false,
    prepare(dir, env) {
      const data = env.KELTO_HOME;
      projectRoot = path.join(env.HOME, 'web');
      fs.mkdirSync(projectRoot, { recursive: true });
      writeSettings(data, { provider: 'claude', onboarded: true, show_cost: true, monthly_budget: 40 });
      for (let n = 1; n <= 6; n++) {
        if (n === 5) continue; // a day without any work
        const usage = n === 2 ? mixedUsage() : n === 4 ? null : pricedUsage(n);
        const blockers =
          n === 3
            ? [blocker('test_fail', '테스트가 깨짐'), blocker('', '원인 모를 멈춤')]
            : n === 6
              ? [blocker('test_fail', '스냅숏 어긋남')]
              : [];
        writeReport(data, dayReport(daysAgo(n), { projectRoot, usage, blockers, minutes: 30 * n }));
      }
      const now = Date.now();
      writeCodexLimits(env.HOME, {
        primary: { used_percent: 42.5, window_minutes: 300, resets_at: Math.floor(now / 1000) + 3600 },
        secondary: { used_percent: 85, window_minutes: 10080, resets_at: Math.floor(now / 1000) + 3 * 86400 },
      });
      env.KELTO_CLAUDE_BIN = writeFakeClaude(dir, {
        kinds: { B1: 'env' },
        suggestions: {
          suggestions: [
            {
              scope: projectRoot,
              title: '커밋 전에 테스트 돌리기',
              why: '테스트 실패가 여러 날 작업을 막았습니다.',
              action: 'claude_md',
              text: 'Run `npm test` before every commit.',
              target: 'kind:test_fail',
              evidence: [failDay],
            },
            { scope: '/nowhere', title: 'x', why: 'y', action: 'habit', text: 'z', target: 'kind:slow', evidence: [failDay] },
          ],
        },
      });
    },
  });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await app?.stop();
});

const page = () => app.main;
// Screens whose commands were not there: checked through the bridge at the end.
const skipped = new Set();
// Waits for `selector`; without it after `ms`, the command is taken to be missing.
const present = (selector, ms) =>
  page()
    .waitForSelector(selector, { timeout: ms })
    .then(() => true, () => false);
const waitText = (text, timeout = 30000) =>
  page().waitForFunction((t) => document.querySelector('main')?.textContent.includes(t), { timeout }, text);
const screen = () => page().$eval('[data-view="main"]', (e) => e.dataset.screen);
const shot = (name) => page().screenshot({ path: path.join(shots, name) }).catch(() => undefined);

test('the usage screen shows the stored days, the lost day, the unpriced model, the Codex limits and the budget', async () => {
  await page().waitForSelector('[data-view="main"]', { timeout: 30000 });
  await page().click('[data-nav="usage"]');
  await page().waitForSelector('[data-screen-view="usage"]');
  await page().waitForFunction(
    (unbuilt) => document.querySelectorAll('[data-bar]').length === 24 || document.querySelector('main').textContent.includes(unbuilt),
    { timeout: 120000 },
    `불러오지 못했습니다: ${UNBUILT}`,
  );
  if (!(await page().$('[data-bar]'))) {
    skipped.add('usage_report');
    return;
  }
  await page().click('[role="tab"]:nth-child(2)');
  await page().waitForSelector('[data-breakdown-row]', { timeout: 120000 });
  // Five stored days in the last seven, one of them without usage figures.
  const shapes = await page().$$eval('[data-bar] [data-shape]', (els) => els.map((e) => e.dataset.shape));
  assert.equal(shapes.filter((s) => s === 'unknown').length, 1, shapes.join());
  assert.equal(await page().$eval(`[aria-label^="${daysAgo(4)} ·"]`, (e) => e.getAttribute('aria-label')), `${daysAgo(4)} · 기록 없음`);
  assert.match(await page().$eval('[data-closing-note]', (e) => e.textContent), /대화 기록이 지워진 1일은 빠져 있습니다\.$/);
  assert.match(await page().$eval('main h1', (e) => e.textContent), /^환산 \$\d+\.\d\d · 토큰 [\d.]+[KM]$/);

  // The model without a price.
  await page().click('[aria-label="사용량 분류"] button:nth-child(2)');
  await page().waitForFunction(() => document.body.textContent.includes('단가 미등록 토큰은 환산 비용에서 제외됩니다.'));

  // Codex's windows from its session log; no Claude limits, so the hint.
  await page().waitForSelector('[data-limits="codex"]', { timeout: 70000 });
  const rows = await page().$$eval('[data-limits="codex"] [data-limit-row]', (els) => els.map((e) => e.textContent));
  assert.match(rows[0], /^5시간43%.+에 다시 참$/);
  assert.match(rows[1], /^주간85%.+에 다시 참$/);
  assert.ok(await page().$('[data-limits-hint]'));
  assert.ok(await page().$('[data-budget]'));
  await shot('e2e-usage-7.png');

  // A day's bar opens that day here; "이날 요약" opens the summary screen.
  await page().click(`[aria-label^="${daysAgo(2)} ·"]`);
  await page().waitForFunction(() => document.querySelectorAll('[data-bar]').length === 24, { timeout: 60000 });
  await page().click('::-p-text(이날 요약)');
  await page().waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'summary');
});

test('the projects screen lists the project, its health, the classification and the suggestions of a fake agent', async () => {
  await page().click('[data-nav="projects"]');
  await page().waitForSelector('[data-screen-view="projects"]');
  const row = `[data-project="${projectRoot}"]`;
  if (!(await present(row, 20000))) {
    // The list keeps "불러오는 중…" while its read fails.
    await waitText('불러오는 중…');
    skipped.add('projects');
    return;
  }
  assert.match(await page().$eval(`${row} [data-project-meta]`, (e) => e.textContent), /^\d+시간( \d+분)? · 5일 · 커밋 10/);
  await shot('e2e-projects.png');
  await page().click(row);
  await page().waitForSelector('[data-project-day]', { timeout: 30000 });
  assert.equal(await page().$$eval('[data-project-day]', (e) => e.length), 5);

  if (!(await present('[data-kinds-chart]', 10000))) skipped.add('projects_health');
  else {
    assert.equal(await page().$eval(`[data-kind="test_fail"] [data-day="${failDay}"]`, (e) => e.dataset.fill), '55');
    if (await page().$('[data-classify] button')) {
      await page().click('[data-classify] button');
      await page().waitForSelector('[data-classify] [data-message]', { timeout: 60000 });
      const message = await page().$eval('[data-classify] [data-message]', (e) => e.textContent);
      if (message.startsWith(UNBUILT)) skipped.add('classify_blockers');
      else assert.equal(message, '1건에 유형을 붙였습니다');
    }
  }

  await page().click('[data-make-suggestions] button');
  await page().waitForSelector('[data-make-suggestions] [data-message]', { timeout: 120000 });
  const result = await page().$eval('[data-make-suggestions] [data-message]', (e) => e.textContent);
  if (result.startsWith(UNBUILT)) {
    skipped.add('make_suggestions');
    return;
  }
  assert.equal(result, '제안 1개 · 버린 것 1개');
  const item = '[data-suggestion][data-status="new"]';
  await page().waitForSelector(item, { timeout: 30000 });
  assert.equal(await page().$eval(`${item} [data-suggestion-text]`, (e) => e.textContent), 'Run `npm test` before every commit.');
  // The web view lets the page write the clipboard.
  await page().click(`${item} button::-p-text(복사)`);
  await page().waitForFunction(
    () => [...document.querySelectorAll('[data-suggestion] button')].some((b) => b.textContent === '복사함') ||
      document.querySelector('[data-row-error]'),
    { timeout: 10000 },
  );
  assert.equal(await page().$('[data-row-error]'), null, '복사하지 못했습니다');
  await page().click(`${item} button::-p-text(적용함)`);
  await page().waitForSelector('[data-suggestion][data-status="applied"] [data-effect]', { timeout: 30000 });
  assert.equal(
    await page().$eval('[data-suggestion][data-status="applied"] [data-effect]', (e) => e.textContent),
    '적용 1일째 · 판단하기엔 이른 시점',
  );
  await shot('e2e-project-detail.png');
  assert.equal(await screen(), 'projects');
});

test('what the screens did without is really not built yet', async () => {
  await attachBridge(page());
  for (const name of skipped) {
    const r = await call(page(), 'invoke', name, name === 'usage_report' ? { days: 1 } : {});
    assert.equal(r.ok, false, name);
    assert.ok(r.payload.startsWith(UNBUILT), `${name}: ${r.payload}`);
  }
  if (skipped.size) console.log(`# not built yet: ${[...skipped].join(', ')}`);
});

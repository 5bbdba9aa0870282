// The projects screen in Chromium with a fake command transport: the list,
// a project's detail with health and suggestions, copying, status changes
// and the background runs.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_suite, calls, open_page, record_states, screenshot_path, screenshots_at_sizes } from './harness.mjs';

const suite = browser_suite();

// Dates relative to the real today, so they fall inside the chart's 30 days.
const pad = (n) => String(n).padStart(2, '0');
const ago = (n) => {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

const ROWS = [
  { name: 'kelto', root: '/home/dev/kelto', days: 12, minutes: 1490, commits: 41, first_date: ago(20), last_date: ago(1), latest_summary: '사용량 화면의 차트와 구성표를 만들고 시험을 붙였다. 남은 일은 실제 앱에서 끝에서 끝까지 확인하는 것.' },
  { name: 'webapp', root: '/home/dev/webapp', days: 4, minutes: 300, commits: 7, first_date: ago(9), last_date: ago(3), latest_summary: null },
];

const ev = (date, label) => ({ date, turns: ['t1'], label });

const HEALTH = [
  {
    root: '/home/dev/kelto',
    name: 'kelto',
    days: 12,
    active_minutes: 1490,
    blocked_minutes: 210,
    kinds: [
      { kind: 'test_fail', label: '테스트 실패', blockers: 4, minutes: 120, unresolved_that_day: 1, days: 3, evidence: [ev(ago(12), '빌드 깨짐'), ev(ago(2), '린트 실패'), ev(ago(2), '스냅숏 어긋남'), ev(ago(0), '타임아웃')] },
      { kind: 'env', label: '환경 문제', blockers: 1, minutes: 30, unresolved_that_day: 0, days: 1, evidence: [ev(ago(27), 'PATH에 node 없음')] },
      { kind: 'unclassified', label: '미분류', blockers: 2, minutes: 20, unresolved_that_day: 0, days: 2, evidence: [] },
    ],
    repeated_errors: [{ command: 'npm test', days: 3, failures: 6, evidence: [] }],
    interrupted: 3,
    denials: 1,
    open_issues: [],
    checks: [{ kind: 'repeat_kind', title: '테스트 실패가 3일 동안 4번 막았습니다', now: 4, before: 1, evidence: [ev(ago(12), '빌드 깨짐'), ev(ago(2), '린트 실패')] }],
    previous: null,
    session_attributed_days: 2,
    issues_tracked_since: null,
  },
  { root: '/home/dev/old-tool', name: 'old-tool', days: 1, active_minutes: 45, blocked_minutes: 0, kinds: [], repeated_errors: [], interrupted: 0, denials: 0, open_issues: [], checks: [], previous: null, session_attributed_days: 0, issues_tracked_since: null },
  { root: '', name: '프로젝트 모름', days: 0, active_minutes: 0, blocked_minutes: 0, kinds: [], repeated_errors: [], interrupted: 0, denials: 0, open_issues: [], checks: [], previous: null, session_attributed_days: 0, issues_tracked_since: null },
];

const S = (id, over) => ({
  id,
  created: ago(1),
  scope: '/home/dev/kelto',
  title: '커밋 전에 테스트를 한 번 돌리기',
  why: '같은 테스트 실패가 여러 날 반복됐습니다.',
  action: 'claude_md',
  text: 'Before every commit, run `npm test -- --run` and fix failures first.',
  target: 'kind:test_fail',
  evidence: [ago(12), ago(2)],
  status: 'new',
  applied_on: null,
  baseline: { items: 4, days: 3 },
  target_label: '테스트 실패',
  effect: null,
  ...over,
});

const SUGGESTIONS = [
  S('s1'),
  S('s2', { title: '권한 목록에 npm test 넣기', action: 'permission', text: '"Bash(npm test:*)"', target: 'command:npm test', target_label: 'npm test 실패', status: 'applied', applied_on: ago(9), effect: { days: 9, before: { items: 6, days: 3 }, after: { items: 1, days: 1 }, state: 'measured' } }),
  S('s3', { scope: 'common', title: '요청할 때 성공 기준을 함께 쓰기', action: 'habit', text: '요청 끝에 "끝났다고 볼 기준"을 한 줄 붙입니다.', target: 'kind:misread', target_label: '요청 오해' }),
  S('s4', { title: '안 쓸 제안', status: 'dismissed' }),
];

const ANSWERS = {
  projects: ROWS,
  projects_health: HEALTH,
  suggestions: SUGGESTIONS,
  project_days: [
    { date: ago(1), minutes: 320, sessions: 3, commits: ['Usage chart', 'Breakdown rows · kim'], my_commits: 1, summary: '차트와 구성표를 만들었다.', done: ['차트', '구성표'], next: ['끝에서 끝까지 시험'] },
    { date: ago(3), minutes: 80, sessions: 1, commits: [], summary: null, done: [], next: [] },
  ],
  set_suggestion_status: null,
};

// Runs in the page: a clipboard that records, refuses or is missing.
function clipboard_stub(mode) {
  window.__copied = [];
  if (mode === 'absent') {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    return;
  }
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (t) => (mode === 'refuse' ? Promise.reject(new Error('NotAllowedError')) : (window.__copied.push(t), Promise.resolve())),
    },
  });
}

async function open_projects({ answers = {}, clipboard = 'ok' } = {}) {
  const opened = await open_page(suite.browser, suite.origin, {
    answers: { ...ANSWERS, ...answers },
    setup: (page) => page.evaluateOnNewDocument(clipboard_stub, clipboard),
  });
  await opened.page.setViewport({ width: 1280, height: 1000 });
  await opened.page.waitForSelector('[data-view="main"]');
  await opened.page.click('[data-nav="projects"]');
  await opened.page.waitForSelector('[data-screen-view="projects"]');
  return opened;
}

const h1 = (page) => page.$eval('main h1', (e) => e.textContent);
const count_calls = async (page, name) => (await calls(page)).filter(([, n]) => n === name).length;

describe('projects screen', () => {
  it('lists the projects and health-only records, with the common suggestions above', async () => {
    const { page, errors } = await open_projects();
    await page.waitForSelector('[data-project]');
    assert.equal(await h1(page), '프로젝트 4개');
    const roots = await page.$$eval('[data-project]', (els) => els.map((e) => e.dataset.project));
    assert.deepEqual(roots, ['/home/dev/kelto', '/home/dev/webapp', '/home/dev/old-tool', '']);
    const metas = await page.$$eval('[data-project-meta]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(metas, ['24시간 50분 · 12일 · 커밋 41 · 점검 1 · 제안 1', '5시간 · 4일 · 커밋 7', '45분 · 1일', '0분 · 0일']);
    const bars = await page.$$eval('[data-project-bar]', (els) => els.map((e) => e.style.width));
    assert.equal(bars[0], '100%');
    assert.equal(bars[3], '2%');
    assert.equal(await page.$eval('[data-project="/home/dev/old-tool"] p', (e) => e.textContent), '요약 없이 기록만 있습니다.');
    assert.deepEqual(
      await page.$$eval('[data-suggestions="common"] [data-suggestion]', (els) => els.map((e) => e.dataset.suggestion)),
      ['s3'],
    );
    assert.equal(await page.$eval('[data-suggestions="common"] [data-suggestion-text]', (e) => e.dataset.suggestionText), 'sans');
    await page.setViewport({ width: 1280, height: 1300 });
    await page.screenshot({ path: screenshot_path('projects-list-light') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: screenshot_path('projects-list-dark') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('opens a project: days, health with the kinds chart, suggestions; the detail outlives a screen switch', async () => {
    const { page, errors } = await open_projects();
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector('[data-project-day]');
    assert.equal(await h1(page), 'kelto');
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'project_days')[2], { root: '/home/dev/kelto' });
    assert.equal(await page.$$eval('[data-project-day]', (e) => e.length), 2);
    // A colleague's commit is counted apart from the user's.
    assert.match(await page.$eval(`[data-project-day="${ago(1)}"]`, (e) => e.textContent), /· 커밋 2 · 내 커밋 1/);
    assert.match(await page.$eval('[data-kinds-head]', (e) => e.textContent), /^막힌 유형 · 최근 30일 \(\d\d-\d\d → \d\d-\d\d\) · 점을 누르면 그날 요약$/);
    // Two blockers on one day fill the cell more; hovering lists both.
    const two = `[data-kind="test_fail"] [data-day="${ago(2)}"]`;
    assert.equal(await page.$eval(two, (e) => e.dataset.fill), '90');
    await page.hover(two);
    await page.waitForSelector(`${two} [data-day-card]`);
    assert.match(await page.$eval(`${two} [data-day-card]`, (e) => e.textContent), /린트 실패스냅숏 어긋남$/);
    // The hover card of the last cell stays inside the strip at the right.
    const last = `[data-kind="env"] [data-day="${ago(0)}"]`;
    await page.hover(last);
    await page.waitForSelector(`${last} [data-day-card="end"]`);
    const fits = await page.$eval(`${last} [data-day-card]`, (card) => {
      const strip = card.closest('[data-kind]').getBoundingClientRect();
      return card.getBoundingClientRect().right <= strip.right + 0.5;
    });
    assert.equal(fits, true);
    assert.match(await page.$eval(`${last} [data-day-card]`, (e) => e.textContent), /막힘 없음$/);
    assert.equal(await page.$eval('[data-classify]', (e) => e.textContent), '유형 없는 막힘 2건유형 붙이기');
    assert.equal(await page.$eval('[data-suggestion="s2"] [data-effect]', (e) => e.textContent), '적용 후 9일: npm test 실패 1번 (적용 전 9일 6번)');
    await page.screenshot({ path: screenshot_path('projects-detail-light'), fullPage: true });
    await page.setViewport({ width: 1280, height: 2200 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: screenshot_path('projects-detail-dark') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    await page.click('[data-nav="usage"]');
    await page.click('[data-nav="projects"]');
    await page.waitForSelector('[data-screen-view="project-detail"]');
    await page.click('[data-back]');
    await page.waitForSelector('[data-screen-view="projects"]');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the record of issues without a project opens without suggestions and says why it has no days', async () => {
    const { page } = await open_projects({ answers: { project_days: [] } });
    await page.click('[data-project=""]');
    await page.waitForFunction(() => document.body.textContent.includes('프로젝트 이름이 기록과 맞지 않는 이슈입니다.'));
    assert.equal(await h1(page), '프로젝트 모름');
    assert.equal(await page.$('[data-suggestions]'), null);
    await page.close();
  });

  it('labelling blockers inside one project reports that project\'s count, not every project\'s', async () => {
    const { page } = await open_projects({ answers: { classify_blockers: { $hold: true } } });
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector('[data-classify] button');
    await page.click('[data-classify] button');
    await page.waitForFunction(() => window.__held().includes('classify_blockers'));
    // The run labels 8 blockers over all projects; 2 of them were this project's.
    await page.evaluate(() => {
      const health = structuredClone(window.__answers.projects_health);
      health[0].kinds = health[0].kinds.filter((k) => k.kind !== 'unclassified');
      window.__answers.projects_health = health;
      window.__release('classify_blockers', 8);
    });
    await page.waitForSelector('[data-classify] [data-message]');
    assert.equal(await page.$eval('[data-classify] [data-message]', (e) => e.textContent), '2건에 유형을 붙였습니다');
    await page.close();
  });

  it('a click on a date opens that day in the summary screen', async () => {
    const { page } = await open_projects();
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector(`[data-evidence-day="${ago(12)}"]`);
    await page.click(`[data-suggestion="s1"] [data-evidence-day="${ago(12)}"]`);
    await page.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'summary');
    await page.close();
  });

  it('copies a suggestion, then reads 복사함 for a moment; a refused or missing clipboard says so', async () => {
    for (const mode of ['ok', 'refuse', 'absent']) {
      const { page } = await open_projects({ clipboard: mode });
      await page.click('[data-project="/home/dev/kelto"]');
      const button = '[data-suggestion="s1"] button::-p-text(복사)';
      await page.waitForSelector(button);
      // 복사함 stands for a moment only: recorded as it happens, since a busy
      // machine may take longer than that before the test looks.
      await record_states(page, () =>
        [...document.querySelectorAll('[data-suggestion="s1"] button')].map((b) => b.textContent).join('|'),
      );
      await page.click(button);
      if (mode === 'ok') {
        await page.waitForFunction(() => window.__states.some((s) => s.split('|').includes('복사함')));
        assert.deepEqual(await page.evaluate(() => window.__copied), [ANSWERS_TEXT]);
        await page.waitForFunction(() => [...document.querySelectorAll('[data-suggestion="s1"] button')].some((b) => b.textContent === '복사'));
      } else {
        await page.waitForSelector('[data-suggestion="s1"] [data-row-error]');
        assert.equal(await page.$eval('[data-suggestion="s1"] [data-row-error]', (e) => e.textContent), '복사하지 못했습니다');
        assert.equal(await page.$$eval('[data-suggestion="s1"] button', (bs) => bs.some((b) => b.textContent === '복사함')), false);
      }
      await page.close();
    }
  });

  it('marks a suggestion applied and reloads; a stale one shows the command text under the row', async () => {
    const { page } = await open_projects();
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector('[data-suggestion="s1"]');
    const before_reload = await count_calls(page, 'suggestions');
    await page.click('[data-suggestion="s1"] button::-p-text(적용함)');
    await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'suggestions').length > n, {}, before_reload);
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'set_suggestion_status')[2], { id: 's1', status: 'applied' });
    await page.close();

    const stale = await open_projects({ answers: { set_suggestion_status: { $reject: '이미 바뀐 제안입니다. 다시 불러와 주세요.' } } });
    await stale.page.click('[data-project="/home/dev/kelto"]');
    await stale.page.waitForSelector('[data-suggestion="s2"]');
    await stale.page.click('[data-suggestion="s2"] button::-p-text(적용 취소)');
    await stale.page.waitForSelector('[data-suggestion="s2"] [data-row-error]');
    assert.equal(await stale.page.$eval('[data-suggestion="s2"] [data-row-error]', (e) => e.textContent), '이미 바뀐 제안입니다. 다시 불러와 주세요.');
    assert.equal(await stale.page.$eval('[data-suggestion="s2"]', (e) => e.dataset.status), 'applied');
    await stale.page.close();
  });

  it('runs the backfill and the suggestion run as jobs that every section shows', async () => {
    const { page } = await open_projects({ answers: { backfill: { $hold: true }, make_suggestions: { $hold: true } } });
    await page.waitForSelector('[data-backfill]');
    await page.click('[data-backfill] button');
    await page.waitForSelector('[data-backfill="running"]');
    assert.match(await page.$eval('[data-backfill="running"]', (e) => e.textContent), /^지난 30일 기록 모으는 중 · \d+초$/);
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'backfill')[2], { days: 30 });
    const loads = await count_calls(page, 'projects');
    await page.evaluate(() => window.__release('backfill', 3));
    await page.waitForSelector('[data-backfill] [data-message]');
    assert.equal(await page.$eval('[data-backfill] [data-message]', (e) => e.textContent), '3일 추가');
    await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'projects').length > n, {}, loads);

    // A run started from the common section shows as running in a project's.
    await page.click('[data-suggestions="common"]');
    await page.click('[data-make-suggestions] button');
    await page.waitForSelector('[data-make-suggestions="running"]');
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector('[data-make-suggestions="running"]');
    assert.equal(await page.$('[data-make-suggestions] button'), null);
    // The run replaced this project's new suggestion s1 with s5 and added
    // s6 to another project: this page lists one, and says so.
    await page.evaluate(() => {
      const list = window.__answers.suggestions.filter((s) => s.id !== 's1');
      const made = list.find((s) => s.id === 's3');
      window.__answers.suggestions = [
        ...list,
        { ...made, id: 's5', scope: '/home/dev/kelto', title: '새 제안 하나' },
        { ...made, id: 's6', scope: '/home/dev/elsewhere', title: '다른 프로젝트 제안' },
      ];
      window.__release('make_suggestions', { added: 2, dropped: 1 });
    });
    await page.waitForSelector('[data-make-suggestions] [data-message]');
    assert.equal(
      await page.$eval('[data-make-suggestions] [data-message]', (e) => e.textContent),
      '제안 1개 · 다른 프로젝트·공통 제안 1개 · 버린 것 1개',
    );
    assert.deepEqual(
      await page.$$eval('[data-suggestions="/home/dev/kelto"] [data-suggestion][data-status="new"]', (els) =>
        els.map((e) => e.dataset.suggestion),
      ),
      ['s5'],
    );
    assert.equal(await count_calls(page, 'make_suggestions'), 1);
    await page.close();
  });

  // A run whose one suggestion went to another project: this project's page
  // lists none and never says it got one.
  it('a project that got none of the run\'s suggestions says so', async () => {
    const { page } = await open_projects({ answers: { make_suggestions: { $hold: true } } });
    await page.click('[data-project="/home/dev/kelto"]');
    await page.waitForSelector('[data-make-suggestions] button');
    await page.click('[data-make-suggestions] button');
    await page.waitForFunction(() => window.__held().includes('make_suggestions'));
    await page.evaluate(() => {
      const list = window.__answers.suggestions.filter((s) => s.status !== 'new');
      window.__answers.suggestions = [...list, { ...list[0], id: 's9', scope: '/home/dev/other', status: 'new', applied_on: null, effect: null }];
      window.__release('make_suggestions', { added: 1, dropped: 0 });
    });
    await page.waitForSelector('[data-make-suggestions] [data-message]');
    assert.equal(await page.$eval('[data-make-suggestions] [data-message]', (e) => e.textContent), '여기엔 새 제안 없음 · 다른 프로젝트·공통 제안 1개');
    assert.equal(await page.$$eval('[data-suggestions="/home/dev/kelto"] [data-status="new"]', (els) => els.length), 0);
    await screenshots_at_sizes(page, 'project-suggestions-elsewhere', '[data-make-suggestions]');
    await page.close();
  });

  it('with nothing stored: asks for the backfill and still offers the common suggestions', async () => {
    const { page } = await open_projects({ answers: { projects: [], projects_health: [], suggestions: [] } });
    await page.waitForFunction(() => document.body.textContent.includes('를 누르면 요약 없이 기록 수치로 프로젝트를 채웁니다.'));
    assert.equal(await h1(page), '아직 모인 프로젝트가 없습니다');
    assert.equal(await page.$eval('[data-make-suggestions] button', (e) => e.textContent), '제안 만들기');
    await page.close();
  });
});

const ANSWERS_TEXT = 'Before every commit, run `npm test -- --run` and fix failures first.';

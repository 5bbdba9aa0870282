// The summary screen in Chromium with a fake command transport: a rich day,
// a week and a month, real mermaid diagrams in screen and print colours,
// export and closing an open item. Screenshots go to the build folder.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  WINDOW_SIZES,
  browser_suite,
  calls,
  open_page,
  screenshot_path,
  screenshots_at_sizes,
  set_theme,
  stuck_share,
  text_of,
} from './harness.mjs';
import { metrics } from './fixtures/reports.mjs';

const suite = browser_suite();

const TODAY = '2025-03-12'; // a Wednesday
const at = (h, m) => new Date(2025, 2, 12, h, m).getTime();
const tokens = (n) => ({ input: n, output: n / 10, cache_read: n * 4, cache_write_5m: 0, cache_write_1h: 0 });

// Three projects with 36 requests between 9:00 and 16:47.
function rich_day() {
  let n = 0;
  const project = (name, start_h, count, commits) => {
    const turns = Array.from({ length: count }, (_, i) => {
      n += 1;
      const start = at(start_h, 0) + i * 14 * 60_000;
      return {
        id: `t${n}`,
        start,
        end: start + 9 * 60_000,
        active_ms: 8 * 60_000,
        prompt: `요청 ${n}: <b>굵게</b> 하지 말 것`,
        tool_errors: n % 7 === 0 ? 1 : 0,
        interrupted: n % 11 === 0,
        denials: 0,
        tokens: tokens(1000 * n),
        cost: 0.02 * n,
      };
    });
    return {
      name,
      root: `/home/dev/${name}`,
      sessions: [
        { session: `${name}-1`, title: `${name} 작업`, branch: 'main', first_at: turns[0].start, last_at: turns.at(-1).end, turns },
      ],
      commits: Array.from({ length: commits }, (_, i) => ({
        hash: `a${i}b2c3d`,
        subject: `Fix ${name} ${i}`,
        insertions: 10 * (i + 1),
        deletions: i,
        mine: i % 2 === 0,
        author: i % 2 === 0 ? null : 'kim',
      })),
      metrics: { active_minutes: count * 8, sessions: 1, commits, my_commits: Math.ceil(commits / 2) },
    };
  };
  const projects = [project('web', 9, 16, 3), project('api', 12, 12, 2), project('infra-tools-with-a-long-name', 15, 8, 0)];
  return {
    date: TODAY,
    generated_at: 100,
    model: 'sonnet',
    provider: 'claude',
    digest: {
      projects,
      metrics: metrics({
        active_minutes: 288,
        sessions: 3,
        prompts: 36,
        commits: 5,
        my_commits: 3,
        insertions: 180,
        deletions: 12,
        tool_calls: 240,
        tool_errors: 5,
        denials: 1,
        usage: { tokens: tokens(400_000), cost: 12.34 },
      }),
    },
    summary: {
      headline: '로그인 버그를 잡고 API 배포 준비를 마쳤다 <script>window.__owned=1</script>',
      projects: [
        { name: 'web', summary: '로그인 리다이렉트를 고쳤다.', done: ['리다이렉트 수정'], in_progress: ['배포 스크립트'], next: ['E2E 추가'] },
      ],
      time: [
        { label: '로그인 버그', project: 'web', turns: ['t1', 't2', 't3', 't4'], note: '재현부터 수정까지', minutes: 120 },
        { label: 'API 리뷰', project: 'api', turns: ['t17', 't18'], note: '', minutes: 90 },
        { label: '인프라 정리', project: '', turns: [], note: '', minutes: 30 },
      ],
      blockers: [
        { title: '테스트 픽스처 누락', turns: ['t2', 't3'], signal: 'make test 2회 실패', cause: '픽스처 없음', fix: '픽스처를 먼저 만든다', resolved: true, minutes: 25 },
        { title: 'CI 캐시', turns: ['t20'], signal: '', cause: '', fix: '', resolved: false, minutes: 10 },
      ],
      visuals: [
        {
          title: '로그인 수정 흐름',
          mermaid: 'flowchart LR\n  A["재현"] --> B{"원인?"}\n  B -->|픽스처| C["픽스처 추가"]\n  C --> D["테스트 통과"]',
          caption: '픽스처를 만든 뒤 통과',
        },
        { title: '깨진 그림', mermaid: 'flowchart LR\n  A --> (((', caption: '' },
      ],
      analysis: { observations: ['테스트를 먼저 돌렸다'], suggestions: ['픽스처 생성을 스크립트로'] },
    },
    summary_error: null,
    usual_minutes: 200,
  };
}

const OPEN_ITEMS = [
  { id: 'o1', project: 'web', text: '배포 스크립트', kind: 'waiting', since: '2025-03-12', closed_on: null, closed_how: null },
  { id: 'o2', project: 'web', text: 'CI 캐시', kind: 'issue', since: '2025-03-11', closed_on: null, closed_how: null },
  { id: 'o3', project: 'api', text: '문서 갱신', kind: 'waiting', since: '2025-03-03', closed_on: null, closed_how: null },
  { id: 'o4', project: 'web', text: '리다이렉트', kind: 'waiting', since: '2025-03-10', closed_on: '2025-03-12', closed_how: '끝남' },
];

const line = (date, minutes, headline, projects) => ({
  date,
  minutes,
  commits: 2,
  my_commits: 1,
  cost: 1.5,
  tokens: 120000,
  headline,
  projects,
});

const WEEK = {
  week_start: '2025-03-10',
  generated_at: 50,
  model: 'sonnet',
  provider: 'claude',
  days: [line('2025-03-10', 200, '로그인 버그 재현', { web: 150, api: 50 }), line('2025-03-11', 95, null, { api: 95 })],
  summary: {
    headline: '로그인과 API를 정리한 주',
    projects: [{ name: 'api', summary: 'API 리뷰를 끝냈다.', shipped: ['v2 엔드포인트'], ongoing: [], next: ['문서'] }],
    time: [{ label: '리뷰', project: 'api', turns: ['2025-03-11'], note: '', minutes: 95 }],
    blockers: [],
    visuals: [],
    analysis: { observations: [], suggestions: [] },
  },
  summary_error: null,
};

const MONTH = {
  month: '2025-03',
  generated_at: 40,
  model: null,
  provider: null,
  days: WEEK.days,
  summary: null,
  summary_error: null,
};

const HISTORY = {
  days: [
    { date: '2025-03-11', headline: null, minutes: 95, commits: 2, waiting: 0, issues: 1 },
    { date: '2025-03-10', headline: '로그인 버그 재현', minutes: 200, commits: 2, waiting: 2, issues: 0 },
    { date: '2025-02-28', headline: '지난달', minutes: 60, commits: 0, waiting: 1, issues: 1 },
  ],
  weeks: [],
};

const ANSWERS = {
  today: { date: TODAY, week_start: '2025-03-10' },
  day_report: rich_day(),
  week_report: WEEK,
  month_report: MONTH,
  list_reports: HISTORY,
  open_items: OPEN_ITEMS,
  get_settings: { settings: { show_cost: true } },
  export_markdown: '/home/dev/Downloads/2025-03-12.md',
  reveal: null,
};

const node_fill = (page) =>
  page.$eval('[data-diagram] svg .node rect, [data-diagram] svg .node polygon', (e) => getComputedStyle(e).fill);

describe('day report', () => {
  it('shows a rich day with its timeline, highlights a block, draws the good diagram and hides the broken one', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    const h1 = await text_of(page, 'main h1');
    assert.ok(h1.startsWith('로그인 버그를 잡고'), h1);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await text_of(page, '[data-period-title]'), '3월 12일 (수) · 오늘');
    assert.equal(
      await page.$eval('[data-timeline]', (e) => e.getAttribute('aria-label')),
      '9시부터 17시까지 프로젝트별 요청 타임라인',
    );
    const timeline = (key) => page.$eval('[data-timeline]', (e, k) => e.dataset[k], key);
    assert.equal(await timeline('bars'), '36');
    assert.equal(await timeline('dark'), '3');
    assert.deepEqual(await page.$eval('[data-timeline] canvas', (c) => c.dataset.rows), '16,12,8');
    // Hovering a time block fades every other request; leaving restores them.
    const faded_ink = () =>
      page.$eval('[data-timeline] canvas', (c) => {
        // How far the first bar's middle pixel is from white: 0.3 ink, or a quarter of it when faded.
        const ctx = c.getContext('2d');
        const x = Math.round(c.width * 0.01);
        return 255 - ctx.getImageData(x, Math.round((c.height * 15) / 87), 1, 1).data[0];
      });
    const plain_ink = await faded_ink();
    await page.hover('[data-block="1"]');
    await page.waitForFunction(() => document.querySelector('[data-timeline]').dataset.faded === '34');
    assert.ok((await faded_ink()) < plain_ink / 2, `${await faded_ink()} vs ${plain_ink}`);
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => document.querySelector('[data-timeline]').dataset.faded === '0');
    assert.equal(await faded_ink(), plain_ink);
    // The tooltip of the bar under the pointer.
    const box = await (await page.$('[data-timeline] canvas')).boundingBox();
    await page.mouse.move(box.x + 3, box.y + 14);
    assert.equal(
      await page.$eval('[data-timeline] canvas', (c) => c.title),
      `09:00 · 8분\n요청 1: <b>굵게</b> 하지 말 것`,
    );
    assert.equal(
      await text_of(page, '[data-block="0"] [data-block-figures]'),
      '2시간 · 50% · $0.20 · 51K',
    );
    // The good flowchart is drawn by mermaid; the broken one leaves no trace.
    await page.waitForSelector('[data-diagram] svg');
    assert.equal((await page.$$('[data-diagram]')).length, 1);
    assert.equal(await node_fill(page), 'rgb(244, 244, 245)');
    await page.screenshot({ path: screenshot_path('summary-day-light'), fullPage: true });
    await (await page.$('[data-diagram]')).screenshot({ path: screenshot_path('summary-diagram-light') });
    await page.close();
    assert.deepEqual(errors.filter((e) => !e.includes('Parse error')), []);
  });

  it('a busy day draws one bar per request of the day, and no pile of requests looks like blocked work', async () => {
    // 60 requests of one project started within the same ten minutes, 40
    // sessions carried over from an earlier day, and one blocked request.
    const day = rich_day();
    const web = day.digest.projects[0];
    const base = web.sessions[0].turns[0];
    const pile = Array.from({ length: 60 }, (_, i) => ({
      ...base,
      id: `p${i}`,
      start: at(10, 0) + i * 10_000,
      end: at(10, 40),
      tool_errors: 0,
      interrupted: false,
    }));
    const carried = Array.from({ length: 40 }, (_, i) => ({
      ...base,
      id: `c${i}`,
      prompt: '(앞선 대화에 이어서)',
      start: at(9, 0),
      end: at(9, 30 + i),
    }));
    web.sessions = [
      { ...web.sessions[0], turns: [...web.sessions[0].turns, ...pile] },
      ...carried.map((t, i) => ({ ...web.sessions[0], session: `old-${i}`, turns: [t] })),
    ];
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: { ...ANSWERS, day_report: day } });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-timeline] canvas');
    const data = await page.$eval('[data-timeline]', (e) => ({ ...e.dataset }));
    assert.equal(data.bars, String(36 + 60));
    assert.equal(data.continued, '40');
    assert.match(await text_of(page, '[data-timeline] figcaption'), /막대 밑의 가는 줄은 앞선 대화에서 이어진 작업입니다\.$/);
    // Ink at the middle of the piled bars, of a lone plain bar (t1 at 9:00,
    // in the same row) and of a blocked one (t2).
    const ink = await page.$eval('[data-timeline] canvas', (c) => {
      const ctx = c.getContext('2d');
      const ratio = c.width / c.clientWidth;
      const x_of = (h) => Math.round(((h - 9) / 8) * c.width);
      const y = Math.round(15 * ratio);
      const px = (x) => 255 - ctx.getImageData(x, y, 1, 1).data[0];
      // The carried work runs under the bars, not in their band.
      const line = 255 - ctx.getImageData(x_of(9.05), Math.round(25 * ratio), 1, 1).data[0];
      return { pile: px(x_of(10.3)), plain: px(x_of(9.02)), blocked: px(x_of(9 + 16 / 60)), line };
    });
    assert.ok(ink.plain > 0 && ink.line > 0, JSON.stringify(ink));
    assert.equal(ink.pile, ink.plain, JSON.stringify(ink));
    assert.ok(ink.blocked > ink.pile * 2, JSON.stringify(ink));
    await page.screenshot({ path: screenshot_path('summary-day-busy-timeline'), fullPage: true });
    await page.close();
    assert.deepEqual(errors.filter((e) => !e.includes('Parse error')), []);
  });

  it('draws in dark colours, prints in the light palette, and exports Markdown and PDF', async () => {
    const { page } = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, export_pdf: { $hold: true } },
      setup: (p) => p.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]),
    });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-diagram] svg');
    assert.equal(await node_fill(page), 'rgb(22, 22, 27)');
    await page.screenshot({ path: screenshot_path('summary-day-dark'), fullPage: true });
    await (await page.$('[data-diagram]')).screenshot({ path: screenshot_path('summary-diagram-dark') });

    await page.click('[data-export] button[aria-label="내보내기"]');
    await page.click('[data-format="md"]');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent === '다운로드 폴더에 2025-03-12.md 저장했습니다.'),
    );
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-toast] button')].find((b) => b.textContent === '파일 관리자에서 보기').click(),
    );
    await page.waitForFunction(() => window.__calls.some(([, n]) => n === 'reveal'));
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'reveal')[2], { path: '/home/dev/Downloads/2025-03-12.md' });

    assert.equal(await page.$$eval('main details', (ds) => ds.filter((d) => d.open).length), 0);
    await page.click('[data-export] button[aria-label="내보내기"]');
    await page.click('[data-format="pdf"]');
    await page.waitForFunction(() => window.__held().includes('export_pdf'));
    // While the PDF is made: every disclosure open, the diagram in print colours.
    assert.equal(await page.$$eval('main details', (ds) => ds.every((d) => d.open)), true);
    assert.equal(await node_fill(page), 'rgb(248, 248, 249)');
    await page.evaluate(() => window.__fail('export_pdf', '디스크가 가득 찼습니다'));
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent === '내보내지 못했습니다: 디스크가 가득 찼습니다'),
    );
    await page.waitForFunction(() => [...document.querySelectorAll('main details')].every((d) => !d.open));
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector('[data-diagram] svg .node rect, [data-diagram] svg .node polygon')).fill === 'rgb(22, 22, 27)',
    );
    await page.close();
  });

  it('Enter on "요약 만들기" leaves the focus on the running job, then on "다시 만들기"', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, day_report: { ...rich_day(), summary: null } },
    });
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForSelector('[data-generate="make"] button');
    const focused = () =>
      page.evaluate(() => {
        const e = document.activeElement;
        return { generate: e?.closest('[data-generate]')?.dataset.generate ?? null, ring: e?.matches(':focus-visible') ?? false };
      });
    await page.evaluate(() => (window.__answers.day_report = { $hold: true }));
    await page.focus('[data-generate="make"] button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-generate="busy"]');
    assert.deepEqual(await focused(), { generate: 'busy', ring: true });
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`summary-generate-focus-${theme}`) });
    }
    await page.evaluate((r) => window.__release('day_report', r), rich_day());
    await page.waitForSelector('[data-generate="refresh"] button');
    assert.deepEqual(await focused(), { generate: 'refresh', ring: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The make answers the stored report with its failure; the stored file
  // holds none, and the read that follows the run's end used to take the
  // line away within a second. It stays until the next make or until the
  // day is left.
  it('a failed "다시 만들기" says so until the next make or until the day is left', async () => {
    const failure =
      '요약 JSON을 읽지 못했습니다: 에이전트의 답이 읽을 수 있는 JSON이 아닙니다. 다시 만들어 보고, 되풀이되면 설정 > 설정 탭 > 요약에서 다른 모델이나 에이전트를 골라 주세요. (1번째 줄 1번째 글자에서 JSON 문법이 틀렸습니다)';
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForSelector('[data-generate="refresh"] button');
    const error_line = () => page.$eval('[data-report="day"]', (e) => e.querySelector('[data-summary-error]')?.textContent ?? null);
    const fail_once = async (at) => {
      await page.evaluate(() => (window.__answers.day_report = { $hold: true }));
      await page.click('[data-generate="refresh"] button');
      await page.waitForSelector('[data-generate="busy"]');
      assert.deepEqual((await calls(page)).filter(([, n]) => n === 'day_report').at(-1)[2], { date: TODAY, mode: 'refresh' });
      // The stored report, saved again as it was, answers the reads after.
      await page.evaluate((r) => (window.__answers.day_report = r), { ...rich_day(), generated_at: at });
      await page.evaluate((r) => window.__release('day_report', r), { ...rich_day(), generated_at: at, summary_error: failure });
      await page.waitForSelector('[data-summary-error]');
    };
    await fail_once(300);
    const shown = `다시 만들지 못해 이전 요약을 그대로 둡니다: ${failure}`;
    assert.equal(await error_line(), shown);
    assert.doesNotMatch(shown, /syntax error|parsing|nesting/);
    // The run's end and the save are told, and the page reads the report
    // again, as it does on every save and on focus.
    const reads = (await calls(page)).filter(([, n]) => n === 'day_report').length;
    await page.evaluate((t) => {
      window.__KELTO_FAKE__.emit('auto-summary-done', { ok: true, duration_ms: 1, kind: 'day', key: t });
      window.dispatchEvent(new Event('focus'));
    }, TODAY);
    await page.waitForFunction((n) => window.__calls.filter(([, name]) => name === 'day_report').length > n, {}, reads);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await error_line(), shown);
    assert.match(await text_of(page, '[data-report="day"]'), /로그인 버그를 잡고/);
    await page.screenshot({ path: screenshot_path('summary-refresh-failed') });

    // The next make that succeeds leaves none.
    await page.evaluate(() => (window.__answers.day_report = { $hold: true }));
    await page.click('[data-generate="refresh"] button');
    await page.waitForSelector('[data-generate="busy"]');
    await page.evaluate((r) => window.__release('day_report', r), { ...rich_day(), generated_at: 400 });
    await page.waitForSelector('[data-generate="refresh"] button');
    assert.equal(await error_line(), null);

    // Failed again, then the day is left and shown again: the stored report
    // alone.
    await fail_once(500);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').textContent === '3월 11일 (화)');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((t) => document.querySelector('[data-summary-screen]').dataset.date === t, {}, TODAY);
    await page.waitForFunction(() => document.querySelector('[data-report="day"]')?.textContent.includes('로그인 버그를 잡고'));
    assert.equal(await error_line(), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('steps days with the arrows and keys, never past today', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
    await page.waitForSelector('[data-report="day"]');
    assert.equal(await page.$eval('button[aria-label="다음 날"]', (b) => b.disabled), true);
    assert.equal(await page.$eval('[data-today]', (b) => b.disabled), true);
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.$eval('[data-summary-screen]', (e) => e.dataset.date), TODAY);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').textContent === '3월 11일 (화)');
    assert.deepEqual((await calls(page)).filter(([, n]) => n === 'day_report').at(-1)[2], { date: '2025-03-11', mode: 'records' });
    await page.click('[data-today]');
    await page.waitForFunction((t) => document.querySelector('[data-summary-screen]').dataset.date === t, {}, TODAY);
    assert.equal(await page.$eval('[data-summary-screen]', (e) => e.dataset.kind), 'day');
    await page.close();
  });
});

// The scheduler makes and saves a report while the screen already shows
// that period without one: the screen shows it as soon as the event says it
// was saved, without leaving and coming back, in the day and the week view.
describe('a report the scheduler saved', () => {
  it('shows on the open screen at once', async () => {
    const unmade_day = { ...rich_day(), summary: null };
    const unmade_week = { ...WEEK, summary: null };
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, day_report: unmade_day, week_report: unmade_week },
    });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    assert.match(await text_of(page, '[data-report="day"]'), /아직 요약을 만들지 않았습니다\./);
    const saved = (answer, payload) =>
      page.evaluate(
        (answer, payload) => {
          Object.assign(window.__answers, answer);
          window.__KELTO_FAKE__.emit('auto-summary-done', payload);
        },
        answer,
        payload,
      );
    await saved({ day_report: { ...rich_day(), generated_at: 200 } }, { ok: true, duration_ms: 9000, kind: 'day', key: TODAY });
    await page.waitForFunction(() => document.querySelector('[data-report="day"]').textContent.includes('로그인 버그를 잡고'), {
      timeout: 5000,
    });
    assert.doesNotMatch(await text_of(page, '[data-report="day"]'), /아직 요약을 만들지 않았습니다/);
    assert.deepEqual((await calls(page)).filter(([, n]) => n === 'day_report').at(-1)[2], { date: TODAY, mode: 'records' });
    await screenshots_at_sizes(page, 'summary-scheduled-day', '[data-report="day"] h1');
    await page.setViewport({ width: 1200, height: 900, deviceScaleFactor: 1 });
    await set_theme(page, 'light');

    await page.click('[data-tab="week"]');
    await page.waitForSelector('[data-report="week"]');
    assert.doesNotMatch(await text_of(page, '[data-report="week"]'), /로그인과 API를 정리한 주/);
    const lists = (await calls(page)).filter(([, n]) => n === 'list_reports').length;
    await saved({ week_report: { ...WEEK, generated_at: 60 } }, { ok: true, duration_ms: 9000, kind: 'week', key: '2025-03-10' });
    await page.waitForFunction(() => document.querySelector('[data-report="week"]').textContent.includes('로그인과 API를 정리한 주'), {
      timeout: 5000,
    });
    // The calendar's history is read again with it.
    assert.ok((await calls(page)).filter(([, n]) => n === 'list_reports').length > lists);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// A report run the page did not start (the scheduler's) for the day shown:
// the screen shows it under way as it shows its own, known from the start
// and from the native side's event, and its key starts no second run.
describe('a run under way that the page did not start', () => {
  it('shows as its own run would, and the report key starts nothing', async () => {
    const started = Date.now() - 12_000;
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: {
        ...ANSWERS,
        day_report: { ...rich_day(), summary: null },
        running_reports: [{ kind: 'day', key: TODAY, started_ms: started }],
      },
    });
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForSelector('[data-report="day"] [data-generate="busy"]');
    // Counted from when the run started, not from when the page learnt of it.
    const line = await text_of(page, '[data-generate="busy"]');
    assert.match(line, /^요약 만드는 중 · \d+초$/);
    assert.ok(Number(line.match(/(\d+)초/)[1]) >= 12, line);
    assert.equal(await page.$('[data-generate="make"]'), null);
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`summary-outside-run-${theme}`) });
    }
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyR');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    const made = async () => (await calls(page)).filter(([, n, a]) => n === 'day_report' && a.mode !== 'records').length;
    assert.equal(await made(), 0);

    // Another day's run says nothing about this one; the run's end brings
    // what it stored, with no press at all.
    await page.evaluate(() => window.__KELTO_FAKE__.emit('report-runs', [{ kind: 'day', key: '2025-03-01', started_ms: 1 }]));
    await page.waitForSelector('[data-report="day"] [data-generate="make"]');
    await page.evaluate((t, s) => window.__KELTO_FAKE__.emit('report-runs', [{ kind: 'day', key: t, started_ms: s }]), TODAY, started);
    await page.waitForSelector('[data-report="day"] [data-generate="busy"]');
    await page.evaluate((r) => {
      window.__answers.day_report = r;
      window.__KELTO_FAKE__.emit('report-runs', []);
    }, { ...rich_day(), generated_at: 300 });
    await page.waitForFunction(() => document.querySelector('[data-report="day"]').textContent.includes('로그인 버그를 잡고'), {
      timeout: 5000,
    });
    assert.equal(await page.$('[data-generate="busy"]'), null);
    assert.equal(await made(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// Last week's summary under way (the scheduler makes it on Monday) in a
// week whose weekend has marks: the calendar's line for the run covers none
// of them, at any window size or zoom.
describe('a week run under way in the calendar', () => {
  it('stands under the days, clear of every mark and number of the row', async () => {
    const history = {
      ...HISTORY,
      days: [
        ...HISTORY.days,
        { date: '2025-03-07', headline: '금요일', minutes: 60, commits: 1, waiting: 1, issues: 1 },
        { date: '2025-03-08', headline: '주말 작업', minutes: 60, commits: 1, waiting: 2, issues: 1 },
        { date: '2025-03-09', headline: '주말 작업 2', minutes: 60, commits: 1, waiting: 3, issues: 2 },
      ],
    };
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, list_reports: history, running_reports: [{ kind: 'week', key: '2025-03-03', started_ms: Date.now() }] },
    });
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForSelector('[data-report="day"]');
    await page.click('[data-tab="week"]');
    const row = '[data-week="2025-03-03"]';
    await page.waitForSelector(`${row} [data-day="2025-03-09"] [data-marks]`);
    await page.waitForSelector(`${row} [data-week-running]`);
    assert.equal(await text_of(page, `${row} [data-week-running]`), '주간 요약 만드는 중');
    for (const [width, height, deviceScaleFactor] of WINDOW_SIZES) {
      await page.setViewport({ width, height, deviceScaleFactor });
      const clash = await page.$eval(row, (r) => {
        const box = (e) => e.getBoundingClientRect();
        const line = box(r.querySelector('[data-week-running]'));
        const row_box = box(r);
        const bad = [];
        if (line.bottom > row_box.bottom + 0.5 || line.right > row_box.right + 0.5) bad.push('outside its row');
        for (const cell of r.querySelectorAll('[data-day]')) {
          for (const part of cell.querySelectorAll('*')) {
            if (part.children.length > 0 || part.textContent.trim() === '') continue;
            const b = box(part);
            if (b.left < line.right && line.left < b.right && b.top < line.bottom && line.top < b.bottom)
              bad.push(`${cell.dataset.day}: ${part.textContent.trim()}`);
          }
        }
        return bad;
      });
      assert.deepEqual(clash, [], `${width} x ${height} at ${deviceScaleFactor}`);
    }
    await page.setViewport({ width: 720, height: 480 });
    await page.$eval(row, (e) => e.scrollIntoView({ block: 'center' }));
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`summary-week-run-720-${theme}`) });
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('week and month', () => {
  it('the week tab shows the Wednesday\'s week, its calendar marks, the strip, and opens a day', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    await page.click('[data-tab="week"]');
    await page.waitForSelector('[data-report="week"]');
    assert.equal(await text_of(page, '[data-period-title]'), '3월 10일~16일');
    assert.deepEqual((await calls(page)).filter(([, n]) => n === 'week_report').at(-1)[2], { date: '2025-03-10', mode: 'records' });
    const rows = await page.$$eval('[data-week]', (els) => els.map((e) => [e.dataset.week, e.getAttribute('aria-pressed'), e.disabled]));
    assert.deepEqual(rows, [
      ['2025-02-24', 'false', false],
      ['2025-03-03', 'false', false],
      ['2025-03-10', 'true', false],
      ['2025-03-17', 'false', true],
      ['2025-03-24', 'false', true],
      ['2025-03-31', 'false', true],
    ]);
    // History marks only on days of the shown month.
    await page.waitForSelector('[data-week="2025-03-10"] [data-day="2025-03-10"] [data-marks]');
    assert.equal(await text_of(page, '[data-week="2025-03-10"] [data-day="2025-03-10"] [data-marks]'), '남은 일 2');
    assert.equal(await text_of(page, '[data-week="2025-03-10"] [data-day="2025-03-11"] [data-marks]'), '막힘 1');
    assert.equal(await page.$('[data-week="2025-02-24"] [data-day="2025-02-28"] [data-marks]'), null);
    const strip = await page.$$eval('[data-strip-day]', (els) => els.map((e) => e.disabled));
    assert.deepEqual(strip, [false, false, true, true, true, true, true]);
    await page.screenshot({ path: screenshot_path('summary-week'), fullPage: true });
    await page.click('[data-strip-day="2025-03-11"]');
    await page.waitForFunction(() => document.querySelector('[data-summary-screen]').dataset.kind === 'day');
    assert.equal(await page.$eval('[data-summary-screen]', (e) => e.dataset.date), '2025-03-11');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a week\'s time blocks show the shares its exported note shows: whole percent, halves up', async () => {
    // 184 and 136 of 320 minutes are 57.5 % and 42.5 %: 58 and 43, as the
    // Markdown export writes them.
    const week = {
      ...WEEK,
      days: [line('2025-03-10', 200, '로그인 버그 재현', { web: 150, api: 50 }), line('2025-03-11', 120, null, { api: 120 })],
      summary: {
        ...WEEK.summary,
        time: [
          { label: '리뷰', project: 'api', turns: [], note: '', minutes: 184 },
          { label: '로그인', project: 'web', turns: [], note: '', minutes: 136 },
        ],
      },
    };
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: { ...ANSWERS, week_report: week } });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    await page.click('[data-tab="week"]');
    await page.waitForSelector('[data-report="week"] [data-block="1"]');
    assert.equal(await text_of(page, '[data-report="week"] [data-block="0"] [data-block-figures]'), '3시간 4분 · 58%');
    assert.equal(await text_of(page, '[data-report="week"] [data-block="1"] [data-block-figures]'), '2시간 16분 · 43%');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the month tab shows the grid, totals and open items, and closes an item by hand', async () => {
    const answers = {
      ...ANSWERS,
      close_open_item: OPEN_ITEMS.filter((i) => i.id !== 'o2'),
      // One day whose report does not parse, one whose damaged file was kept aside and replaced.
      list_reports: { ...HISTORY, unreadable: ['2025-03-06', '2025-03-10'] },
    };
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    await page.click('[data-tab="month"]');
    await page.waitForSelector('[data-report="month"]');
    assert.equal(await text_of(page, '[data-period-title]'), '2025년 3월');
    assert.equal(await text_of(page, 'main h1'), '아직 월간 요약을 만들지 않았습니다.');
    assert.equal(await page.$('[data-strip]'), null);
    const cells = await page.$$eval('[data-month-grid] [data-day]', (els) => els.map((e) => [e.dataset.day, e.disabled]));
    assert.equal(cells.length, 42);
    assert.deepEqual(cells[0], ['2025-02-24', true]);
    assert.deepEqual(cells.find(([d]) => d === TODAY), [TODAY, false]);
    assert.deepEqual(cells.find(([d]) => d === '2025-03-13'), ['2025-03-13', true]);
    await page.waitForFunction(() => document.querySelector('[data-month-grid]').textContent.includes('기록된 날 2'));
    const unreadable = await page.$$eval('[data-month-grid] [data-day]:has([data-unreadable])', (els) =>
      els.map((e) => e.dataset.day),
    );
    assert.deepEqual(unreadable, ['2025-03-06', '2025-03-10']);
    // Nothing else is known of a day that is only unreadable: no time shown.
    assert.equal(await text_of(page, '[data-month-grid] [data-day="2025-03-06"]'), '6읽지 못한 보고서');
    await page.waitForSelector('[data-open-item="o2"]');
    const groups = await page.$$eval('#open-items h3', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(groups, ['web', 'api']);
    assert.deepEqual(
      await page.$$eval('#open-items li', (ls) => ls.map((l) => l.dataset.openItem)),
      ['o2', 'o1', 'o3'],
    );
    await page.screenshot({ path: screenshot_path('summary-month'), fullPage: true });
    await page.hover('[data-open-item="o2"]');
    await page.click('[data-open-item="o2"] button');
    await page.waitForFunction(() => !document.querySelector('[data-open-item="o2"]'));
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'close_open_item')[2], { id: 'o2' });
    // Scrolled down to the list: the cell may sit under the sticky header.
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
    await page.click('[data-month-grid] [data-day="2025-03-10"]');
    await page.waitForFunction(() => document.querySelector('[data-summary-screen]').dataset.date === '2025-03-10');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('keyboard focus', () => {
  // The day report in the window sizes and zooms users give it, as CSS
  // pixels: a zoomed web view lays the page out in a smaller CSS viewport.
  const VIEWS = [
    { name: '1024x700', width: 1024, height: 700, scale: 1 },
    { name: '720x480 at 150 %', width: 480, height: 320, scale: 1.5 },
    { name: '1024x700 at 200 %', width: 512, height: 350, scale: 2 },
    { name: '720x480 at 200 %', width: 360, height: 240, scale: 2 },
  ];

  // The focused control, and whether the point at its centre shows it: a
  // control under the sticky bars (or outside the window) shows something else.
  const focused_in_sight = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return { name: null, seen: true };
      const r = el.getBoundingClientRect();
      const x = Math.min(Math.max(r.left + r.width / 2, 0), window.innerWidth - 1);
      const y = r.top + Math.min(r.height / 2, 8);
      const hit = y >= 0 && y < window.innerHeight ? document.elementFromPoint(x, y) : null;
      const name = (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 30);
      return { name, seen: hit !== null && (hit === el || el.contains(hit)) };
    });

  for (const view of VIEWS) {
    it(`at ${view.name} every control that Tab and Shift+Tab reach is in sight`, async () => {
      const { page, errors } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
      await page.setViewport({ width: view.width, height: view.height, deviceScaleFactor: view.scale });
      await page.waitForSelector('[data-report="day"] [data-timeline]');
      // The sticky date bar stays one row, so it never takes the window.
      const header = await page.$eval('[data-period-header]', (h) => {
        // Children whose boxes share no height stand on different rows.
        const boxes = [...h.children].map((c) => c.getBoundingClientRect()).sort((a, b) => a.top - b.top);
        let rows = 0;
        let bottom = -Infinity;
        for (const b of boxes) {
          if (b.top >= bottom - 1) rows += 1;
          bottom = Math.max(bottom, b.bottom);
        }
        return { rows, height: h.getBoundingClientRect().height };
      });
      await page.screenshot({ path: screenshot_path(`summary-focus-${view.width}x${view.height}-top`) });
      assert.equal(header.rows, 1, JSON.stringify(header));
      const hidden = [];
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 60; i++) {
          if (key === 'Tab') await page.keyboard.press('Tab');
          else {
            await page.keyboard.down('Shift');
            await page.keyboard.press('Tab');
            await page.keyboard.up('Shift');
          }
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const f = await focused_in_sight(page);
          if (!f.seen) hidden.push(`${key} ${i + 1}: ${f.name}`);
        }
      }
      assert.deepEqual(hidden, []);
      await page.screenshot({ path: screenshot_path(`summary-focus-${view.width}x${view.height}`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('period bar at 720 x 480 and 200 %', () => {
  // The title's shown text, its full form, and whether an ellipsis cuts it.
  const title = (page) =>
    page.$eval('[data-period-title]', (h) => ({
      shown: h.textContent,
      full: h.title,
      cut: h.scrollWidth > h.clientWidth,
    }));

  it('a title too long for the bar takes its short form, which still names the period', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: ANSWERS,
      setup: (p) => p.setViewport({ width: 360, height: 240, deviceScaleFactor: 2 }),
    });
    await page.waitForSelector('[data-period-title]');
    const day = await title(page);
    assert.equal(day.full, '3월 12일 (수) · 오늘');
    assert.ok(['3/12 (수) · 오늘', '3/12 오늘'].includes(day.shown) && !day.cut, JSON.stringify(day));
    await page.screenshot({ path: screenshot_path('small-summary-title-day-light') });

    await page.click('[data-tab="week"]');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').title === '3월 10일~16일');
    assert.deepEqual(await title(page), { shown: '3/10~16', full: '3월 10일~16일', cut: false });
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`small-summary-title-week-${theme}`) });
    }
    await set_theme(page, 'light');

    await page.click('[data-tab="month"]');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').title === '2025년 3월');
    // The scroll bar's room is kept, so even this month takes its short form.
    assert.deepEqual(await title(page), { shown: '2025/3', full: '2025년 3월', cut: false });
    for (let i = 0; i < 3; i++) await page.click('button[aria-label="이전 달"]');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').title === '2024년 12월');
    assert.deepEqual(await title(page), { shown: '2024/12', full: '2024년 12월', cut: false });
    await page.screenshot({ path: screenshot_path('small-summary-title-month-light') });

    // The bar stays while the page scrolls, and leaves most of it in sight.
    const share = await stuck_share(page);
    assert.ok(share <= 0.2, `${Math.round(share * 100)} % covered`);
    // A wider window brings the written form back.
    await page.setViewport({ width: 1024, height: 700 });
    await page.waitForFunction(() => document.querySelector('[data-period-title]').textContent === '2024년 12월');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// As a desktop draws them: the main column's scroll bar takes its width from
// the period bar, as in the app.
describe('period bar at 720 x 480 and 200 % beside a scroll bar', () => {
  const shown = browser_suite({ scrollbars: true });
  const DEC_TODAY = '2026-12-16'; // a Wednesday

  // Digits are tabular: four months back hold every width a day's title has
  // (one- and two-digit months and days, every weekday).
  it('each day of four months and each week and month of a year has a title that fits before any ellipsis, its full form kept', async () => {
    const { page, errors } = await open_page(shown.browser, shown.origin, {
      answers: {
        ...ANSWERS,
        today: { date: DEC_TODAY, week_start: '2026-12-14' },
        // A day with records and no summary yet: tall enough to scroll.
        day_report: { ...rich_day(), summary: null },
        // No data: the week and month are their calendars and an empty state.
        week_report: { ...WEEK, days: [], summary: null },
        month_report: MONTH,
        list_reports: { days: [], weeks: [] },
      },
      setup: (p) => p.setViewport({ width: 360, height: 240, deviceScaleFactor: 2 }),
    });
    await page.waitForSelector('[data-period-title]');
    const title = () =>
      page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const h = document.querySelector('[data-period-title]');
        const main = document.querySelector('main');
        return {
          shown: h.textContent,
          full: h.title,
          label: h.getAttribute('aria-label'),
          cut: h.scrollWidth > h.clientWidth || h.textContent.includes('…'),
          box: Math.round(h.getBoundingClientRect().width),
          bar: main.offsetWidth - main.clientWidth,
        };
      });
    const cut = [];
    let shots = 0;
    // Steps back through `count` periods with ←, checking each title.
    const walk = async (count, shot) => {
      for (let i = 0; i < count; i++) {
        const t = await title();
        assert.ok(t.bar > 0, `no scroll bar at ${t.full}`);
        assert.equal(t.label, t.full);
        if (t.cut) cut.push(`${t.shown} (${t.full}, ${t.box} px)`);
        if (shot(t, i)) {
          for (const theme of ['light', 'dark']) {
            await set_theme(page, theme);
            await page.screenshot({ path: screenshot_path(`small-summary-title-${t.full.replace(/[^0-9~]+/g, '-')}-${theme}`) });
            shots++;
          }
          await set_theme(page, 'light');
        }
        await page.keyboard.press('ArrowLeft');
        await page.waitForFunction((f) => document.querySelector('[data-period-title]').title !== f, {}, t.full);
      }
    };
    const first = await title();
    assert.equal(first.full, '12월 16일 (수) · 오늘');
    await walk(120, (_, i) => i === 0);
    await page.click('[data-tab="week"]');
    await page.click('[data-today]');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').title === '12월 14일~20일');
    await walk(56, (t) => t.full === '11월 30일~12월 6일' || t.full === '12월 29일~1월 4일');
    await page.click('[data-tab="month"]');
    await page.click('[data-today]');
    await page.waitForFunction(() => document.querySelector('[data-period-title]').title === '2026년 12월');
    await walk(24, (_, i) => i === 0);
    assert.deepEqual(cut, []);
    assert.equal(shots, 8);
    assert.deepEqual(errors, []);
    await page.close();
  });
});


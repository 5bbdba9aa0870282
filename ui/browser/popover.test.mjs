// The popover in Chromium with a fake command transport: the sessions that
// need the user first, the limits line, and the ways into the main window.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, browser_suite, open_page, screenshot_path, set_theme, text_of } from './harness.mjs';
import { counters, entry, NOW, sample_board } from './fixtures/board.mjs';

const suite = browser_suite();

const window_ = (p) => ({ used_percent: p, resets_at: null });
const LIMITS = [
  { agent: 'claude', label: 'Claude Code', five_hour: window_(63.2), weekly: window_(18.9), spend: null, at: 1 },
  { agent: 'codex', label: 'Codex (Vimo)', five_hour: window_(41.6), weekly: window_(12.2), spend: null, at: 1 },
];
const TODAY = {
  total: { cost: 12.345, tokens: { input: 1000, output: 2000, cache_read: 3_000_000, cache_write_5m: 0, cache_write_1h: 0 } },
};

async function open_popover(answers = {}) {
  const opened = await open_page(suite.browser, suite.origin, {
    label: 'popover',
    answers: {
      board_now: sample_board(),
      usage_limits: LIMITS,
      usage_report: TODAY,
      get_settings: { settings: { show_cost: true } },
      open_main: null,
      ...answers,
    },
  });
  await opened.page.setViewport({ width: 380, height: 520 });
  await opened.page.waitForSelector('[data-view="popover"]');
  return opened;
}

const count = async (page, name) => (await calls(page)).filter(([, n]) => n === name).length;

describe('popover', () => {
  it('lists the sessions that need the user first, then the rest, with the limits and today’s cost', async () => {
    const { page, errors } = await open_popover();
    await page.waitForSelector('[data-row]');
    assert.equal(await text_of(page, '[data-slot="waiting-count"]'), '나를 기다리는 세션 2');
    assert.deepEqual(await page.$$eval('[data-row]', (els) => els.map((e) => e.dataset.row)), [
      'claude:a1b2c3d4e5f6',
      'claude:done0001abcd',
      'claude:run00001abcd',
      'codex:cdx00001abcd',
    ]);
    assert.equal(
      await text_of(page, '[data-row="claude:a1b2c3d4e5f6"]'),
      '로그인 폼 검증 추가허락 필요 · web12분 전',
    );
    assert.equal(await text_of(page, '[data-row="codex:cdx00001abcd"]'), 'API 페이지네이션작업 중 · api3시간 전');
    // One separator, between the last row that needs the user and the first that does not.
    const separated = await page.$$eval('[data-separator]', (els) =>
      els.map((e) => e.nextElementSibling.dataset.row),
    );
    assert.deepEqual(separated, ['claude:run00001abcd']);
    await page.waitForFunction(() => document.querySelector('[data-slot="limits"]')?.textContent.includes('오늘'));
    assert.equal(
      await text_of(page, '[data-slot="limits"]'),
      'Claude Code 5시간 63% · 주간 19% · Codex 5시간 42% · 주간 12% · 오늘 $12.35',
    );
    assert.deepEqual((await calls(page)).find(([, n]) => n === 'usage_report')[2], { days: 1, end: null });
    // Two accounts fill the line: the accounts give way, today's spending stays whole.
    const today = await page.$eval('[data-slot="today"]', (e) => {
      const line = e.parentElement.getBoundingClientRect();
      const box = e.getBoundingClientRect();
      return { inside: box.left >= line.left && box.right <= line.right + 0.5, fits: e.scrollWidth <= e.clientWidth + 0.5 };
    });
    assert.deepEqual(today, { inside: true, fits: true });
    assert.deepEqual(errors, []);
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`popover-${theme}`) });
    }
    await page.close();
  });

  // 190 px: the popover's 380 at 200 % zoom.
  for (const width of [380, 190]) {
    it(`a line too long for ${width} px wraps between its figures: each whole and in sight, the fullest first`, async () => {
      const { page } = await open_popover({
        usage_limits: [
          { ...LIMITS[0], five_hour: window_(63), weekly: window_(41) },
          { ...LIMITS[1], five_hour: window_(43), weekly: window_(85) },
        ],
      });
      await page.setViewport({ width, height: width === 380 ? 520 : 260 });
      await page.waitForFunction(() => document.querySelector('[data-slot="limits"]')?.textContent.includes('오늘'));
      const line = await page.$eval('[data-slot="limits"]', (box) => {
        const outer = box.getBoundingClientRect();
        const figures = [...box.querySelectorAll('span')].map((s) => {
          const r = s.getBoundingClientRect();
          const lines = new Set([...s.getClientRects()].map((q) => Math.round(q.top))).size;
          // Whole: on one line, inside the line's box, and not cut by an ellipsis.
          const cut = s.scrollWidth > s.clientWidth + 0.5;
          return { text: s.textContent, whole: lines === 1 && !cut && r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5 };
        });
        const rows = new Set(figures.map((_, i) => Math.round(box.querySelectorAll('span')[i].getBoundingClientRect().top))).size;
        return { text: box.textContent, figures, rows, clipped: box.scrollWidth > box.clientWidth + 0.5 };
      });
      assert.equal(line.text, 'Codex 주간 85% · 5시간 43% · Claude Code 5시간 63% · 주간 41% · 오늘 $12.35');
      assert.deepEqual(
        line.figures.filter((f) => !f.whole),
        [],
        JSON.stringify(line.figures),
      );
      assert.equal(line.clipped, false);
      assert.ok(line.rows > 1, `${line.rows} rows`);
      for (const theme of ['light', 'dark']) {
        await set_theme(page, theme);
        await page.screenshot({ path: screenshot_path(`popover-limits-${width}-${theme}`) });
      }
      await page.close();
    });
  }

  it('every row and button opens the main window on its screen; "앱 열기" where the user left it', async () => {
    const { page } = await open_popover();
    await page.waitForSelector('[data-row]');
    await page.click('[data-row="codex:cdx00001abcd"]');
    const footer = await page.$$('footer button');
    await footer[0].click();
    await footer[1].click();
    const opened = (await calls(page)).filter(([, n]) => n === 'open_main').map(([, , a]) => a.screen);
    assert.deepEqual(opened, ['status', 'today', null]);
    await page.close();
  });

  // Today's spending spent on meanwhile: showing the popover shows the new
  // figure at once, as the main window does, not after the 5-minute poll.
  it('showing the popover reads the board, the limits and today’s use at once', async () => {
    const { page } = await open_popover();
    await page.waitForFunction(() => document.querySelector('[data-slot="limits"]')?.textContent.includes('오늘 $12.35'));
    const before = [await count(page, 'board_now'), await count(page, 'usage_limits'), await count(page, 'usage_report')];
    await page.evaluate(() => {
      window.__answers.usage_report = { total: { ...window.__answers.usage_report.total, cost: 12.99 } };
      window.__KELTO_FAKE__.emit('popover-shown', null);
    });
    await page.waitForFunction(() => document.querySelector('[data-slot="limits"]').textContent.includes('오늘 $12.99'), {
      timeout: 5000,
    });
    const after = [await count(page, 'board_now'), await count(page, 'usage_limits'), await count(page, 'usage_report')];
    assert.ok(after[0] > before[0]);
    assert.equal(after[1], before[1] + 1);
    assert.equal(after[2], before[2] + 1);
    await page.close();
  });

  it('with only ended, seen sessions and no use today: the empty message and no limits line', async () => {
    const ended = {
      now: 5,
      worktrees: [{ root: '/r', branch: null, dirty: null, entries: [{ ...sample_board().worktrees[1].entries[1] }] }],
      counters,
    };
    const { page } = await open_popover({
      board_now: ended,
      usage_limits: [],
      usage_report: { total: { cost: 0, tokens: { input: 0, output: 0, cache_read: 0, cache_write_5m: 0, cache_write_1h: 0 } } },
    });
    await page.waitForFunction(() => document.querySelector('[data-slot="sessions"]').textContent === '떠 있는 세션이 없습니다.');
    assert.equal(await text_of(page, '[data-slot="waiting-count"]'), '기다리는 세션 없음');
    assert.equal(await page.$('[data-slot="limits"]'), null);
    await page.close();
  });

  it('shows today in tokens when costs are hidden, and works while the usage report is not built', async () => {
    const { page } = await open_popover({ get_settings: { settings: { show_cost: false } } });
    await page.waitForFunction(() => document.querySelector('[data-slot="limits"]')?.textContent.endsWith('오늘 3M'));
    await page.close();
    const missing = await open_popover({ usage_report: { $reject: '아직 만들어지지 않은 명령입니다: usage_report' } });
    await missing.page.waitForSelector('[data-slot="limits"]');
    assert.equal(
      await text_of(missing.page, '[data-slot="limits"]'),
      'Claude Code 5시간 63% · 주간 19% · Codex 5시간 42% · 주간 12%',
    );
    assert.deepEqual(missing.errors, []);
    await missing.page.close();
  });

  it('↑ and ↓ move the focus from row to row, and the list scrolls with it', async () => {
    const many = {
      now: NOW,
      worktrees: [
        {
          root: '/home/dev/web',
          branch: null,
          dirty: null,
          entries: Array.from({ length: 12 }, (_, i) => entry({ session: `s${String(i).padStart(2, '0')}`, title: `세션 ${i + 1}` })),
        },
      ],
      counters,
    };
    const { page, errors } = await open_popover({ board_now: many });
    await page.setViewport({ width: 380, height: 300 });
    await page.waitForSelector('[data-row]');
    // The focused row, and whether the list shows it whole.
    const focus = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const list = document.querySelector('[data-slot="sessions"]').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return { row: el.dataset.row ?? null, seen: r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5 };
      });
    // From no row, ↓ takes the first one.
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focus(), { row: 'claude:s00', seen: true });
    for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focus(), { row: 'claude:s09', seen: true });
    assert.ok((await page.$eval('[data-slot="sessions"]', (e) => e.scrollTop)) > 0, 'the list scrolled');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focus(), { row: 'claude:s11', seen: true });
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focus(), { row: 'claude:s10', seen: true });
    for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focus(), { row: 'claude:s00', seen: true });
    assert.equal(await page.$eval('[data-slot="sessions"]', (e) => e.scrollTop), 0);
    // Enter on the focused row opens the board, as a click does.
    await page.keyboard.press('Enter');
    assert.deepEqual((await calls(page)).filter(([, n]) => n === 'open_main').map(([, , a]) => a.screen), ['status']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('End, Home, PageDown and PageUp move the focus with the list', async () => {
    const many = {
      now: NOW,
      worktrees: [
        {
          root: '/home/dev/web',
          branch: null,
          dirty: null,
          entries: Array.from({ length: 30 }, (_, i) => entry({ session: `s${String(i).padStart(2, '0')}`, title: `세션 ${i + 1}` })),
        },
      ],
      counters,
    };
    const { page, errors } = await open_popover({ board_now: many });
    await page.setViewport({ width: 380, height: 300 });
    await page.waitForSelector('[data-row]');
    const state = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const box = document.querySelector('[data-slot="sessions"]');
        const list = box.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return {
          row: el.dataset.row ?? null,
          seen: r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5,
          top: box.scrollTop,
        };
      });
    await page.keyboard.press('End');
    let s = await state();
    assert.deepEqual([s.row, s.seen], ['claude:s29', true]);
    assert.ok(s.top > 0);
    await page.keyboard.press('Home');
    assert.deepEqual(await state(), { row: 'claude:s00', seen: true, top: 0 });
    // A page down moves the focus a page on and the list a page with it.
    const seen_rows = [];
    let last_top = 0;
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('PageDown');
      s = await state();
      assert.ok(s.seen, JSON.stringify(s));
      assert.ok(s.top >= last_top, JSON.stringify(s));
      last_top = s.top;
      seen_rows.push(s.row);
    }
    assert.ok(seen_rows[0] !== 'claude:s00' && seen_rows[1] !== seen_rows[0], seen_rows.join());
    assert.equal(seen_rows.at(-1), 'claude:s29');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('PageUp');
      s = await state();
      assert.ok(s.seen, JSON.stringify(s));
    }
    assert.deepEqual(await state(), { row: 'claude:s00', seen: true, top: 0 });
    await page.screenshot({ path: screenshot_path('popover-page-keys') });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// The usage screen in Chromium with a fake command transport: spans, steps,
// the chart's bars and tooltip, a day opened from the chart, limits and budget.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_suite, calls, open_page, screenshot_path, screenshots_at_sizes, set_theme, stuck_share } from './harness.mjs';

const suite = browser_suite();

// Runs in the page: answers usage_report from its arguments, the way the app
// does, over a month of made-up days with two days whose transcripts are gone.
function install_usage_fake(options) {
  const fake = window.__KELTO_FAKE__;
  const plain = fake.invoke;
  const pad = (n) => String(n).padStart(2, '0');
  const key = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const tokens = (n) => ({ input: n, output: Math.round(n / 4), cache_read: n * 3, cache_write_5m: 0, cache_write_1h: 0 });
  const usage = (cost, n, unpriced = 0) => ({
    tokens: tokens(n),
    cost,
    unpriced,
    by_model: {},
    by_hour: Array.from({ length: 24 }, (_, h) => (h >= 9 && h <= 18 ? +(cost / 10).toFixed(2) : 0)),
  });
  const group = (name, cost, n, days, unpriced = 0) => ({
    name,
    usage: usage(cost, n, unpriced),
    series_cost: Array.from({ length: days }, (_, i) => +(cost * ((i % 5) + 1) / 15).toFixed(2)),
    series_tokens: Array.from({ length: days }, (_, i) => Math.round((n * ((i % 4) + 1)) / 10)),
  });
  const lost = new Set(['2025-02-20', '2025-03-03']);
  const quiet = new Set(['2025-03-08']);
  window.__usage_report = (days, end) => {
    const span = days < 2 ? 1 : days;
    const last = end && end < '2025-03-10' ? end : '2025-03-10';
    const [y, m, d] = last.split('-').map(Number);
    const dates = Array.from({ length: span }, (_, i) => key(new Date(y, m - 1, d - (span - 1 - i))));
    const known = dates.filter((x) => !lost.has(x));
    const day_rows = known.map((date, i) => {
      const cost = quiet.has(date) ? 0 : +(3 + ((i * 7) % 11) * 1.3).toFixed(2);
      return { date, usage: usage(cost, quiet.has(date) ? 0 : 400_000 + i * 31_000), minutes: quiet.has(date) ? 0 : 40 + ((i * 13) % 200) };
    });
    const cost = day_rows.reduce((s, r) => s + r.usage.cost, 0);
    const n = day_rows.reduce((s, r) => s + r.usage.tokens.input, 0);
    const total = usage(+cost.toFixed(2), n, 52_000);
    // A day priced again after a price change whose hours could not be
    // rebuilt: its cost stands, its hours are unknown.
    if (span === 1 && options.no_hours === last) total.by_hour = [];
    return {
      end: last,
      days: day_rows,
      total,
      active_minutes: day_rows.reduce((s, r) => s + r.minutes, 0),
      by_project: Array.from({ length: 8 }, (_, i) =>
        group(['kelto', 'webapp', 'infra', 'notes', 'api-gateway', 'design', 'scratch', 'dotfiles'][i], +(cost / (i + 2)).toFixed(2), Math.round(n / (i + 2)), span),
      ),
      by_model: [
        group('claude-opus-4-1', +(cost * 0.7).toFixed(2), Math.round(n * 0.5), span),
        group('gpt-5-codex', +(cost * 0.3).toFixed(2), Math.round(n * 0.3), span),
        group('local-llama', 0, 52_000, span, 52_000),
      ],
      by_agent: [group('claude', +(cost * 0.7).toFixed(2), Math.round(n * 0.6), span), group('codex', +(cost * 0.3).toFixed(2), Math.round(n * 0.4), span)],
      unknown_days: dates.filter((x) => lost.has(x)),
      month_cost: 170.5,
      month_tokens: 48_000_000,
      monthly_budget: options.budget,
      prices_as_of: '2025-02-01',
    };
  };
  fake.invoke = (name, args) => {
    if (name !== 'usage_report') return plain(name, args);
    window.__calls.push(['invoke', name, args]);
    const answer = window.__usage_report(args.days, args.end);
    const wait = options.slow_days === args.days ? 400 : 0;
    return new Promise((resolve) => setTimeout(() => resolve(answer), wait));
  };
}

const SETTINGS = (show_cost) => ({
  settings: { show_cost, monthly_budget: 200 },
  statusline: 'on',
  statusline_projects: [
    { root: '/home/dev/webapp', wrapped: false },
    { root: '/home/dev/infra/', wrapped: false },
  ],
});

const LIMITS = [
  { agent: 'codex', label: 'Codex', five_hour: { used_percent: 79.6, resets_at: null }, weekly: { used_percent: 91, resets_at: Date.now() + 3 * 86_400_000 }, spend: null, at: 0 },
];

async function open_usage({ show_cost = true, budget = 200, slow_days = null, limits = LIMITS, view = { width: 1280, height: 900 }, no_hours = null } = {}) {
  const opened = await open_page(suite.browser, suite.origin, {
    answers: { get_settings: SETTINGS(show_cost), usage_limits: limits },
    setup: (page) => page.evaluateOnNewDocument(install_usage_fake, { budget, slow_days, no_hours }),
  });
  const { page } = opened;
  await page.setViewport(view);
  await page.waitForSelector('[data-view="main"]');
  await page.click('[data-nav="usage"]');
  await page.waitForSelector('[data-screen-view="usage"]');
  return opened;
}

const title = (page) => page.$eval('[data-usage-title]', (e) => e.textContent);
const h1 = (page) => page.$eval('main h1', (e) => e.textContent);
const usage_calls = async (page) => (await calls(page)).filter(([, n]) => n === 'usage_report').map(([, , a]) => a);
const wait_bars = (page, n) => page.waitForFunction((k) => document.querySelectorAll('[data-bar]').length === k, {}, n);

describe('usage screen', () => {
  it('shows today by the hour, then 30 days by date with dashed lost days, and opens a day from its bar', async () => {
    const { page, errors } = await open_usage();
    await wait_bars(page, 24);
    assert.equal(await title(page), '3월 10일 (월) · 오늘');
    assert.match(await h1(page), /^환산 \$\d+\.\d\d · 토큰 [\d.]+[KM]$/);
    assert.deepEqual(await usage_calls(page), [{ days: 1, end: '2025-03-10' }]);
    const stat = await page.$eval('main [data-screen-view] > div.text-muted', (e) => e.textContent);
    assert.match(stat, /캐시 적중 \d+%/);
    assert.match(stat, /가격 모르는 토큰 52K/);
    // The forward step and "오늘" are disabled on today; "이날 요약" is there.
    assert.equal(await page.$eval('[aria-label="다음 날"]', (e) => e.disabled), true);
    const ticks = await page.$$eval('[data-tick]', (els) => els.map((e) => e.textContent).filter(Boolean));
    assert.deepEqual(ticks, ['0', '6', '12', '18', '23']);
    await page.hover('[data-bar="10"]');
    await page.waitForSelector('#usage-tooltip');
    assert.match(await page.$eval('#usage-tooltip', (e) => e.textContent), /^2025-03-10 · 10시–11시환산 비용\$[\d.]+토큰시간별 기록 없음$/);
    await page.screenshot({ path: screenshot_path('usage-day-light'), fullPage: true });
    // Keyboard focus puts the tooltip at the top over the bar's column,
    // kept inside the plot; Escape takes it away.
    await page.mouse.move(5, 5);
    await page.focus('[data-bar="0"]');
    await page.waitForFunction(() => document.querySelector('#usage-tooltip')?.textContent.startsWith('2025-03-10 · 0시–1시'));
    assert.deepEqual(
      await page.$eval('#usage-tooltip', (e) => [e.style.left, e.style.top]),
      ['0px', '8px'],
    );
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#usage-tooltip'));

    await page.click('[role="tab"]:nth-child(3)');
    await wait_bars(page, 30);
    assert.equal(await title(page), '2월 9일~3월 10일');
    assert.deepEqual((await usage_calls(page)).at(-1), { days: 30, end: '2025-03-10' });
    assert.equal(await page.$$eval('[data-shape="unknown"]', (e) => e.length), 2);
    assert.equal(await page.$$eval('[data-breakdown-row]', (e) => e.length), 6);
    assert.equal(await page.$eval('[data-breakdown-rest]', (e) => e.textContent.startsWith('그 밖 2개')), true);
    assert.match(await page.$eval('[data-closing-note]', (e) => e.textContent), /대화 기록이 지워진 2일은 빠져 있습니다\.$/);

    // The tooltip stays inside the plot at the right edge.
    const last = await page.$('[data-bar="29"]');
    const box = await last.boundingBox();
    await page.mouse.move(box.x + box.width - 1, box.y + box.height - 5);
    await page.waitForSelector('#usage-tooltip');
    const inside = await page.evaluate(() => {
      const plot = document.querySelector('#usage-tooltip').parentElement.getBoundingClientRect();
      const tip = document.querySelector('#usage-tooltip').getBoundingClientRect();
      return tip.left >= plot.left - 0.5 && tip.right <= plot.right + 0.5;
    });
    assert.equal(inside, true);
    await page.screenshot({ path: screenshot_path('usage-30-light'), fullPage: true });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: screenshot_path('usage-30-dark'), fullPage: true });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // A lost day ignores a press; a known day opens that day on this screen.
    await page.click('[aria-label="2025-03-03 · 기록 없음"]');
    assert.equal(await title(page), '2월 9일~3월 10일');
    await page.click('[aria-label^="2025-03-05 ·"]');
    await wait_bars(page, 24);
    assert.equal(await title(page), '3월 5일 (수)');
    assert.deepEqual((await usage_calls(page)).at(-1), { days: 1, end: '2025-03-05' });

    await page.click('::-p-text(이날 요약)');
    await page.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'summary');
    // Coming back keeps the span and the day.
    await page.click('[data-nav="usage"]');
    await wait_bars(page, 24);
    assert.equal(await title(page), '3월 5일 (수)');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('steps with the arrow keys, never past today', async () => {
    const { page } = await open_usage();
    await wait_bars(page, 24);
    await page.click('[role="tab"]:nth-child(2)');
    await wait_bars(page, 7);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('[data-usage-title]').textContent === '2월 25일~3월 3일');
    assert.equal(await page.$eval('[aria-label="다음 7일"]', (e) => e.disabled), false);
    // From three days before today, a forward step lands on today.
    await page.click('[role="tab"]:nth-child(1)');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('[data-usage-title]').textContent === '3월 6일 (목)');
    await page.click('[role="tab"]:nth-child(2)');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('[data-usage-title]').textContent === '3월 4일~10일');
    assert.equal(await page.$eval('[aria-label="다음 7일"]', (e) => e.disabled), true);
    await page.keyboard.down('Control');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.up('Control');
    assert.equal(await title(page), '3월 4일~10일');
    await page.close();
  });

  it('a day whose hours are unknown says so under its cost instead of drawing zero bars', async () => {
    const { page, errors } = await open_usage({ no_hours: '2025-03-09' });
    await wait_bars(page, 24);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('[data-usage-title]').textContent === '3월 9일 (일)');
    await page.waitForFunction(() => document.body.textContent.includes('시간별 막대를 그릴 수 없습니다'));
    assert.equal(await page.$$eval('[data-bar]', (els) => els.length), 0);
    assert.match(await h1(page), /^환산 \$\d+\.\d\d · 토큰 [\d.]+[KM]$/);
    // The next day has its hours again.
    await page.keyboard.press('ArrowRight');
    await wait_bars(page, 24);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('drops a late answer for a span that is no longer shown', async () => {
    const { page } = await open_usage({ slow_days: 30 });
    await wait_bars(page, 24);
    await page.click('[role="tab"]:nth-child(3)');
    await page.click('[role="tab"]:nth-child(1)');
    await wait_bars(page, 24);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await page.$$eval('[data-bar]', (e) => e.length), 24);
    assert.equal(await title(page), '3월 10일 (월) · 오늘');
    await page.close();
  });

  it('shows the limits with their hint and the budget bar', async () => {
    const { page } = await open_usage();
    await page.waitForSelector('[data-limits="codex"]');
    const rows = await page.$$eval('[data-limit-row]', (els) => els.map((e) => e.textContent));
    assert.equal(rows[0], '5시간80%초기화 시각 모름');
    assert.match(rows[1], /^주간91%.+에 다시 참$/);
    await screenshots_at_sizes(page, 'usage-limits-unknown-reset', '[data-limits="codex"]');
    await page.setViewport({ width: 1200, height: 800, deviceScaleFactor: 1 });
    await set_theme(page, 'light');
    assert.equal(await page.$$eval('[data-limit-row] [data-share-bar="strong"]', (e) => e.length), 1);
    assert.equal(
      await page.$eval('[data-limits-hint]', (e) => e.textContent),
      'webapp 등 2개 프로젝트는 자기 상태 표시줄을 써서 한도가 들어오지 않습니다. 설정의 ‘프로젝트 상태 표시줄’에서 연결하세요.',
    );
    assert.equal(await page.$eval('[data-budget]', (e) => e.textContent), '$171 / $200 · 48M 토큰');
    assert.equal(await page.$$eval('[data-budget] [data-share-bar="strong"]', (e) => e.length), 1);
    await page.close();
  });

  it('with show-cost off: the hourly-tokens message, token ranking and no budget', async () => {
    const { page } = await open_usage({ show_cost: false });
    await page.waitForFunction(() => document.body.textContent.includes('시간별 토큰 기록은 아직 제공되지 않습니다.'));
    assert.match(await h1(page), /^토큰 [\d.]+[KM]$/);
    assert.equal(await page.$('[data-budget]'), null);
    assert.equal(await page.$eval('[data-breakdown-head]', (e) => e.textContent), '토큰토큰 비율');
    await page.click('::-p-text(모델)');
    await page.waitForFunction(() => document.querySelectorAll('[data-breakdown-row]').length === 3);
    await page.screenshot({ path: screenshot_path('usage-tokens-light'), fullPage: true });
    await page.close();
  });

  it('a failed report read shows its text under the header', async () => {
    const { page } = await open_page(suite.browser, suite.origin, {
      answers: { get_settings: SETTINGS(true), usage_limits: [], usage_report: { $reject: 'date' } },
    });
    await page.waitForSelector('[data-view="main"]');
    await page.click('[data-nav="usage"]');
    await page.waitForFunction(() => document.body.textContent.includes('불러오지 못했습니다: date'));
    assert.equal(await h1(page), '사용량을 모으는 중…');
    await page.close();
  });

  it('at 720 x 480 and 200 % the period bar and the strip over it keep little of the page covered', async () => {
    const { page, errors } = await open_usage({ view: { width: 360, height: 240, deviceScaleFactor: 2 } });
    await wait_bars(page, 24);
    // At the top the bar is there with every control.
    const bar = await page.$eval('[data-usage-title]', (title) => {
      const b = title.parentElement;
      const r = b.getBoundingClientRect();
      return { top: r.top, controls: b.querySelectorAll('button').length };
    });
    assert.ok(bar.top >= 0 && bar.top <= 36 && bar.controls === 7, JSON.stringify(bar));
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`small-usage-bar-${theme}`) });
    }
    await set_theme(page, 'light');
    // Scrolled, what stays over the page is a thin strip: before, the strip
    // and the bar's two rows took about half of it.
    const share = await stuck_share(page);
    assert.ok(share <= 0.1, `${Math.round(share * 100)} % covered`);
    await page.screenshot({ path: screenshot_path('small-usage-scrolled-light') });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

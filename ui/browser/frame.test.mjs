// The built page in Debian's Chromium with a fake command transport, used the
// way a person would: both windows, the keyboard, the toasts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  browser_suite,
  calls,
  hold_timers,
  open_page,
  record_states,
  screenshot_path,
  set_theme,
  settle,
  text_of,
} from './harness.mjs';
import { metrics } from './fixtures/reports.mjs';

const suite = browser_suite();

// A day with recorded work and no summary yet, as the records read answers it.
const RECORDS_DAY = {
  date: '2025-03-10',
  generated_at: 1,
  model: null,
  provider: null,
  digest: {
    projects: [
      {
        name: 'web',
        root: '/home/dev/web',
        sessions: [],
        commits: [],
        metrics: { active_minutes: 30, sessions: 1, prompts: 2, commits: 0, my_commits: 0 },
      },
    ],
    metrics: metrics({ active_minutes: 30, sessions: 1, prompts: 2 }),
  },
  summary: null,
  summary_error: null,
  usual_minutes: null,
};
// Records first, then a held generate, then the records on every later read.
// The toast store's times (src/stores/toasts.ts): a toast, a toast with an action.
const TOAST_MS = 5000;
const TOAST_WITH_ACTION_MS = 8000;
const HELD_DAY = { day_report: { $seq: [RECORDS_DAY, { $hold: true }, RECORDS_DAY] } };
const MAKE = '[data-generate="make"] button';

const LIMIT_TEXT = 'Claude Code 사용 한도에 걸렸습니다. 5시간 창이 다시 열리면 만들 수 있습니다.';

describe('main window', () => {
  it('shows the frame, reads today and the environment through the commands, and has no script errors', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin);
    await page.waitForSelector('[data-view="main"]');
    const nav = await page.$$eval('nav [data-nav]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(nav, ['요약Ctrl+1', '작업 현황Ctrl+2', '사용량Ctrl+3', '프로젝트Ctrl+4', '설정Ctrl+,']);
    assert.equal(await page.$eval('[data-nav="summary"]', (e) => e.getAttribute('aria-current')), 'page');
    await page.waitForFunction(() => document.querySelector('[data-period-title]')?.textContent === '3월 10일 (월) · 오늘');
    const names = (await calls(page)).map(([kind, name]) => `${kind}:${name}`);
    for (const n of ['invoke:environment', 'invoke:today', 'invoke:waiting', 'native:app.version']) {
      assert.ok(names.includes(n), `${n} in ${names}`);
    }
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    assert.equal(await page.title(), 'kelto');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('offers 종료 at the foot of the sidebar, which asks the shell to quit', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { natives: { 'process.exit': null } });
    await page.waitForSelector('[data-view="main"]');
    const quit = await page.$eval('nav', (nav) => {
      const b = nav.querySelector('[data-action="quit"]');
      return { text: b?.textContent, last: nav.lastElementChild === b };
    });
    assert.deepEqual(quit, { text: '종료Ctrl+Q', last: true });
    await page.click('[data-action="quit"]');
    await page.waitForFunction(() => window.__calls.some(([kind, name]) => kind === 'native' && name === 'process.exit'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('switches screens with Ctrl+2 and the navigate event; Shift or Alt leave the key alone', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { answers: { waiting: 3 } });
    await page.waitForSelector('[data-view="main"]');
    const screen = () => page.$eval('[data-view="main"]', (e) => e.dataset.screen);
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Digit2');
    await page.keyboard.up('Shift');
    assert.equal(await screen(), 'summary');
    await page.keyboard.press('Digit2');
    await page.keyboard.up('Control');
    assert.equal(await screen(), 'status');
    // An event's screen change is a state update React makes when it gets
    // to it, not before the emit returns.
    const shows = (name) => page.waitForFunction((n) => document.querySelector('[data-view="main"]').dataset.screen === n, {}, name);
    await page.evaluate(() => window.__KELTO_FAKE__.emit('navigate', 'settings'));
    await shows('settings');
    await page.evaluate(() => window.__KELTO_FAKE__.emit('navigate', 'no-such-screen'));
    await shows('summary');
    assert.equal(await screen(), 'summary');
    // The waiting count stands where the status item's shortcut was.
    await page.waitForFunction(() => document.querySelector('[data-nav="status"]').textContent === '작업 현황3');
    await page.close();
  });

  it('a report job that hits the usage limit ends with the sticky limit toast, whose action opens the settings', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: HELD_DAY });
    await page.waitForSelector(MAKE);
    await page.click(MAKE);
    await page.waitForFunction(() => window.__held().includes('day_report'));
    const day_call = (await calls(page)).filter(([, name]) => name === 'day_report').at(-1);
    assert.deepEqual(day_call[2], { date: '2025-03-10', mode: 'generate' });
    await page.waitForFunction(() => document.querySelector('[data-nav="summary"]').textContent.includes('만드는 중'));
    // Leaving the screen while the job runs says it goes on.
    await page.click('[data-nav="status"]');
    await page.waitForSelector('[data-toast]');
    assert.equal(
      await text_of(page, '[data-toast] p'),
      '오늘 요약은 계속 만들어집니다. 끝나면 저장되고 알려드립니다.',
    );
    await page.click('[data-nav="summary"]');
    await page.evaluate(
      (day, t) => window.__release('day_report', { ...day, generated_at: 2, summary_error: t }),
      RECORDS_DAY,
      LIMIT_TEXT,
    );
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent.includes('사용 한도')),
    );
    const front = await page.$$eval('[data-toast]', (els) => {
      const t = els[0];
      return { text: t.querySelector('p').textContent, buttons: [...t.querySelectorAll('button')].map((b) => b.textContent) };
    });
    assert.deepEqual(front, {
      text: '오늘 요약을 만들지 못했습니다. Claude Code 사용 한도에 걸렸습니다.',
      buttons: ['에이전트 바꾸기', '×'],
    });
    // Sticky: still there long after a plain toast would have gone.
    await new Promise((r) => setTimeout(r, 5600));
    assert.equal(await page.$$eval('[data-toast] p', (ps) => ps.filter((p) => p.textContent.includes('사용 한도')).length), 1);
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-toast] button')].find((b) => b.textContent === '에이전트 바꾸기').click(),
    );
    await page.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'settings');
    assert.equal(await page.$('[data-request="general:summary"]') !== null, true);
    await page.waitForFunction(() => document.querySelectorAll('[data-toast]').length === 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a job that ends while another screen is open says so with a 보기 action; agent text stays text', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { answers: HELD_DAY });
    await page.waitForSelector(MAKE);
    await page.click(MAKE);
    await page.waitForFunction(() => window.__held().includes('day_report'));
    await page.click('[data-nav="usage"]');
    await page.evaluate((day) => window.__release('day_report', { ...day, generated_at: 2, summary_error: '' }), RECORDS_DAY);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent === '오늘 요약이 준비됐습니다.'),
    );
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-toast] button')].find((b) => b.textContent === '보기').click(),
    );
    await page.waitForFunction(() => document.querySelector('[data-view="main"]').dataset.screen === 'summary');

    // A failure whose text looks like markup is shown as that text.
    await page.evaluate(() => {
      window.__KELTO_FAKE__.invoke = () => {
        throw '<img src=x onerror="window.__owned=1">실패';
      };
    });
    await page.click(MAKE);
    await page.waitForSelector('[data-load-error]');
    assert.equal(await text_of(page, '[data-load-error]'), '불러오지 못했습니다: <img src=x onerror="window.__owned=1">실패');
    assert.equal(await page.evaluate(() => document.querySelectorAll('main img').length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.close();
  });
});

describe('waiting badge', () => {
  const BADGE = 'span[title="나를 기다리는 세션"]';
  // The badge and the status icon: the text, and how much of the icon's box
  // the badge covers.
  const badge = (page) =>
    page.$eval('[data-nav="status"]', (item, BADGE) => {
      const b = item.querySelector(BADGE).getBoundingClientRect();
      const i = item.querySelector('svg').getBoundingClientRect();
      const w = Math.max(0, Math.min(b.right, i.right) - Math.max(b.left, i.left));
      const h = Math.max(0, Math.min(b.bottom, i.bottom) - Math.max(b.top, i.top));
      const nav = item.closest('nav').getBoundingClientRect();
      return {
        text: item.querySelector(BADGE).textContent,
        covered: Math.round((w * h * 100) / (i.width * i.height)),
        inside: b.left >= nav.left && b.right <= nav.right - 1,
      };
    }, BADGE);

  it('in the icon-only sidebar a corner badge, "9+" past 9, leaves the status icon in sight', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { waiting: 22 },
      setup: (p) => p.setViewport({ width: 360, height: 240, deviceScaleFactor: 2 }),
    });
    await page.waitForSelector(`[data-nav="status"] ${BADGE}`);
    assert.deepEqual(await badge(page), { text: '9+', covered: 0, inside: true });
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await (await page.$('nav')).screenshot({ path: screenshot_path(`small-sidebar-badge-${theme}`) });
    }
    await page.evaluate(() => (window.__answers.waiting = 3));
    await page.waitForFunction(() => document.querySelector('[data-nav="status"] span[title="나를 기다리는 세션"]').textContent === '3');
    assert.equal((await badge(page)).covered, 0);
    // Beside the label there is room for the whole count.
    await page.evaluate(() => (window.__answers.waiting = 22));
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForFunction(() => document.querySelector('[data-nav="status"] span[title="나를 기다리는 세션"]').textContent === '22');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('toast stack', () => {
  it('peeks two older toasts behind the newest, stands them in a column while hovered, and keeps them there', async () => {
    // The toasts' own time runs out only when the test says so: on a busy
    // machine the clicks that make three toasts can take longer than it.
    const { page } = await open_page(suite.browser, suite.origin, {
      answers: HELD_DAY,
      setup: hold_timers([TOAST_MS, TOAST_WITH_ACTION_MS]),
    });
    await page.waitForSelector(MAKE);
    await page.click(MAKE);
    await page.waitForFunction(() => window.__held().includes('day_report'));
    // Three leave toasts: summary -> status, back, and again.
    for (const nav of ['status', 'summary', 'status', 'summary', 'status']) await page.click(`[data-nav="${nav}"]`);
    await page.waitForFunction(() => document.querySelectorAll('[data-toast]').length === 3);
    const layout = () =>
      page.$$eval('[data-toast]', (els) =>
        els.map((e) => ({ y: Math.round(e.getBoundingClientRect().bottom), hidden: e.getAttribute('aria-hidden') })),
      );
    await settle(page);
    const collapsed = await layout();
    assert.deepEqual(collapsed.map((t) => t.hidden), [null, 'true', 'true']);
    assert.ok(collapsed[0].y - collapsed[1].y <= 9 && collapsed[1].y > collapsed[2].y, JSON.stringify(collapsed));
    await page.hover('[data-toast-stack]');
    await page.waitForFunction(() => document.querySelector('[data-toast-stack]').dataset.expanded === 'true');
    await settle(page);
    const open = await layout();
    assert.deepEqual(open.map((t) => t.hidden), [null, null, null]);
    assert.ok(open[0].y - open[1].y > 30 && open[1].y - open[2].y > 30, JSON.stringify(open));
    // Past every toast's own time, nothing closes while the pointer rests on the stack.
    assert.ok((await page.evaluate(() => window.__fire_held_timers())) >= 3);
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await page.$$eval('[data-toast]', (els) => els.length), 3);
    // Once it leaves, they close (each looks again every 1.5 s).
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => document.querySelectorAll('[data-toast]').length === 0);
    await page.close();
  });
});

describe('popover', () => {
  it('shows the popover frame on a transparent page, and its buttons open the main window', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { label: 'popover', answers: { open_main: null } });
    await page.waitForSelector('[data-view="popover"]');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('popover')), true);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    assert.equal(await page.$('[data-view="main"]'), null);
    await page.evaluate(() => [...document.querySelectorAll('footer button')].find((b) => b.textContent === '오늘 요약').click());
    await page.evaluate(() => [...document.querySelectorAll('footer button')].find((b) => b.textContent === '앱 열기').click());
    const opens = (await calls(page)).filter(([, name]) => name === 'open_main').map(([, , args]) => args);
    assert.deepEqual(opens, [{ screen: 'today' }, { screen: null }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a label other than popover gets the main window', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { label: 'settings-window' });
    await page.waitForSelector('[data-view="main"]');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('popover')), false);
    await page.close();
  });
});

describe('zoom', () => {
  const zoom_calls = async (page) =>
    (await calls(page)).filter(([, name]) => name === 'webview.set_webview_zoom').map(([, , a]) => a.value);
  const indicator = (page) =>
    page.$eval('[data-zoom-indicator]', (e) => ({ shown: e.dataset.shown, text: e.textContent, hidden: e.getAttribute('aria-hidden') }));

  it('Ctrl+= steps by 10, shows the indicator, remembers the zoom per window, and Ctrl+0 restores 100', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { storage: { 'kelto.zoom.popover': '150' } });
    await page.waitForSelector('[data-view="main"]');
    assert.deepEqual(await indicator(page), { shown: 'false', text: '100% · 기본', hidden: 'true' });
    // Shown for 1.5 s only: what it showed is recorded as it happens, since a
    // busy machine may take longer than that before the test looks.
    await record_states(page, () => {
      const e = document.querySelector('[data-zoom-indicator]');
      return `${e.textContent} ${e.dataset.shown}`;
    });
    await page.keyboard.down('Control');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Equal');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.querySelector('[data-zoom-indicator]').textContent === '130%');
    assert.deepEqual(await zoom_calls(page), [1, 1.1, 1.2, 1.3]);
    assert.ok((await page.evaluate(() => window.__states)).includes('130% true'));
    assert.equal(await page.evaluate(() => localStorage.getItem('kelto.zoom.main')), '130');
    assert.equal(await page.evaluate(() => localStorage.getItem('kelto.zoom.popover')), '150');
    // The indicator goes by itself.
    await page.waitForFunction(() => document.querySelector('[data-zoom-indicator]').dataset.shown === 'false');
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('[data-view="main"]');
    assert.deepEqual(await indicator(page), { shown: 'false', text: '130%', hidden: 'true' });
    await page.keyboard.down('Control');
    await page.keyboard.press('Digit0');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.querySelector('[data-zoom-indicator]').textContent === '100% · 기본');
    await page.close();
  });

  it('a stored zoom out of range starts at 100; the popover keeps its own', async () => {
    const { page } = await open_page(suite.browser, suite.origin, { storage: { 'kelto.zoom.main': '250' } });
    await page.waitForSelector('[data-view="main"]');
    assert.deepEqual(await zoom_calls(page), [1]);
    await page.close();
    const pop = await open_page(suite.browser, suite.origin, { label: 'popover', storage: { 'kelto.zoom.popover': '120' } });
    await pop.page.waitForSelector('[data-view="popover"]');
    assert.deepEqual(await zoom_calls(pop.page), [1.2]);
    await pop.page.close();
  });

  it('a refused zoom keeps the page at its zoom and shows no indicator', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      natives: { 'webview.set_webview_zoom': { $reject: 'webview.set_webview_zoom: not built yet' } },
    });
    await page.waitForSelector('[data-view="main"]');
    await page.keyboard.down('Control');
    await page.keyboard.press('Equal');
    await page.keyboard.up('Control');
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await indicator(page), { shown: 'false', text: '100% · 기본', hidden: 'true' });
    assert.ok(errors.some((e) => e.includes('Could not set page zoom')));
    await page.close();
  });
});

describe('theme', () => {
  it('follows the system colour scheme, and prints in the light set', async () => {
    const { page } = await open_page(suite.browser, suite.origin);
    await page.waitForSelector('[data-view="main"]');
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    assert.equal(await bg(), 'rgb(255, 255, 255)');
    // The page's theme follows the media query's change event, a frame later.
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'dark');
    assert.equal(await bg(), 'rgb(10, 10, 12)');
    await page.emulateMediaType('print');
    assert.equal(await bg(), 'rgb(255, 255, 255)');
    assert.equal(await page.$eval('nav', (e) => getComputedStyle(e).display), 'none');
    await page.close();
  });
});

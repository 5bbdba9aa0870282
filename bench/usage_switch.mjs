// The usage screen of the real kelto (under Xvfb when there is no display)
// over a year of stored day reports: the time from a click on "하루", "7일" or
// "30일" to the drawn chart, against the time of the `usage_report` command
// alone for the same span, both measured in the app's own page. The clicks
// are timed first, through the page's own bridge; the command alone after,
// through the test's client (which takes the page's answers from then on).
//   node bench/usage_switch.mjs
import { attachBridge, startApp } from '../tests/e2e/harness.mjs';
import { daysAgo, dayReport, mixedUsage, pricedUsage, writeReport, writeSettings } from '../tests/e2e/usage_fixtures.mjs';

const ROUNDS = Number(process.env.KELTO_BENCH_ROUNDS ?? 7);
const SPANS = [
  { days: 1, tab: 1 },
  { days: 7, tab: 2 },
  { days: 30, tab: 3 },
];

const app = await startApp('bench-usage', {
  bridge: false,
  prepare(dir, env) {
    const data = env.KELTO_HOME;
    writeSettings(data, { provider: 'claude', onboarded: true, show_cost: true, monthly_budget: 100 });
    const projectRoot = `${env.HOME}/web`;
    for (let n = 0; n < 365; n++) {
      const usage = n % 29 === 5 ? null : n % 7 === 3 ? mixedUsage() : pricedUsage(1 + (n % 5));
      writeReport(data, dayReport(daysAgo(n), { projectRoot, usage, minutes: 20 + (n % 9) * 15 }));
    }
  },
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Clicks a span tab and waits for the frame in which the chart of the new
// span is drawn: the screen shows the report asked for by that click.
const switchTo = (page, { tab, days }) =>
  page.evaluate(
    async (tab, days) => {
      const shown = () =>
        (document.querySelector('[data-usage-shown]')?.dataset.usageShown ?? '').startsWith(`${days}:`) &&
        document.querySelector('[data-bar]');
      const t = performance.now();
      document.querySelector(`[role="tab"]:nth-child(${tab})`).click();
      await new Promise((resolve) => {
        const check = () => (shown() ? resolve() : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      return performance.now() - t;
    },
    tab,
    days,
  );

const commandTime = (page, days) =>
  page.evaluate(async (days) => {
    const k = await window.__e2e;
    const id = (window.__benchNext = (window.__benchNext || 900000) + 1);
    const t = performance.now();
    await new Promise((resolve) => {
      const on = (cid) => {
        if (cid !== id) return;
        k.reply.disconnect(on);
        resolve();
      };
      k.reply.connect(on);
      k.invoke(id, 'usage_report', JSON.stringify({ days, end: null }));
    });
    return performance.now() - t;
  }, days);

try {
  const page = app.main;
  await page.waitForSelector('[data-view="main"]', { timeout: 30000 });
  await page.click('[data-nav="usage"]');
  await page.waitForSelector('[data-screen-view="usage"]');
  await page.waitForFunction(
    () => document.querySelector('[data-bar]') || document.querySelector('main').textContent.includes('불러오지 못했습니다'),
    { timeout: 300000 },
  );
  if (!(await page.$('[data-bar]'))) {
    const why = await page.$eval('main', (e) => e.textContent.match(/불러오지 못했습니다: [^.]*/)?.[0]);
    console.log(`usage screen: no report to time (${why})`);
  } else {
    const clicks = new Map(SPANS.map((s) => [s.days, []]));
    for (const s of SPANS) await switchTo(page, s); // warm-up
    for (let i = 0; i < ROUNDS; i++) {
      for (const s of SPANS) {
        // Switch away first so every measured click loads anew.
        await switchTo(page, s.days === 1 ? SPANS[1] : SPANS[0]);
        clicks.get(s.days).push(await switchTo(page, s));
      }
    }
    await attachBridge(page);
    const commands = new Map(SPANS.map((s) => [s.days, []]));
    for (const s of SPANS) await commandTime(page, s.days); // warm-up
    for (let i = 0; i < ROUNDS; i++) for (const s of SPANS) commands.get(s.days).push(await commandTime(page, s.days));

    console.log(`median of ${ROUNDS}; 365 stored day reports`);
    console.log('days   click→chart ms   command ms   page adds ms   ratio');
    for (const s of SPANS) {
      const p = median(clicks.get(s.days));
      const c = median(commands.get(s.days));
      console.log(
        `${String(s.days).padStart(4)}   ${p.toFixed(1).padStart(14)}   ${c.toFixed(1).padStart(10)}   ${(p - c).toFixed(1).padStart(12)}   ${(p / c).toFixed(2)}x`,
      );
    }
  }
} finally {
  await app.stop();
}

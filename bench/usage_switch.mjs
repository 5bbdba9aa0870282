// The usage screen of the real kelto (under Xvfb when there is no display)
// over a year of stored day reports: the time from a click on "하루", "7일" or
// "30일" to the frame that draws the new chart, against the round trip of the
// `usage_report` call that the same click made (from its message leaving the
// page to its answer coming in), both measured in the app's own page. What is
// left is what the page adds: handling the click, asking, reading the answer
// and drawing the report.
//   node bench/usage_switch.mjs
import { startApp } from '../tests/e2e/harness.mjs';
import { daysAgo, dayReport, mixedUsage, pricedUsage, writeReport, writeSettings } from '../tests/e2e/usage_fixtures.mjs';

const ROUNDS = Number(process.env.KELTO_BENCH_ROUNDS ?? 9);
const SPANS = [
  { days: 1, tab: 1 },
  { days: 7, tab: 2 },
  { days: 30, tab: 3 },
];

const app = await startApp('bench-usage', {
  // The page's own bridge carries every call.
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
// span is drawn: the screen shows the report asked for by that click. The
// page's channel transport is watched for the command's message and answer.
const switchTo = (page, { tab, days }) =>
  page.evaluate(
    async (tab, days) => {
      const transport = qt.webChannelTransport;
      if (!window.__watched) {
        window.__watched = true;
        const send = transport.send.bind(transport);
        transport.send = (m) => {
          if (String(m).includes('usage_report')) window.__sent = performance.now();
          return send(m);
        };
        const receive = transport.onmessage;
        transport.onmessage = (m) => {
          if (String(m.data).includes('prices_as_of')) window.__answered = performance.now();
          return receive(m);
        };
      }
      window.__sent = window.__answered = null;
      const shown = () =>
        (document.querySelector('[data-usage-shown]')?.dataset.usageShown ?? '').startsWith(`${days}:`) &&
        document.querySelector('[data-bar]');
      const t = performance.now();
      document.querySelector(`[role="tab"]:nth-child(${tab})`).click();
      await new Promise((resolve) => {
        const check = () => (shown() ? resolve() : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      return { total: performance.now() - t, command: window.__answered - window.__sent };
    },
    tab,
    days,
  );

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
    const runs = new Map(SPANS.map((s) => [s.days, []]));
    for (const s of SPANS) await switchTo(page, s); // warm-up
    for (let i = 0; i < ROUNDS; i++) {
      for (const s of SPANS) {
        // Switch away first so every measured click loads anew.
        await switchTo(page, s.days === 1 ? SPANS[1] : SPANS[0]);
        runs.get(s.days).push(await switchTo(page, s));
      }
    }
    console.log(`median of ${ROUNDS} clicks each; 365 stored day reports`);
    console.log('days   click→chart ms   command ms   page adds ms   ratio');
    for (const s of SPANS) {
      const r = runs.get(s.days);
      const p = median(r.map((x) => x.total));
      const c = median(r.map((x) => x.command));
      const added = median(r.map((x) => x.total - x.command));
      console.log(
        `${String(s.days).padStart(4)}   ${p.toFixed(1).padStart(14)}   ${c.toFixed(1).padStart(10)}   ${added.toFixed(1).padStart(12)}   ${(p / c).toFixed(2)}x`,
      );
    }
  }
} finally {
  await app.stop();
}

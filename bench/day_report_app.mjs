// A stored day report of 2,000 requests in the summary screen of the real
// kelto (under Xvfb when there is no display): the time to draw the day with
// its request timeline against the same day without requests (the hour
// strip in its place), each from the key press that steps to the day to the
// frame after its page stands; and the time to handle a hover, over a time
// block (every bar fades or comes back) and over the timeline's canvas (the
// bar under the pointer is found for its tooltip). A step includes the
// `day_report` call that reads the stored file; its round trip, taken from
// the page's channel transport, is given apart, and so is what the page adds
// on top of it. Goals: the day within 2x of the day without the timeline; a
// hover handled within one frame (16 ms).
//   node bench/day_report_app.mjs
import { startApp } from '../tests/e2e/harness.mjs';
import { daysAgo, writeReport, writeSettings } from '../tests/e2e/usage_fixtures.mjs';
import { big_day, block_hover_ms, median, step_draw_times, TURNS } from '../ui/bench/big-day.mjs';

const RUNS = Number(process.env.KELTO_BENCH_RUNS ?? 11);

// Two days with the timeline and, two days further back, the same two days
// without their requests; the day between them is left empty.
const now = Date.now();
const days = { timeline: [daysAgo(2, now), daysAgo(1, now)], plain: [daysAgo(5, now), daysAgo(4, now)] };
const stored = (date, with_turns) => big_day(with_turns, { date, day_start: Date.parse(`${date}T00:00:00Z`) });

const app = await startApp('bench-day-report', {
  // The page's own bridge carries every call.
  bridge: false,
  prepare(dir, env) {
    writeSettings(env.KELTO_HOME, { provider: 'claude', onboarded: true, show_cost: true });
    for (const d of days.timeline) writeReport(env.KELTO_HOME, stored(d, true));
    for (const d of days.plain) writeReport(env.KELTO_HOME, stored(d, false));
  },
});

// Notes when each `day_report` message leaves the page and its answer comes
// back, so a step's round trip can be told from the page's own work.
function watchTransport() {
  const transport = qt.webChannelTransport;
  window.__trips = [];
  const send = transport.send.bind(transport);
  transport.send = (m) => {
    if (String(m).includes('day_report')) window.__trips.push({ sent: performance.now(), answered: null });
    return send(m);
  };
  const receive = transport.onmessage;
  transport.onmessage = (m) => {
    const open = window.__trips.find((t) => t.answered === null);
    if (open && String(m.data).includes('usage_checked')) open.answered = performance.now();
    return receive(m);
  };
}

// Steps day by day to `date` (stored dates compare as text) and waits for
// its page.
const goTo = (page, date) =>
  page.evaluate(
    (date) =>
      new Promise((resolve) => {
        const shown = () => document.querySelector('[data-summary-screen]').dataset.date;
        const step = () => {
          const at = shown();
          if (at === date) {
            const poll = () => (document.querySelector('[data-summary-screen] [data-report="day"]') ? resolve() : requestAnimationFrame(poll));
            return poll();
          }
          window.dispatchEvent(new KeyboardEvent('keydown', { key: at > date ? 'ArrowLeft' : 'ArrowRight' }));
          const moved = () => (shown() !== at ? step() : requestAnimationFrame(moved));
          moved();
        };
        step();
      }),
    date,
  );

// Steps back and forth between the two days of a kind: each draw, the
// round trip of its `day_report` call, and what is left of it.
async function draws(page, [back, forward]) {
  await page.evaluate(() => {
    window.__trips = [];
  });
  const total = await step_draw_times(page, RUNS, { back, forward });
  const trips = await page.evaluate(() => window.__trips.map((t) => t.answered - t.sent));
  if (trips.length !== total.length) throw new Error(`${trips.length} day_report calls for ${total.length} steps`);
  return { total: median(total), command: median(trips), page: median(total.map((t, i) => t - trips[i])) };
}

// Moves the pointer over the canvas from bar to bar: the handler's time,
// and how many moves found a bar for the tooltip.
const canvasHover = (page, count) =>
  page.evaluate((count) => {
    const canvas = document.querySelector('[data-timeline] canvas');
    const box = canvas.getBoundingClientRect();
    const times = [];
    let found = 0;
    for (let i = 0; i < count; i++) {
      const x = box.left + ((i * 37) % Math.floor(box.width - 2)) + 1;
      const y = box.top + 7 + 8 + 29 * (i % 5);
      const t0 = performance.now();
      canvas.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: x, clientY: y }));
      times.push(performance.now() - t0);
      if (canvas.title) found++;
    }
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(count / 2)], worst: times[count - 1], found };
  }, count);

try {
  const page = app.main;
  await page.setViewport({ width: 1200, height: 900 });
  await page.waitForSelector('[data-summary-screen] [data-report="day"]', { timeout: 60000 });
  await page.evaluate(watchTransport);

  // To the newer day with the timeline, and a first round for warm-up.
  await goTo(page, days.timeline[1]);
  await page.waitForSelector('[data-timeline]');
  const bars = await page.$eval('[data-timeline]', (e) => Number(e.dataset.bars));
  if (bars !== TURNS) throw new Error(`the timeline shows ${bars} requests, not ${TURNS}`);
  await step_draw_times(page, 2, { back: days.timeline[0], forward: days.timeline[1] });
  const timeline = await draws(page, days.timeline);
  const blockHover = await block_hover_ms(page, RUNS * 2);
  const canvas = await canvasHover(page, 200);

  // Over the empty day to the newer day without requests.
  await goTo(page, days.plain[1]);
  if (await page.$('[data-timeline]')) throw new Error('the day without requests shows a timeline');
  await step_draw_times(page, 2, { back: days.plain[0], forward: days.plain[1] });
  const plain = await draws(page, days.plain);

  const f = (x) => x.toFixed(1).padStart(8);
  console.log(`day report of ${TURNS} requests in the real app's summary screen (median of ${RUNS} steps)`);
  console.log('                     step→drawn ms   day_report ms   page adds ms');
  console.log(`  with the timeline  ${f(timeline.total)}        ${f(timeline.command)}        ${f(timeline.page)}`);
  console.log(`  without it         ${f(plain.total)}        ${f(plain.command)}        ${f(plain.page)}`);
  console.log(
    `  ratio ${(timeline.total / plain.total).toFixed(2)}x whole step, ${(timeline.page / plain.page).toFixed(2)}x page alone (goal <= 2x)`,
  );
  console.log(
    `  hover over a time block ${blockHover.toFixed(2)} ms; over the canvas ${canvas.median.toFixed(3)} ms ` +
      `(worst ${canvas.worst.toFixed(3)} ms, ${canvas.found} of 200 moves on a bar) (goal < 16 ms)`,
  );
} finally {
  await app.stop();
}

// A day report of 2,000 requests: the time to draw the page with its
// request timeline against the same page without requests (the hour strip
// in its place), and the time to handle a hover over a time block (every
// bar fades or comes back), in Debian's Chromium with the fake transport.
// Goals: the page within 2x of the page without the timeline; a hover
// handled within one frame (16 ms).
import { launch_browser, open_page, serve_dist } from '../browser/harness.mjs';
import { big_day, block_hover_ms, median, step_draw_times, TURNS } from './big-day.mjs';

const RUNS = Number(process.env.KELTO_BENCH_RUNS ?? 11);
const TODAY = '2025-03-12';

async function main() {
  const { server, origin } = await serve_dist();
  const chromium = await launch_browser();
  const results = {};
  for (const with_turns of [true, false]) {
    const report = big_day(with_turns, { date: TODAY });
    const { page } = await open_page(chromium.browser, origin, {
      answers: { today: { date: TODAY, week_start: '2025-03-10' }, day_report: report, open_items: [], get_settings: { settings: { show_cost: true } } },
    });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"]');
    const m0 = await page.metrics();
    let session = null;
    if (process.env.KELTO_BENCH_PROFILE && with_turns) {
      session = await page.createCDPSession();
      await session.send('Profiler.enable');
      await session.send('Profiler.setSamplingInterval', { interval: 100 });
      await session.send('Profiler.start');
    }
    results[with_turns ? 'timeline' : 'plain'] = median(await step_draw_times(page, RUNS, { back: '2025-03-11', forward: TODAY }));
    if (session) {
      const { profile } = await session.send('Profiler.stop');
      const self = new Map();
      const dt = profile.timeDeltas;
      const by_id = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = by_id.get(id);
        const k = `${n.callFrame.functionName || '(anon)'}:${n.callFrame.lineNumber}`;
        self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${k} ${v.toFixed(1)}ms`).join('\n'));
    }
    const m1 = await page.metrics();
    if (process.env.KELTO_BENCH_DETAIL) {
      const d = (k) => ((m1[k] - m0[k]) * 1000 / RUNS).toFixed(1);
      console.log(`${with_turns ? 'timeline' : 'plain'}: per draw script ${d('ScriptDuration')} ms, style ${d('RecalcStyleDuration')} ms, layout ${d('LayoutDuration')} ms`);
    }
    if (with_turns) results.hover = await block_hover_ms(page, RUNS * 2);
    await page.close();
  }
  await chromium.close();
  server.close();
  console.log(
    `day report of ${TURNS} requests in Chromium (median of ${RUNS}): with the timeline ${results.timeline.toFixed(1)} ms, ` +
      `without it ${results.plain.toFixed(1)} ms, ratio ${(results.timeline / results.plain).toFixed(2)}x (goal <= 2x); ` +
      `hover over a time block ${results.hover.toFixed(2)} ms (goal < 16 ms)`,
  );
}

await main();

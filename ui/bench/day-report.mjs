// A day report of 2,000 requests: the time to draw the page with its
// request timeline against the same page without requests (the hour strip
// in its place), and the time to handle a hover over a time block (every
// bar fades or comes back), in Debian's Chromium with the fake transport.
// Goals: the page within 2x of the page without the timeline; a hover
// handled within one frame (16 ms).
import { launch_browser, open_page, serve_dist } from '../browser/harness.mjs';
import { median } from './first-render.mjs';

const RUNS = Number(process.env.KELTO_BENCH_RUNS ?? 11);
const TURNS = 2000;
const TODAY = '2025-03-12';

function big_day(with_turns) {
  const base = new Date(2025, 2, 12, 7, 0).getTime();
  const projects = Array.from({ length: 5 }, (_, p) => {
    const turns = Array.from({ length: TURNS / 5 }, (_, i) => {
      const n = p * (TURNS / 5) + i + 1;
      const start = base + (i * 2 + p) * 60_000;
      return {
        id: `t${n}`,
        start,
        end: start + 90_000,
        active_ms: 60_000,
        prompt: `요청 ${n}`,
        tool_errors: n % 9 === 0 ? 1 : 0,
        interrupted: false,
        denials: 0,
        tokens: { input: 100, output: 10, cache_read: 400, cache_write_5m: 0, cache_write_1h: 0 },
        cost: 0.01,
      };
    });
    return {
      name: `project-${p}`,
      root: `/home/dev/project-${p}`,
      sessions: [{ session: `s${p}`, title: `세션 ${p}`, branch: 'main', first_at: base, last_at: base + 1, turns: with_turns ? turns : undefined }],
      commits: [],
      metrics: { active_minutes: 400, sessions: 1, commits: 0, my_commits: 0 },
    };
  });
  const metrics = {
    active_minutes: 2000, sessions: 5, prompts: TURNS, commits: 0, my_commits: 0, insertions: 0, deletions: 0,
    tool_calls: 0, tool_errors: 0, denials: 0, by_hour: Array(24).fill(80), usage: null,
  };
  const block_turns = (k) => Array.from({ length: 200 }, (_, i) => `t${k * 200 + i + 1}`);
  return {
    date: TODAY, generated_at: 1, model: 'sonnet', provider: 'claude',
    digest: { projects, metrics },
    summary: {
      headline: '2,000개 요청의 하루',
      projects: [],
      time: Array.from({ length: 5 }, (_, k) => ({ label: `블록 ${k}`, project: '', turns: block_turns(k), note: '', minutes: 100 })),
      blockers: [{ title: '막힘', turns: block_turns(9), signal: '', cause: '', fix: '', resolved: false, minutes: 30 }],
      visuals: [],
      analysis: { observations: [], suggestions: [] },
    },
    summary_error: null,
    usual_minutes: null,
  };
}

// Steps back and forth between two days (each step draws a new page) and
// times each draw: from the key press to the frame after the page stands.
async function draw_times(page) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const ms = await page.evaluate(
      (back) =>
        new Promise((resolve) => {
          const want = back ? '2025-03-11' : '2025-03-12';
          const t0 = performance.now();
          window.dispatchEvent(new KeyboardEvent('keydown', { key: back ? 'ArrowLeft' : 'ArrowRight' }));
          const poll = () => {
            if (document.querySelector(`[data-summary-screen][data-date="${want}"] [data-report="day"]`)) {
              requestAnimationFrame(() => resolve(performance.now() - t0));
            } else requestAnimationFrame(poll);
          };
          poll();
        }),
      i % 2 === 0,
    );
    out.push(ms);
  }
  return median(out);
}

async function main() {
  const { server, origin } = await serve_dist();
  const chromium = await launch_browser();
  const results = {};
  for (const with_turns of [true, false]) {
    const report = big_day(with_turns);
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
    results[with_turns ? 'timeline' : 'plain'] = await draw_times(page);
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
    if (with_turns) {
      await page.waitForSelector('[data-summary-screen] [data-block="0"]');
      // From the pointer event to the end of the commit that drew the bars
      // again (the canvas is drawn inside the commit).
      const hovers = [];
      for (let i = 0; i < RUNS * 2; i++) {
        hovers.push(
          await page.evaluate(
            (over) =>
              new Promise((resolve) => {
                const fig = document.querySelector('[data-timeline]');
                const block = document.querySelector('[data-block="0"]');
                const t0 = performance.now();
                new MutationObserver((_, obs) => {
                  obs.disconnect();
                  resolve(performance.now() - t0);
                }).observe(fig, { attributes: true, attributeFilter: ['data-faded'] });
                block.dispatchEvent(new PointerEvent(over ? 'pointerover' : 'pointerout', { bubbles: true, relatedTarget: document.body }));
              }),
            i % 2 === 0,
          ),
        );
      }
      results.hover = median(hovers);
    }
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

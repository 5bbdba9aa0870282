// A day report of 2,000 requests in five projects, whole as the app stores
// it (so the real app can load it from its reports folder as well as the
// fake transport can answer it): from 7:00 one request every two minutes in
// each project, a minute of work each, every ninth with a failed tool; five
// time blocks of 200 requests and a blocker. Without turns it is the same
// page with the hour strip in place of the request timeline.
export const TURNS = 2000;
const PROJECTS = 5;

const tokens = (input, output, cache_read) => ({ input, output, cache_read, cache_write_5m: 0, cache_write_1h: 0 });

function metrics(active_minutes, sessions, prompts, extra = {}) {
  return {
    sessions, prompts, active_minutes, tool_calls: 0, tool_errors: 0, denials: 0, files_touched: 0,
    commits: 0, my_commits: 0, insertions: 0, deletions: 0, by_hour: Array(24).fill(80 / PROJECTS),
    usage: null, ...extra,
  };
}

/**
 * `date` is the report's day; `day_start` its local midnight in ms (by
 * default the midnight of the machine running this).
 */
export function big_day(with_turns, { date = '2025-03-12', day_start } = {}) {
  const [y, m, d] = date.split('-').map(Number);
  const start = day_start ?? new Date(y, m - 1, d).getTime();
  const base = start + 7 * 3600_000;
  const per = TURNS / PROJECTS;
  const projects = Array.from({ length: PROJECTS }, (_, p) => {
    const turns = Array.from({ length: per }, (_, i) => {
      const n = p * per + i + 1;
      const t0 = base + (i * 2 + p) * 60_000;
      return {
        id: `t${n}`,
        start: t0,
        end: t0 + 90_000,
        active_ms: 60_000,
        prompt: `요청 ${n}`,
        reply: null,
        tool_calls: 1,
        tool_errors: n % 9 === 0 ? 1 : 0,
        denials: 0,
        interrupted: false,
        errors: [],
        files: [],
        root: null,
        tokens: tokens(100, 10, 400),
        cost: 0.01,
        unpriced: 0,
        model: 'claude-sonnet-4-5',
      };
    });
    const name = `project-${p}`;
    const root = `/home/dev/${name}`;
    const session = {
      agent: 'claude', session: `s${p}`, title: `세션 ${p}`, cwd: root, branch: 'main',
      first_at: base, last_at: turns.at(-1).end, prompts: [], replies: [], recaps: [], commands: [], files: [],
      tool_calls: per, tool_errors: Math.floor(per / 9), denials: 0,
    };
    if (with_turns) session.turns = turns;
    return { name, root, related_roots: [], sessions: [session], commits: [], metrics: metrics(per, 1, per) };
  });
  const block_turns = (k) => Array.from({ length: 200 }, (_, i) => `t${k * 200 + i + 1}`);
  return {
    date,
    generated_at: start + 23 * 3600_000,
    model: 'sonnet',
    provider: 'claude',
    digest: {
      date,
      start,
      end: start + 86_400_000,
      projects,
      metrics: metrics(TURNS, PROJECTS, TURNS, { by_hour: Array(24).fill(80) }),
      agent_usage: {},
      project_usage: {},
      usage_counting: 1,
    },
    summary: {
      headline: '2,000개 요청의 하루',
      projects: [],
      time: Array.from({ length: 5 }, (_, k) => ({ label: `블록 ${k}`, project: '', turns: block_turns(k), note: '', minutes: 100 })),
      blockers: [
        { title: '막힘', project: '', turns: block_turns(9), signal: '', cause: '', resolved: false, fix: '', kind: 'other', minutes: 30 },
      ],
      visuals: [],
      open_updates: [],
      analysis: { observations: [], suggestions: [] },
    },
    summary_error: null,
    usual_minutes: null,
    usage_checked: true,
    turn_files_read: true,
  };
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

/**
 * Steps back and forth between the days `back` and `forward` (each step
 * draws a new page, the first step goes back) and times each draw: from the
 * key press to the frame after the page stands. The times of each step, in
 * order.
 */
export async function step_draw_times(page, runs, { back, forward }) {
  const out = [];
  for (let i = 0; i < runs; i++) {
    out.push(
      await page.evaluate(
        (want, key) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            window.dispatchEvent(new KeyboardEvent('keydown', { key }));
            const poll = () => {
              if (document.querySelector(`[data-summary-screen][data-date="${want}"] [data-report="day"]`)) {
                requestAnimationFrame(() => resolve(performance.now() - t0));
              } else requestAnimationFrame(poll);
            };
            poll();
          }),
        i % 2 === 0 ? back : forward,
        i % 2 === 0 ? 'ArrowLeft' : 'ArrowRight',
      ),
    );
  }
  return out;
}

/**
 * Hovers over the first time block and off it again `count` times: from
 * the pointer event to the end of the commit that drew the bars again (the
 * canvas is drawn inside the commit). The median.
 */
export async function block_hover_ms(page, count) {
  await page.waitForSelector('[data-summary-screen] [data-block="0"]');
  // The real pointer away from the blocks, so each hover changes the bars.
  await page.mouse.move(1, 1);
  const hovers = [];
  for (let i = 0; i < count; i++) {
    hovers.push(
      await page.evaluate(
        (over) =>
          new Promise((resolve, reject) => {
            const fig = document.querySelector('[data-timeline]');
            const block = document.querySelector('[data-block="0"]');
            const t0 = performance.now();
            const obs = new MutationObserver(() => {
              obs.disconnect();
              resolve(performance.now() - t0);
            });
            obs.observe(fig, { attributes: true, attributeFilter: ['data-faded'] });
            setTimeout(() => {
              obs.disconnect();
              reject(new Error('the hover did not change the bars'));
            }, 5000);
            block.dispatchEvent(new PointerEvent(over ? 'pointerover' : 'pointerout', { bubbles: true, relatedTarget: document.body }));
          }),
        i % 2 === 0,
      ),
    );
  }
  return median(hovers);
}

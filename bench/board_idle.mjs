// The status board in the real app (under Xvfb when there is no display):
// 50 sessions in 10 work trees, polled every 2 s, for a minute (set
// KELTO_BENCH_SECONDS for another span). Measured:
//   - the main page's main-thread time per poll (DevTools TaskDuration over
//     the span, divided by the polls), against the same page on an empty board;
//   - the CPU of the whole app (kelto and its web engine processes) over the
//     span, with the popover hidden: the board on screen, the main window
//     hidden, and an app with an empty board as the baseline.
// Goal: the idle app under 1 % of one core.
//   node bench/board_idle.mjs
import fs from 'node:fs';
import path from 'node:path';
import { residentMiB, startApp, sleep } from '../tests/e2e/harness.mjs';
import { boardSessions } from '../tests/e2e/sessions.mjs';

const SECONDS = Number(process.env.KELTO_BENCH_SECONDS ?? 60);
const TICKS = 100; // USER_HZ on Linux

// The process and every descendant: the web engine runs its renderer and
// GPU helpers as children of the app.
function tree_ticks(root) {
  const children = new Map();
  const ticks = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const pid = Number(name);
    const ppid = Number(f[1]);
    ticks.set(pid, Number(f[11]) + Number(f[12]));
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  let sum = 0;
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    sum += ticks.get(p) ?? 0;
    todo.push(...(children.get(p) ?? []));
  }
  return sum;
}

async function finish_onboarding(page) {
  await page.waitForSelector('[data-view="onboarding"]', { timeout: 30000 });
  await page.evaluate(() =>
    [...document.querySelectorAll('[data-view="onboarding"] button')].find((b) => b.textContent === '시작하기').click(),
  );
  await page.waitForSelector('[data-view="main"]', { timeout: 15000 });
}

async function measure(app, { hide_main }) {
  const cdp = await app.main.target().createCDPSession();
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  if (hide_main) await app.main.evaluate(() => document.querySelector('[data-nav="summary"]').click());
  await sleep(3000);
  const t0 = await task();
  const c0 = tree_ticks(app.app.child.pid);
  const w0 = Date.now();
  await sleep(SECONDS * 1000);
  const cpu = (tree_ticks(app.app.child.pid) - c0) / TICKS / ((Date.now() - w0) / 1000);
  const task_s = (await task()) - t0;
  await cdp.detach();
  // The board reads every 2 s on its own timer.
  return { cpu, task_ms: task_s * 1000, polls: Math.round(SECONDS / 2), mem: residentMiB(app.app.child.pid) };
}

async function run(name, prepare) {
  const app = await startApp(name, { prepare, bridge: false });
  try {
    await finish_onboarding(app.main);
    await app.main.evaluate(() => document.querySelector('[data-nav="status"]').click());
    await app.main.waitForSelector('[data-screen-body="status"] h1', { timeout: 15000 });
    const rows = await app.main.$$eval('[data-row]', (els) => els.length);
    const board = await measure(app, { hide_main: false });
    const idle = await measure(app, { hide_main: true });
    return { rows, board, idle };
  } finally {
    await app.stop();
  }
}

const pct = (x) => `${(x * 100).toFixed(2)} %`;
const ms = (x) => `${x.toFixed(2)} ms`;

const empty = await run('bench-board-empty', undefined);
const full = await run('bench-board-50', (dir, env) => boardSessions(dir, env, 10, 5));
const per_poll = (r) => r.task_ms / Math.max(1, r.polls);
console.log(`status board in the real app, ${SECONDS} s each, polled every 2 s`);
console.log(`  rows shown                                  ${full.rows} (empty board: ${empty.rows})`);
console.log(`  main-thread time per poll, empty board      ${ms(per_poll(empty.board))} (${empty.board.polls} polls)`);
console.log(`  main-thread time per poll, 50 sessions      ${ms(per_poll(full.board))} (${full.board.polls} polls)`);
console.log(`  app CPU, board on screen, empty board       ${pct(empty.board.cpu)} of a core`);
console.log(`  app CPU, board on screen, 50 sessions       ${pct(full.board.cpu)} of a core`);
console.log(`  app CPU, idle on the summary, empty board   ${pct(empty.idle.cpu)} of a core (baseline)`);
console.log(`  app CPU, idle on the summary, 50 sessions   ${pct(full.idle.cpu)} of a core (goal: under 1 %)`);
const mib = (m) => `${m.rss.toFixed(1)} MiB resident (${m.anon.toFixed(1)} MiB anonymous)`;
console.log(`  kelto's memory, board on screen, empty       ${mib(empty.board.mem)}`);
console.log(`  kelto's memory, board on screen, 50 sessions ${mib(full.board.mem)}`);
console.log(`  kelto's memory, idle, 50 sessions            ${mib(full.idle.mem)}`);
console.log('ratios');
console.log(`  time per poll, 50 sessions / empty          ${(per_poll(full.board) / Math.max(1e-6, per_poll(empty.board))).toFixed(2)}x`);
console.log(`  CPU with the board, 50 sessions / empty     ${(full.board.cpu / Math.max(1e-6, empty.board.cpu)).toFixed(2)}x`);
console.log(`  CPU idle, 50 sessions / empty               ${(full.idle.cpu / Math.max(1e-6, empty.idle.cpu)).toFixed(2)}x`);

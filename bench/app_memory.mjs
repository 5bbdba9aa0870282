// kelto's own resident memory in the real app (under Xvfb when there is no
// display), the status board of 50 sessions on screen: at rest, right after
// a 30-day cold usage report over the 800 MB spanning corpus that
// bench_usage_ccusage makes in the build folder (run it once first), and
// after a few seconds' rest. Twice: with glibc's own malloc settings
// (KELTO_MALLOC_DEFAULTS=1) as the baseline, and as the app runs.
//   KELTO_BUILD_DIR=$PWD/build node bench/app_memory.mjs
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, call, residentMiB, sleep, startApp } from '../tests/e2e/harness.mjs';
import { boardSessions } from '../tests/e2e/sessions.mjs';
import { writeSettings } from '../tests/e2e/usage_fixtures.mjs';

const CORPUS = path.join(buildDir, 'bench-scratch', 'usage-ccusage', 'spanning-30d-800mb');
const LAST_DAY = '2025-03-10';
const REST_MS = Number(process.env.KELTO_BENCH_REST_MS ?? 10000);

if (!fs.existsSync(path.join(CORPUS, 'home', '.claude', 'projects'))) {
  console.log(`no corpus at ${CORPUS}: run build/bench_usage_ccusage once first`);
  process.exit(1);
}

async function run(name, defaults) {
  const app = await startApp(name, {
    prepare(dir, env) {
      if (defaults) env.KELTO_MALLOC_DEFAULTS = '1';
      writeSettings(env.KELTO_HOME, { provider: 'claude', onboarded: true, show_cost: true });
      fs.mkdirSync(env.HOME, { recursive: true });
      fs.symlinkSync(path.join(CORPUS, 'home', '.claude'), path.join(env.HOME, '.claude'));
      boardSessions(dir, env, 10, 5);
    },
  });
  try {
    const pid = app.app.child.pid;
    await app.main.evaluate(() => document.querySelector('[data-nav="status"]').click());
    await app.main.waitForSelector('[data-row]', { timeout: 15000 });
    await sleep(REST_MS);
    const rest = residentMiB(pid);
    const r = await call(app.main, 'invoke', 'usage_report', { days: 30, end: LAST_DAY });
    if (!r.ok) throw new Error(`usage_report: ${r.payload}`);
    const report = JSON.parse(r.payload);
    const after = residentMiB(pid);
    await sleep(REST_MS);
    return { rest, after, later: residentMiB(pid), days: report.days.length };
  } finally {
    await app.stop();
  }
}

const before = await run('bench-memory-defaults', true);
const ours = await run('bench-memory', false);
const mib = (m) => `${m.rss.toFixed(1).padStart(6)} MiB (${m.anon.toFixed(1).padStart(6)} anonymous)`;
console.log(`kelto's resident memory, board of 50 sessions on screen; ${ours.days}-day cold usage report`);
console.log(`                                   glibc's defaults                   as the app runs`);
console.log(`  at rest                          ${mib(before.rest)}   ${mib(ours.rest)}`);
console.log(`  right after the report           ${mib(before.after)}   ${mib(ours.after)}`);
console.log(`  ${REST_MS / 1000} s later                      ${mib(before.later)}   ${mib(ours.later)}`);

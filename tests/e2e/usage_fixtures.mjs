// Stored day reports with usage, a Codex home with rate limits and a fake
// summary agent, written into an app's home and data folder before it starts.
import fs from 'node:fs';
import path from 'node:path';
import { root } from './harness.mjs';

const golden = JSON.parse(fs.readFileSync(path.join(root, 'tests/reports/golden/day-2025-09-22.json'), 'utf8'));

export const DAY_MS = 86_400_000;
/** A UTC date (the apps under test run with TZ=UTC) n days before now. */
export const daysAgo = (n, now = Date.now()) => new Date(now - n * DAY_MS).toISOString().slice(0, 10);

const tokens = (input, output, cache_read) => ({ input, output, cache_read, cache_write_5m: 0, cache_write_1h: 0 });

function usageOf(models) {
  const total = tokens(0, 0, 0);
  let cost = 0;
  let unpriced = 0;
  const by_model = {};
  for (const [name, t, c] of models) {
    for (const k of Object.keys(total)) total[k] += t[k];
    by_model[name] = { tokens: t, cost: c };
    if (c === null) unpriced += t.input + t.output + t.cache_read;
    else cost += c;
  }
  const by_hour = Array(24).fill(0);
  by_hour[10] = +(cost * 0.6).toFixed(4);
  by_hour[15] = +(cost - by_hour[10]).toFixed(4);
  return { tokens: total, cost, unpriced, by_model, by_hour };
}

/**
 * One stored day report of the project `web` at `projectRoot`. `usage` null
 * makes a day with work but no usage figures; `blockers` go into its summary.
 */
function noUsage(like) {
  const zero = Object.fromEntries(Object.keys(like.tokens).map((k) => [k, 0]));
  return { ...like, tokens: zero, cost: 0, unpriced: 0, by_model: {}, by_hour: like.by_hour.map(() => 0) };
}

export function dayReport(date, { projectRoot, usage, minutes = 90, blockers = [], summary = '로그인을 고쳤다.' }) {
  const r = structuredClone(golden);
  const start = Date.parse(`${date}T00:00:00Z`);
  const shift = start - r.digest.start;
  r.date = date;
  r.generated_at = start + 23 * 3600_000;
  r.digest.date = date;
  r.digest.start = start;
  r.digest.end = start + DAY_MS;
  const p = r.digest.projects[0];
  p.root = projectRoot;
  p.related_roots = [];
  for (const s of p.sessions) {
    s.cwd = projectRoot;
    s.first_at += shift;
    s.last_at += shift;
    for (const t of s.turns ?? []) {
      t.start += shift;
      t.end += shift;
      if (t.root) t.root = projectRoot;
      t.files = [];
    }
    s.files = [];
    // A day without usage figures has none in its sessions either: a stored
    // day's sums are its sessions' sums, which kelto makes again.
    if (!usage) s.usage = noUsage(s.usage);
  }
  for (const c of p.commits) c.t += shift;
  p.metrics.active_minutes = minutes;
  r.digest.metrics.active_minutes = minutes;
  p.metrics.usage = usage;
  r.digest.metrics.usage = usage;
  r.digest.project_usage = usage ? { web: usage } : {};
  r.digest.agent_usage = usage ? { claude: usage } : {};
  r.summary.projects[0].summary = summary;
  r.summary.blockers = blockers;
  r.summary.open_updates = [];
  return r;
}

export const blocker = (kind, title) => ({
  title,
  project: 'web',
  turns: ['t1'],
  signal: `${title} 신호`,
  cause: `${title} 원인`,
  resolved: false,
  fix: '',
  kind,
  minutes: 12,
});

export const pricedUsage = (scale = 1) =>
  usageOf([['claude-sonnet-4-5', tokens(1000 * scale, 400 * scale, 60000 * scale), +(1.5 * scale).toFixed(2)]]);
export const mixedUsage = () =>
  usageOf([
    ['claude-sonnet-4-5', tokens(2000, 500, 80000), 2.25],
    ['local-llama', tokens(30000, 5000, 0), null],
  ]);

export function writeReport(dataDir, report) {
  const dir = path.join(dataDir, 'reports');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${report.date}.json`), JSON.stringify(report));
}

export function writeSettings(dataDir, settings) {
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings));
}

/** A Codex home under HOME with today's rate-limit record. */
export function writeCodexLimits(home, { primary, secondary, now = Date.now() }) {
  const day = new Date(now).toISOString().slice(0, 10).split('-');
  const dir = path.join(home, '.codex', 'sessions', ...day);
  fs.mkdirSync(dir, { recursive: true });
  const line = {
    timestamp: new Date(now).toISOString(),
    type: 'event_msg',
    payload: { type: 'token_count', info: null, rate_limits: { primary, secondary } },
  };
  fs.writeFileSync(path.join(dir, 'rollout-e2e.jsonl'), `{"type":"session_meta"}\n${JSON.stringify(line)}\n`);
}

/**
 * A fake `claude` that answers the blocker classification with `kinds` and
 * every other run with `suggestions`, in Claude Code's JSON output form.
 */
export function writeFakeClaude(dir, { kinds, suggestions }) {
  const bin = path.join(dir, 'agent');
  fs.mkdirSync(bin, { recursive: true });
  const wrap = (answer) => JSON.stringify({ type: 'result', is_error: false, result: JSON.stringify(answer) });
  fs.writeFileSync(path.join(bin, 'classify.json'), wrap(kinds));
  fs.writeFileSync(path.join(bin, 'suggest.json'), wrap(suggestions));
  const script = path.join(bin, 'claude');
  fs.writeFileSync(
    script,
    `#!/bin/sh\ninput=$(cat)\ncase "$input" in\n  *"[B1]"*) cat '${bin}/classify.json' ;;\n  *) cat '${bin}/suggest.json' ;;\nesac\n`,
    { mode: 0o755 },
  );
  return script;
}

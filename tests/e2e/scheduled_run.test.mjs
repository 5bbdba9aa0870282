// A scheduled report under way, seen from the open day screen of the real
// app: the screen shows the run it did not start ("요약 만드는 중"), and a
// press of the report's action (a key, or a call straight to the command)
// joins that run instead of paying for a second agent run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, call, startApp, waitFor } from './harness.mjs';

// Settings with every member, the schedule at midnight so today is due.
function scheduleSettings() {
  return {
    provider: 'claude', model: 'sonnet', codex_model: null, auto_summary_at: '00:00', onboarded: true,
    monthly_budget: null, show_cost: true, analytics: false, mirror_dir: null, obsidian_vault: null,
    mirror_daily: 'daily', mirror_weekly: 'weekly', mirror_monthly: 'monthly', notify: false, notify_open: 'kelto',
  };
}

// Today's one request in a project folder, as Claude Code writes it.
function writeTodaysWork(home, cwd) {
  const start = new Date(new Date().toISOString().slice(0, 10) + 'T00:00:00Z').getTime();
  const at = (ms) => new Date(Math.min(start + ms, Date.now() - 1000)).toISOString();
  const base = { parentUuid: null, isSidechain: false, userType: 'external', cwd, sessionId: 'e2e-run', version: '2.1.3', gitBranch: 'main' };
  const lines = [
    { ...base, type: 'user', uuid: 'u0', timestamp: at(60_000), message: { role: 'user', content: '결제 화면 고쳐줘' } },
    {
      ...base, type: 'assistant', uuid: 'u1', timestamp: at(120_000), requestId: 'req_1',
      message: {
        model: 'claude-sonnet-4-5-20250929', id: 'm1', type: 'message', role: 'assistant',
        content: [{ type: 'text', text: '고쳤습니다' }], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 1 },
      },
    },
  ];
  const dir = path.join(home, '.claude', 'projects', '-work-shop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'e2e-run.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

// A Claude Code stand-in that writes a line per run and answers only once
// the file "hold" is gone.
function writeHoldingAgent(dir) {
  const summary = {
    headline: '결제 화면 정리',
    time: [{ label: '결제 화면', project: 'shop', turns: ['t1'], note: '꾸준히' }],
    blockers: [], visuals: [], open_updates: [],
    projects: [{ name: 'shop', summary: '결제 화면을 고쳤다.', done: ['결제 화면'], in_progress: [], next: [] }],
  };
  const bin = path.join(dir, 'agent');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'answer.json'), JSON.stringify({ type: 'result', is_error: false, result: JSON.stringify(summary) }));
  fs.writeFileSync(path.join(bin, 'hold'), '');
  const script = path.join(bin, 'claude');
  fs.writeFileSync(
    script,
    `#!/bin/sh\necho run >> '${bin}/runs'\ncat > /dev/null\nwhile [ -e '${bin}/hold' ]; do sleep 0.1; done\ncat '${bin}/answer.json'\n`,
    { mode: 0o755 },
  );
  return bin;
}

const runsOf = (bin) => {
  try {
    return fs.readFileSync(path.join(bin, 'runs'), 'utf8').split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
};

test('a scheduled run shows on the open day screen and a press starts no second run', { timeout: 240_000 }, async () => {
  let bin;
  const app = await startApp('scheduled-run', {
    prepare: (dir, env) => {
      const cwd = path.join(dir, 'work', 'shop');
      fs.mkdirSync(cwd, { recursive: true });
      writeTodaysWork(env.HOME, cwd);
      fs.mkdirSync(env.KELTO_HOME, { recursive: true });
      fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), JSON.stringify(scheduleSettings()));
      bin = writeHoldingAgent(dir);
      env.KELTO_CLAUDE_BIN = path.join(bin, 'claude');
    },
  });
  try {
    const page = app.main;
    const today = new Date().toISOString().slice(0, 10);
    const report = '[data-report="day"]';
    // Before the first pass (30 s after start) the day offers its summary.
    await page.waitForSelector(`${report} [data-generate="make"]`, { timeout: 25_000 });

    // The scheduler's run has started and waits in the agent.
    await waitFor(() => runsOf(bin) === 1, 'the scheduled run', 90_000);
    await page.waitForSelector(`${report} [data-generate="busy"]`, { timeout: 15_000 });
    const line = await page.$eval(`${report} [data-generate="busy"]`, (e) => e.textContent);
    assert.match(line, /^요약 만드는 중 · \d+초$/);
    assert.equal(await page.$(`${report} [data-generate="make"]`), null);

    fs.mkdirSync(path.join(buildDir, 'e2e-screens'), { recursive: true });
    for (const theme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      await page.screenshot({ path: path.join(buildDir, 'e2e-screens', `scheduled-run-${theme}.png`) });
    }
    await page.emulateMediaFeatures([]);

    // The report's key pressed on the screen, and the command called as a
    // press of another window would: neither runs the agent again.
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyR');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    const pressed = call(page, 'invoke', 'day_report', { date: today, mode: 'generate' });
    // Settled below; a failure before that must not end as a stray rejection.
    pressed.catch(() => undefined);
    const listed = await call(page, 'invoke', 'running_reports');
    assert.equal(listed.ok, true);
    assert.deepEqual(
      JSON.parse(listed.payload).map((r) => [r.kind, r.key]),
      [['day', today]],
    );
    // Long enough for a second run to have shown in the agent's count.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(runsOf(bin), 1);

    fs.rmSync(path.join(bin, 'hold'));
    const answer = await pressed;
    assert.equal(answer.ok, true, answer.payload);
    assert.equal(JSON.parse(answer.payload).summary.headline, '결제 화면 정리');
    await page.waitForFunction((r) => document.querySelector(r)?.textContent.includes('결제 화면 정리'), { timeout: 20_000 }, report);
    assert.equal(await page.$(`${report} [data-generate="busy"]`), null);
    assert.equal(runsOf(bin), 1);
    assert.deepEqual(JSON.parse((await call(page, 'invoke', 'running_reports')).payload), []);
  } finally {
    await app.stop();
  }
});

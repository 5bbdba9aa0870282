// A scheduled report under way, seen from the open day screen of the real
// app: the screen shows the run it did not start ("요약 만드는 중"), and a
// press of the report's action (a key, or a call straight to the command)
// joins that run instead of paying for a second agent run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, call, startApp, waitFor } from './harness.mjs';
import { agentRuns, scheduledDay } from './sessions.mjs';

test('a scheduled run shows on the open day screen and a press starts no second run', { timeout: 240_000 }, async () => {
  let bin;
  const app = await startApp('scheduled-run', {
    prepare: (dir, env) => {
      bin = scheduledDay(dir, env, { sessionId: 'e2e-run', notify: false, hold: true });
    },
  });
  try {
    const page = app.main;
    const today = new Date().toISOString().slice(0, 10);
    const report = '[data-report="day"]';
    // Before the first pass (30 s after start) the day offers its summary.
    await page.waitForSelector(`${report} [data-generate="make"]`, { timeout: 25_000 });

    // The scheduler's run has started and waits in the agent.
    await waitFor(() => agentRuns(bin) === 1, 'the scheduled run', 90_000);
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
    assert.equal(agentRuns(bin), 1);

    fs.rmSync(path.join(bin, 'hold'));
    const answer = await pressed;
    assert.equal(answer.ok, true, answer.payload);
    assert.equal(JSON.parse(answer.payload).summary.headline, '결제 화면 정리');
    await page.waitForFunction((r) => document.querySelector(r)?.textContent.includes('결제 화면 정리'), { timeout: 20_000 }, report);
    assert.equal(await page.$(`${report} [data-generate="busy"]`), null);
    assert.equal(agentRuns(bin), 1);
    assert.deepEqual(JSON.parse((await call(page, 'invoke', 'running_reports')).payload), []);
  } finally {
    await app.stop();
  }
});

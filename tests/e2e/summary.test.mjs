// The summary screen in the real app over stored day reports: the month
// and week calendars read the history list through the bridge, and a day
// opens from the calendar.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, startApp } from './harness.mjs';
import { daysAgo, dayReport, pricedUsage, writeReport, writeSettings } from './usage_fixtures.mjs';

const HEADLINE = '로그인 버그를 고치고 배포 준비';
const shots = path.join(buildDir, 'screenshots');
fs.mkdirSync(shots, { recursive: true });
const day1 = daysAgo(1);
const day2 = daysAgo(2);
let app;

before(async () => {
  app = await startApp('summary', {
    bridge: false,
    prepare(dir, env) {
      const data = env.KELTO_HOME;
      const projectRoot = path.join(env.HOME, 'web');
      writeSettings(data, { provider: 'claude', onboarded: true, show_cost: true });
      writeReport(data, dayReport(day1, { projectRoot, usage: pricedUsage(2), minutes: 125 }));
      const without = dayReport(day2, { projectRoot, usage: null, minutes: 40 });
      without.summary = null;
      writeReport(data, without);
    },
  });
});

after(async () => {
  await app?.stop();
});

const page = () => app.main;

test('the month calendar shows the stored days from the history list, and a day opens from it', async () => {
  await page().setViewport({ width: 1280, height: 900 });
  await page().waitForSelector('[data-summary-screen]');
  await page().click('[data-tab="month"]');
  await page().waitForSelector('[data-month-grid]');
  const today = await page().$eval('[data-summary-screen]', (e) => e.dataset.date);
  if (day1.slice(0, 7) !== today.slice(0, 7)) {
    await page().click('button[aria-label="이전 달"]');
    await page().waitForFunction((m) => document.querySelector('[data-summary-screen]').dataset.date.startsWith(m), {}, day1.slice(0, 7));
  }
  const cell = `[data-month-grid] [data-day="${day1}"]`;
  await page().waitForFunction((sel, h) => document.querySelector(sel)?.textContent.includes(h), {}, cell, HEADLINE);
  assert.match(await page().$eval(cell, (e) => e.textContent), /2시간 5분/);
  if (day2.slice(0, 7) === day1.slice(0, 7)) {
    // A day without a summary shows its minutes and no headline.
    const other = await page().$eval(`[data-month-grid] [data-day="${day2}"]`, (e) => e.textContent);
    assert.match(other, /40분/);
    assert.ok(!other.includes(HEADLINE), other);
  }
  await page().screenshot({ path: path.join(shots, 'e2e-summary-month.png') });

  await page().click(cell);
  await page().waitForFunction((d) => document.querySelector('[data-summary-screen]').dataset.kind === 'day' && document.querySelector('[data-summary-screen]').dataset.date === d, {}, day1);
  // The stored report, read through day_report without running an agent.
  await page().waitForFunction((h) => document.querySelector('main h1')?.textContent === h, {}, HEADLINE);
  assert.equal(await page().$eval('[data-period-title]', (e) => e.textContent.includes('오늘')), false);
  assert.ok(await page().$('[data-timeline]'), 'the request timeline');
  await page().screenshot({ path: path.join(shots, 'e2e-summary-day.png') });
  // The week of that day, from its tab.
  await page().click('[data-tab="week"]');
  await page().waitForSelector('[data-report="week"]');
  assert.ok(await page().$(`[data-week-calendar] [data-day="${day1}"]`));
});

// The web UI inside the real kelto: the page reaches the shell through the
// real bridge, shows a command's rejection as the shell words it, and takes
// its colours from the system's light or dark setting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pageOf, startApp } from './harness.mjs';

// A finished onboarding, so the main window shows its frame at once.
const onboarded = (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'settings.json'), '{"onboarded":true}\n');
};

const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe('light system setting', () => {
  let app;
  before(async () => {
    app = await startApp('ui-light', { prepare: onboarded, bridge: false });
  });
  after(async () => {
    await app?.stop();
  });

  test('the main window shows the frame with today from the shell, and a rejection as its text', async () => {
    const page = app.main;
    await page.waitForSelector('[data-view="main"]', { timeout: 30000 });
    // The summary frame waits for `today` before it shows its title.
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === '오늘 요약', { timeout: 10000 });
    assert.match(await page.evaluate(() => navigator.userAgent), /Chrome\/102\./);
    await page.click('main header button');
    await page.waitForSelector('[data-error]', { timeout: 10000 });
    const text = await page.$eval('[data-error]', (e) => e.textContent);
    assert.equal(text, '아직 만들어지지 않은 명령입니다: day_report');
    assert.equal(await background(page), 'rgb(255, 255, 255)');
  });

  test('the popover window shows its own view on a transparent page', async () => {
    const page = await pageOf(app.browser, 'popover');
    await page.waitForSelector('[data-view="popover"]', { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('popover')), true);
    assert.equal(await background(page), 'rgba(0, 0, 0, 0)');
  });

  test('Ctrl+= zooms the real web view and the indicator shows it', async () => {
    const page = app.main;
    await page.bringToFront();
    await page.keyboard.down('Control');
    await page.keyboard.press('Equal');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.querySelector('[data-zoom-indicator]').textContent === '110%');
    assert.ok(Math.abs((await page.evaluate(() => window.devicePixelRatio)) - 1.1) < 1e-3);
    assert.equal(await page.evaluate(() => localStorage.getItem('kelto.zoom.main')), '110');
  });
});

describe('dark system setting', () => {
  let app;
  before(async () => {
    app = await startApp('ui-dark', { prepare: onboarded, bridge: false, chromiumFlags: ['--force-dark-mode'] });
  });
  after(async () => {
    await app?.stop();
  });

  test('the page takes the dark colours', async () => {
    await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
    assert.equal(await background(app.main), 'rgb(10, 10, 12)');
  });
});

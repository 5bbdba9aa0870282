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

  test('the main window reads the version over the real bridge, and a failed desktop call shows as the page words it', async () => {
    const page = app.main;
    await page.waitForSelector('[data-view="main"]', { timeout: 30000 });
    assert.match(await page.evaluate(() => navigator.userAgent), /Chrome\/102\./);
    await page.keyboard.down('Control');
    await page.keyboard.press('Comma');
    await page.keyboard.up('Control');
    await page.waitForSelector('[data-tab="about"]', { timeout: 10000 });
    await page.click('[data-tab="about"]');
    await page.waitForSelector('[data-view="version-row"]', { timeout: 10000 });
    await page.waitForFunction(() => /^v\d+\.\d+\.\d+$/.test(document.querySelector('[data-version]')?.textContent ?? ''), { timeout: 10000 });
    // This build names no update address: the row says this copy does not
    // update itself, not that the network failed.
    await page.evaluate(() => document.querySelector('[data-view="version-row"] button').click());
    await page.waitForSelector('[data-message]', { timeout: 10000 });
    assert.equal(await page.$eval('[data-message]', (e) => e.textContent), '이 kelto는 스스로 업데이트하지 않습니다. 새 버전은 받은 곳에서 직접 받아 주세요.');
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

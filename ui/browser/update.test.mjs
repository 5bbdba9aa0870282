// The update dialog in Chromium with a fake updater, in the smallest window a
// user gives it: 720 x 480 at 200 %, a 360 x 240 page drawn twice as large.
// Release notes longer than the dialog must still be read to their end with
// the keyboard alone, and the dialog must show that more lies below.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_suite, open_page, screenshot_path, set_theme } from './harness.mjs';

// Scroll bars drawn, as on a desktop: the dialog's must show without a pointer.
const suite = browser_suite({ scrollbars: true });

const NOTES = [
  ...Array.from({ length: 9 }, (_, i) => `- 바뀐 점 ${i + 1}: 요약 화면과 사용량 화면을 작은 창에서도 읽기 쉽게 고쳤습니다`),
  '그 밖에 작은 수정이 여럿 들어 있습니다.',
].join('\n');

async function open_offer(view) {
  const opened = await open_page(suite.browser, suite.origin, {
    natives: { 'updater.check': { version: '9.9.9', notes: NOTES } },
    setup: (p) => p.setViewport(view),
  });
  await opened.page.waitForSelector('[role="dialog"][data-status="available"]');
  // Two frames for the overflow the dialog measures.
  await opened.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return opened;
}

// The focused element, named as a person would call it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el.closest('[role="dialog"]')) return `outside: ${el.tagName}`;
    if (el.matches('[role="dialog"]')) return 'dialog';
    return el.matches('[data-dialog-body]') ? `region ${el.getAttribute('aria-label')}` : el.textContent;
  });

const body_state = (page) =>
  page.$eval('[data-dialog-body]', (b) => ({
    top: Math.round(b.scrollTop),
    end: b.scrollTop + b.clientHeight >= b.scrollHeight - 1,
    more: b.hasAttribute('data-more'),
    fade: !!document.querySelector('[data-fade]'),
  }));

// Keyboard scrolling may be smooth: wait until the box stands still.
async function still(page) {
  await page.waitForFunction(
    () =>
      new Promise((done) => {
        const b = document.querySelector('[data-dialog-body]');
        const before = b.scrollTop;
        setTimeout(() => requestAnimationFrame(() => done(b.scrollTop === before)), 60);
      }),
    { polling: 'raf' },
  );
}

describe('update dialog at 720 x 480 and 200 %', () => {
  it('notes below the fold: a named stop of the Tab cycle, scrolled by the usual keys, with a scroll bar and a fade while more lies below', async () => {
    const { page, errors } = await open_offer({ width: 360, height: 240, deviceScaleFactor: 2 });
    const body = await page.$eval('[data-dialog-body]', (b) => ({
      role: b.getAttribute('role'),
      name: b.getAttribute('aria-label'),
      tabindex: b.getAttribute('tabindex'),
      scrolls: b.scrollHeight > b.clientHeight,
      // The thumb's colour, drawn whether or not the pointer is over the box.
      thumb: getComputedStyle(b).scrollbarColor.split(/\)\s/)[0] + ')',
    }));
    assert.deepEqual(
      { role: body.role, name: body.name, tabindex: body.tabindex, scrolls: body.scrolls },
      { role: 'region', name: '업데이트 내용', tabindex: '0', scrolls: true },
    );
    assert.doesNotMatch(body.thumb, /^(transparent|rgba\(0, 0, 0, 0\))/, body.thumb);
    // The text has the focus first, so the keys scroll it at once.
    assert.equal(await focused(page), 'region 업데이트 내용');
    assert.deepEqual(await body_state(page), { top: 0, end: false, more: true, fade: true });

    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`small-update-dialog-${theme}`) });
    }
    await set_theme(page, 'light');

    // Tab and Shift+Tab go round the text and both buttons, never behind.
    const round = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      round.push(await focused(page));
    }
    assert.deepEqual(round, ['나중에', '지금 업데이트', 'region 업데이트 내용', '나중에']);
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    assert.equal(await focused(page), 'region 업데이트 내용');

    // Each key moves the text down from the top; End reaches its last line.
    for (const key of ['ArrowDown', 'PageDown', 'Space']) {
      await page.$eval('[data-dialog-body]', (b) => b.scrollTo(0, 0));
      await still(page);
      await page.keyboard.press(key);
      await still(page);
      assert.ok((await body_state(page)).top > 0, `${key} scrolls`);
    }
    await page.keyboard.press('End');
    await still(page);
    // The fade follows the scroll and goes at the end.
    await page.waitForFunction(() => !document.querySelector('[data-fade]'));
    const { end, more, fade } = await body_state(page);
    assert.deepEqual({ end, more, fade }, { end: true, more: false, fade: false });
    const last = await page.$eval('[data-dialog-body]', (body) => {
      const r = [...body.querySelectorAll('li, p')].at(-1).getBoundingClientRect();
      const b = body.getBoundingClientRect();
      return r.top >= b.top && r.bottom <= b.bottom + 0.5;
    });
    assert.equal(last, true, 'the last line in sight');
    await page.screenshot({ path: screenshot_path('small-update-dialog-end') });
    await page.keyboard.press('Home');
    await still(page);
    assert.equal((await body_state(page)).top, 0);

    // As before: Escape does not close it.
    await page.keyboard.press('Escape');
    assert.ok(await page.$('[role="dialog"][data-status="available"]'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('notes that fit are no stop of their own; a smaller window that makes them overflow brings the stop and the focus', async () => {
    const { page, errors } = await open_offer({ width: 1080, height: 760 });
    assert.equal(await page.$eval('[data-dialog-body]', (b) => b.hasAttribute('tabindex')), false);
    assert.deepEqual(await body_state(page), { top: 0, end: true, more: false, fade: false });
    const round = async (n) => {
      const names = [];
      for (let i = 0; i < n; i++) {
        await page.keyboard.press('Tab');
        names.push(await focused(page));
      }
      return names;
    };
    // The window made small (or zoomed) with the dialog open.
    await page.setViewport({ width: 360, height: 240, deviceScaleFactor: 2 });
    await page.waitForFunction(() => document.activeElement.matches('[data-dialog-body]'));
    assert.equal((await body_state(page)).fade, true);
    assert.deepEqual(await round(3), ['나중에', '지금 업데이트', 'region 업데이트 내용']);
    // And large again: the stop goes, the focus stays in the dialog.
    await page.setViewport({ width: 1080, height: 760 });
    await page.waitForFunction(() => !document.querySelector('[data-dialog-body]').hasAttribute('tabindex'));
    assert.equal(await focused(page), 'dialog');
    assert.deepEqual(await round(3), ['나중에', '지금 업데이트', '나중에']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

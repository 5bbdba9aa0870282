// The first run in Chromium with a fake command transport: the onboarding
// page, session detection, launch at login, then the main window.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, browser_suite, open_page, screenshot_path, set_theme, text_of } from './harness.mjs';

const suite = browser_suite();

const NOTHING = {
  claude_bin: null,
  codex_bin: null,
  claude_data: false,
  codex_homes: [],
  hooks_installed: false,
  onboarded: false,
};

async function open_onboarding(environment, answers = {}, natives = {}) {
  const opened = await open_page(suite.browser, suite.origin, {
    answers: { environment, set_hooks: { $hold: true }, finish_onboarding: null, ...answers },
    natives: { 'autostart.is_enabled': false, 'autostart.enable': null, 'autostart.disable': null, ...natives },
  });
  await opened.page.setViewport({ width: 1080, height: 760 });
  await opened.page.waitForSelector('[data-view="onboarding"]');
  return opened;
}

const button = (page, text) =>
  page.evaluateHandle(
    (t) => [...document.querySelectorAll('[data-view="onboarding"] button')].find((b) => b.textContent.trim() === t),
    text,
  );

describe('onboarding', () => {
  it('by keyboard: 켜기 gives way to 켜짐 and the focus stays there, so Tab goes on to the next switch', async () => {
    const env = { ...NOTHING, claude_bin: '/usr/local/bin/claude', claude_data: true };
    const { page, errors } = await open_onboarding(env);
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return a === document.body ? 'body' : (a.dataset.hooks ?? a.getAttribute('aria-label') ?? a.textContent.trim());
      });
    for (let i = 0; i < 10 && (await focused()) !== '켜기'; i++) await page.keyboard.press('Tab');
    assert.equal(await focused(), '켜기');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__held().includes('set_hooks'));
    await page.evaluate(() => window.__release('set_hooks', {}));
    await page.waitForSelector('[data-hooks="on"]');
    assert.equal(await focused(), 'on');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), '로그인할 때 켜기');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('on a machine with nothing: three hollow rows with notes, and 시작하기 still finishes', async () => {
    const { page, errors } = await open_onboarding(NOTHING);
    const found = await page.$$eval('[data-checklist] li', (els) => els.map((e) => e.dataset.found));
    assert.deepEqual(found, ['false', 'false', 'false']);
    const text = await text_of(page, '[data-checklist]');
    for (const note of [
      'Claude Code를 쓰기 시작하면 자동으로 잡힙니다.',
      '요약을 만들려면 Claude Code나 Codex 설치와 로그인이 필요합니다.',
      'Codex를 쓰지 않으면 넘어가도 됩니다.',
    ]) {
      assert.ok(text.includes(note), note);
    }
    assert.ok((await text_of(page, '[data-view="onboarding"]')).includes('세션 감지는 나중에 설정에서 켤 수 있습니다.'));
    // Nothing in the sidebar until the onboarding is done.
    assert.equal(await page.$('nav'), null);
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`onboarding-${theme}`) });
    }
    await page.evaluate(() => (window.__answers.environment = { ...window.__answers.environment, onboarded: true }));
    await (await button(page, '시작하기')).click();
    await page.waitForSelector('[data-view="main"]');
    assert.ok((await calls(page)).some(([, n]) => n === 'finish_onboarding'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('both agents installed through nvm in a home outside /home, Codex never run: its folder is what is missing, paths from ~', async () => {
    const bin = '/srv/people/dev/.nvm/versions/node/v22.12.0/bin';
    const env = { ...NOTHING, home: '/srv/people/dev', claude_bin: `${bin}/claude`, codex_bin: `${bin}/codex`, claude_data: true };
    const { page, errors } = await open_onboarding(env);
    const rows = await page.$$eval('[data-checklist] li', (els) => els.map((e) => [e.dataset.found, e.textContent]));
    assert.deepEqual(rows[1], ['true', '요약에 쓸 Claude Code와 Codex를 찾았습니다~/.nvm/versions/node/v22.12.0/bin/claude']);
    assert.deepEqual(rows[2], ['false', 'Codex 설정 폴더는 아직 없습니다Codex를 한 번 실행하면 생기고, 그때부터 자동으로 잡힙니다.']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('켜기 installs the hooks once for every agent, even when pressed twice; launch at login follows the system', async () => {
    const env = { ...NOTHING, claude_bin: '/usr/local/bin/claude', claude_data: true, codex_homes: ['/home/dev/.codex'] };
    const { page } = await open_onboarding(env);
    await (await button(page, '켜기')).click();
    await page.waitForFunction(() => window.__held().includes('set_hooks'));
    const busy = await button(page, '켜는 중…');
    assert.equal(await busy.evaluate((b) => b.disabled), true);
    await busy.click().catch(() => undefined);
    const hooks_calls = (await calls(page)).filter(([, n]) => n === 'set_hooks');
    assert.deepEqual(hooks_calls.map(([, , a]) => a), [{ installThem: true, agent: null }]);
    await page.evaluate(() => window.__release('set_hooks', {}));
    await page.waitForSelector('[data-hooks="on"]');
    const hooks = await text_of(page, '[data-section="hooks"]');
    assert.ok(hooks.includes('다음에 Codex를 켜면 새 훅을 승인할지 묻습니다. 승인해야 Codex 세션도 잡힙니다.'), hooks);
    assert.ok(!(await text_of(page, '[data-view="onboarding"]')).includes('세션 감지는 나중에'));

    const toggle = '[role="switch"][aria-label="로그인할 때 켜기"]';
    assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'false');
    await page.click(toggle);
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', {}, toggle);
    assert.ok((await calls(page)).some(([k, n]) => k === 'native' && n === 'autostart.enable'));
    await page.close();
  });

  it('a failed install shows its text; a failed launch-at-login change leaves the switch', async () => {
    const { page } = await open_onboarding(NOTHING, { set_hooks: { $reject: '설정 파일이 JSON이 아닙니다: /home/dev/.claude/settings.json' } }, {
      'autostart.enable': { $reject: 'no' },
    });
    await (await button(page, '켜기')).click();
    await page.waitForSelector('[data-section="hooks"] [data-error]');
    assert.equal(
      await text_of(page, '[data-section="hooks"] [data-error]'),
      '설정 파일이 JSON이 아닙니다: /home/dev/.claude/settings.json',
    );
    assert.ok(await button(page, '켜기'));
    await page.click('[role="switch"]');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.$eval('[role="switch"]', (e) => e.getAttribute('aria-checked')), 'false');
    await page.close();
  });

  // A short or zoomed window: the page scrolls from its brand down to
  // 시작하기, nothing above the scroll origin; a tall one keeps it centred.
  const SIZES = [
    { name: '720x480', width: 720, height: 480, zoom: 100 },
    { name: '720x480@200', width: 720, height: 480, zoom: 200 },
    { name: '1080x760@150', width: 1080, height: 760, zoom: 150 },
    { name: '1080x760@200', width: 1080, height: 760, zoom: 200 },
  ];
  it('shows all of itself at every size and zoom: its top in sight, scrolling to 시작하기', async () => {
    const { page, errors } = await open_onboarding(NOTHING);
    // Where the column, its heading and 시작하기 stand against the scroll box, at its top
    // and at its end.
    const ends = () =>
      page.evaluate(() => {
        const box = document.querySelector('[data-view="onboarding"]');
        const start = [...box.querySelectorAll('button')].find((b) => b.textContent.trim() === '시작하기');
        const heading = box.querySelector('h1');
        box.scrollTop = 0;
        const b = box.getBoundingClientRect();
        const top = {
          column: box.firstElementChild.getBoundingClientRect().top - b.top,
          heading: heading.getBoundingClientRect().top - b.top,
        };
        box.scrollTop = box.scrollHeight;
        const bottom = b.bottom - start.getBoundingClientRect().bottom;
        box.scrollTop = 0;
        return { top, bottom, scrolls: box.scrollHeight > box.clientHeight };
      });
    for (const size of SIZES) {
      const z = size.zoom / 100;
      await page.setViewport({ width: Math.floor(size.width / z), height: Math.floor(size.height / z), deviceScaleFactor: z });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const e = await ends();
      assert.ok(e.top.column >= 0 && e.top.heading >= 0, `${size.name}: ${JSON.stringify(e)}`);
      assert.ok(e.bottom >= 0, `${size.name}: ${JSON.stringify(e)}`);
      if (size.name === '720x480@200') {
        assert.ok(e.scrolls, size.name);
        for (const theme of ['light', 'dark']) {
          await set_theme(page, theme);
          await page.screenshot({ path: screenshot_path(`onboarding-720x480@200-${theme}`) });
        }
        await set_theme(page, 'light');
      }
    }
    // Room to spare: centred, as much above it as below.
    await page.setViewport({ width: 1440, height: 1000, deviceScaleFactor: 1 });
    const gaps = await page.evaluate(() => {
      const box = document.querySelector('[data-view="onboarding"]').getBoundingClientRect();
      const column = document.querySelector('[data-view="onboarding"]').firstElementChild.getBoundingClientRect();
      return { above: column.top - box.top, below: box.bottom - column.bottom };
    });
    assert.ok(gaps.above > 40 && Math.abs(gaps.above - gaps.below) <= 1, JSON.stringify(gaps));
    assert.deepEqual(errors, []);
    await page.close();
  });
});

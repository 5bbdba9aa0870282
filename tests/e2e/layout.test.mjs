// The screens of the real app at the sizes users give it, with a heavy
// user's data: 24 live sessions of both agents through the real kelto-hook,
// a year of day reports with usage, blockers and open items. One app start;
// the window is resized and zoomed in place: 720 x 480, then the default
// window at 150 % and at 200 %. On every size the board keeps each row's
// title and prompt inside the window, no control breaks inside its label,
// the usage chart's date labels never touch, the month calendar's marks never
// lie over a headline, and nothing scrolls under the top strip.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, sleep, startApp } from './harness.mjs';
import { hookEvent, liveProcess, registerClaudeSession, statusLine } from './sessions.mjs';
import { blocker, dayReport, daysAgo, pricedUsage, writeReport, writeSettings } from './usage_fixtures.mjs';
import { resizeWindow, windowId } from './x11.mjs';

const shots = path.join(buildDir, 'screenshots');
const HEADLINE = '결제 화면의 금액 오류를 고치고 주문 API 응답 모양을 정리해 문서까지 마무리';
const SIZES = [
  { name: '720x480', width: 720, height: 480, zoom: 100 },
  { name: 'zoom150', width: 1080, height: 760, zoom: 150 },
  { name: 'zoom200', width: 1080, height: 760, zoom: 200 },
];
const CLAUDE = 12;
const CODEX = 12;

let app;
const agents = [];

function heavyUser(dir, env) {
  const data = env.KELTO_HOME;
  env.GIT_CEILING_DIRECTORIES = dir;
  writeSettings(data, { onboarded: true, show_cost: true });
  const projectRoot = path.join(env.HOME, 'work', 'shop');
  fs.mkdirSync(projectRoot, { recursive: true });
  fs.mkdirSync(path.join(env.HOME, 'Downloads'), { recursive: true });
  // A year of days, one in three with a blocker.
  for (let n = 0; n < 365; n++) {
    const blockers = n % 3 === 0 ? [blocker('test_fail', `결제 테스트 반복 실패 ${n}`)] : [];
    const r = dayReport(daysAgo(n), { projectRoot, usage: pricedUsage(1 + (n % 5)), minutes: 60 + (n % 180), blockers });
    r.summary.headline = HEADLINE;
    if (n === 1) {
      // Yesterday runs over pages when printed: many blocks and blockers.
      const [first] = r.summary.time;
      r.summary.time = Array.from({ length: 25 }, (_, i) => ({ ...first, label: `결제 화면 작업 ${i + 1}`, note: '금액 계산을 다시 확인했다.' }));
      r.summary.blockers = Array.from({ length: 9 }, (_, i) => blocker('test_fail', `결제 테스트 반복 실패 ${i + 1}`));
    }
    writeReport(data, r);
  }
  // Every day of this month left two unfinished things and one problem.
  const items = [];
  const today = daysAgo(0);
  for (let n = 0; n < 31 && daysAgo(n).slice(0, 7) === today.slice(0, 7); n++) {
    for (const [kind, text] of [['waiting', '안내 문구 다듬기'], ['waiting', '문서 쓰기'], ['issue', '결제 테스트 실패']]) {
      items.push({ id: `o${items.length + 1}`, project: 'shop', text: `${text} ${n}`, kind, since: daysAgo(n), closed_on: null, closed_how: null });
    }
  }
  fs.writeFileSync(path.join(data, 'open.json'), JSON.stringify(items));

  // Live sessions in six work folders.
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < CLAUDE + CODEX; i++) {
    const cwd = path.join(dir, 'work', `service-${i % 6}`);
    fs.mkdirSync(cwd, { recursive: true });
    const session = `${i.toString(16).padStart(8, '0')}-52b4-4d0e-9a61-0c8e2f5b7d13`;
    const prompt = `주문 ${i}번 화면의 결제 금액이 틀리게 나오는 문제를 찾아서 고치고, 테스트도 같이 추가해 줘`;
    const base = { session_id: session, cwd };
    if (i < CLAUDE) {
      const agent = liveProcess();
      agents.push(agent);
      registerClaudeSession(env, { pid: agent.pid, sessionId: session, cwd, name: `결제 금액 오류 고치기와 주문 화면 정리 ${i}` });
      hookEvent(env, 'claude', 'UserPromptSubmit', { ...base, prompt });
      if (i % 3 === 0) hookEvent(env, 'claude', 'Stop', base);
      if (i % 4 === 1) {
        hookEvent(env, 'claude', 'PermissionRequest', {
          ...base,
          tool_name: 'Bash',
          tool_input: { command: 'npm test -- --run src/checkout/__tests__/amount.test.ts' },
        });
      }
      statusLine(env, {
        session_id: session,
        model: { id: 'claude-sonnet-4-5-20250929' },
        context_window: { used_percentage: 40 + i * 4 },
        rate_limits: {
          five_hour: { used_percentage: 30.4, resets_at: now + 3600 },
          seven_day: { used_percentage: 8, resets_at: now + 86400 },
        },
      });
    } else {
      hookEvent(env, 'codex', 'UserPromptSubmit', { ...base, prompt });
      if (i % 2 === 0) hookEvent(env, 'codex', 'Stop', base);
    }
  }
}

before(async () => {
  app = await startApp('layout', { bridge: false, prepare: heavyUser });
  fs.mkdirSync(shots, { recursive: true });
  await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
});

after(async () => {
  await app?.stop();
  for (const a of agents) a.stop();
});

const page = () => app.main;

async function setZoom(percent) {
  await page().bringToFront();
  await page().keyboard.down('Control');
  await page().keyboard.press('Digit0');
  for (let z = 100; z < percent; z += 10) await page().keyboard.press('Equal');
  await page().keyboard.up('Control');
  await page().waitForFunction((z) => Math.abs(window.devicePixelRatio - z / 100) < 1e-3, { timeout: 10000 }, percent);
}

async function setSize({ width, height, zoom }) {
  await resizeWindow(app.display.name, windowId(app.display.name, 'Kelto'), width, height);
  await setZoom(zoom);
  const want = { width: Math.floor(width / (zoom / 100)), height: Math.floor(height / (zoom / 100)) };
  await page().waitForFunction(
    (w) => Math.abs(window.innerWidth - w.width) <= 2 && Math.abs(window.innerHeight - w.height) <= 2,
    { timeout: 10000 },
    want,
  );
  // Two frames for the layout that follows.
  await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function go(screen) {
  await page().evaluate((s) => document.querySelector(`[data-nav="${s}"]`).click(), screen);
  await page().waitForFunction((s) => document.querySelector('[data-view="main"]').dataset.screen === s, {}, screen);
}

// Today's report is made again from the day's transcripts, which this home
// lacks: the stored day before it is the one to look at.
async function openYesterday() {
  await go('summary');
  await page().waitForSelector('[data-period-header]', { timeout: 30000 });
  await page().click('[data-tab="day"]');
  const want = daysAgo(1);
  if ((await page().$eval('[data-summary-screen]', (e) => e.dataset.date)) !== want) {
    await page().click('[data-today]').catch(() => undefined);
    await page().waitForFunction((d) => document.querySelector('[data-summary-screen]').dataset.date === d, {}, daysAgo(0));
    await page().click('button[aria-label="이전 날"]');
  }
  await page().waitForFunction((d) => document.querySelector('[data-summary-screen]').dataset.date === d, {}, want);
  await page().waitForSelector('[data-report="day"] [data-timeline]', { timeout: 30000 });
}

const shot = (name) => page().screenshot({ path: path.join(shots, `layout-${name}.png`) });

// Every control under `scope` whose label wraps onto a second line, with
// the line tops of its text.
function wrappedControls(scope) {
  return page().evaluate((scope) => {
    const bad = [];
    for (const root of document.querySelectorAll(scope)) {
      for (const el of root.querySelectorAll('button, [role="tab"], [role="switch"], h1[data-period-title], h2[data-period-title], h2[data-usage-title]')) {
        if (el.closest('[data-month-grid], [data-week-calendar], [role="button"][data-row]')) continue;
        // Each piece of text on one line: a control may stack two labels,
        // but none of them may break.
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let t = walk.nextNode(); t; t = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(t);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / 4)));
          if (tops.size > 1) bad.push(`${t.textContent.trim()} (${tops.size} lines)`);
        }
      }
    }
    return bad;
  }, scope);
}

// What of the board rows is not inside the window.
function boardRowsOutside() {
  return page().evaluate(() => {
    const bad = [];
    const width = window.innerWidth;
    for (const row of document.querySelectorAll('[data-row]')) {
      for (const sel of ['[data-title]', '[data-detail]', '[data-time]']) {
        const el = row.querySelector(sel);
        if (!el) {
          if (sel !== '[data-detail]') bad.push(`${row.dataset.row} has no ${sel}`);
          continue;
        }
        const r = el.getBoundingClientRect();
        const least = sel === '[data-time]' ? 20 : 120;
        if (r.left < 0 || r.right > width + 0.5 || r.width < least) {
          bad.push(`${row.dataset.row} ${sel}: ${Math.round(r.left)}..${Math.round(r.right)} of ${width}`);
        }
      }
    }
    return bad;
  });
}

// How far the screen runs out of its window sideways (0 when it fits).
const overflowX = () => page().evaluate(() => {
  const main = document.querySelector('main');
  return Math.max(0, main.scrollWidth - main.clientWidth);
});

// The main scroll area's sticky strips: their backgrounds, and what lies
// under them after a scroll.
function stripsOpaque() {
  return page().evaluate(() =>
    [...document.querySelectorAll('main .sticky')].map((e) => getComputedStyle(e).backgroundColor).filter((c) => /rgba\(.*, 0(\.\d+)?\)$/.test(c)),
  );
}

for (const size of SIZES) {
  test(`at ${size.name} the board keeps every row's title, prompt and time in the window`, { timeout: 120_000 }, async () => {
    await setSize(size);
    await go('status');
    await page().waitForFunction((n) => document.querySelectorAll('[data-row]').length >= n, { timeout: 30000 }, CLAUDE + CODEX);
    assert.deepEqual(await boardRowsOutside(), []);
    // Model, context and agent moved under the title rather than over it.
    const context = await page().evaluate(() => {
      const row = [...document.querySelectorAll('[data-row]')].find((r) => r.querySelector('[data-context]'));
      const title = row.querySelector('[data-title]').getBoundingClientRect();
      const badge = row.querySelector('[data-context]').getBoundingClientRect();
      return badge.left >= title.right - 0.5 || badge.top >= title.bottom - 0.5;
    });
    assert.equal(context, true);
    assert.deepEqual(await wrappedControls('main header'), []);
    assert.equal(await overflowX(), 0);
    await shot(`board-${size.name}`);
  });

  test(`at ${size.name} the day report's header controls stay whole and nothing shows through the strips`, { timeout: 120_000 }, async () => {
    await openYesterday();
    assert.deepEqual(await wrappedControls('[data-period-header], main header'), []);
    assert.deepEqual(await stripsOpaque(), []);
    // The timeline's hour labels stay inside its track.
    const hours = await page().$$eval('[data-timeline] > div:first-child span', (els) => {
      const track = els[0].parentElement.getBoundingClientRect();
      return els.every((e) => e.getBoundingClientRect().right <= track.right + 0.5);
    });
    assert.equal(hours, true);
    assert.equal(await overflowX(), 0);
    await shot(`day-${size.name}`);
  });

  test(`at ${size.name} the month calendar keeps each headline clear of its marks`, { timeout: 120_000 }, async () => {
    await page().click('[data-tab="month"]');
    await page().waitForSelector('[data-month-grid] [data-marks]', { timeout: 30000 });
    assert.deepEqual(await wrappedControls('[data-period-header]'), []);
    const covered = await page().$$eval('[data-month-grid] [data-day]', (cells) =>
      cells
        .map((c) => {
          const h = c.querySelector('p');
          const m = c.querySelector('[data-marks]');
          if (!h || !m) return null;
          const hb = h.getBoundingClientRect();
          const mb = m.getBoundingClientRect();
          const cell = c.getBoundingClientRect();
          return hb.bottom <= mb.top + 0.5 && mb.bottom <= cell.bottom + 0.5 ? null : `${c.dataset.day}: ${hb.bottom} > ${mb.top}`;
        })
        .filter(Boolean),
    );
    assert.deepEqual(covered, []);
    assert.equal(await overflowX(), 0);
    assert.ok((await page().$$('[data-month-grid] [data-day] p')).length > 0);
    await shot(`month-${size.name}`);
    await page().click('[data-tab="day"]');
  });

  test(`at ${size.name} the 30-day usage chart's date labels never touch`, { timeout: 120_000 }, async () => {
    await go('usage');
    await page().waitForFunction(
      () => [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent === '30일'),
      { timeout: 30000 },
    );
    await page().evaluate(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === '30일').click());
    await page().waitForFunction(() => document.querySelectorAll('[data-tick]').length === 30, { timeout: 30000 });
    await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const labels = await page().$$eval('[data-tick]', (els) =>
      els
        .filter((e) => e.textContent !== '')
        .map((e) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          const r = range.getBoundingClientRect();
          return { text: e.textContent, left: r.left, right: r.right };
        }),
    );
    assert.ok(labels.length >= 3, JSON.stringify(labels));
    assert.equal(labels.at(-1).text, daysAgo(0).slice(5));
    for (let i = 1; i < labels.length; i++) {
      assert.ok(labels[i].left >= labels[i - 1].right + 2, `${labels[i - 1].text} and ${labels[i].text} touch`);
    }
    assert.deepEqual(await wrappedControls('main'), []);
    assert.deepEqual(await stripsOpaque(), []);
    assert.equal(await overflowX(), 0);
    await page().evaluate(() => document.querySelector('[data-plot]').scrollIntoView({ block: 'center' }));
    await shot(`usage-${size.name}`);
    await page().evaluate(() => document.querySelector('main').scrollTo(0, 0));
  });

  test(`at ${size.name} the settings keep every control on one line`, { timeout: 120_000 }, async () => {
    await go('settings');
    await page().waitForSelector('[data-tab="general"]', { timeout: 30000 });
    for (const tab of await page().$$eval('[data-tab]', (els) => els.map((e) => e.dataset.tab))) {
      await page().click(`[data-tab="${tab}"]`);
      await sleep(300);
      const bad = await wrappedControls('main');
      assert.deepEqual(bad, [], `tab ${tab}`);
      assert.equal(await overflowX(), 0, `tab ${tab}`);
      await shot(`settings-${tab}-${size.name}`);
    }
    // The summary settings brought into view stand below the top strip.
    const below = await page().evaluate(async () => {
      document.querySelector('[data-tab="general"]').click();
      await new Promise((r) => setTimeout(r, 100));
      const section = document.getElementById('settings-summary');
      section.scrollIntoView({ block: 'start' });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const strip = document.querySelector('main .sticky').getBoundingClientRect().bottom;
      return { title: section.querySelector('h2').getBoundingClientRect().top, strip };
    });
    assert.ok(below.title >= below.strip, JSON.stringify(below));
  });
}

test('the printed day report keeps each section title with what follows and prints its hour labels whole', { timeout: 300_000 }, async () => {
  await setSize({ width: 1080, height: 760, zoom: 100 });
  await openYesterday();
  const titles = await page().$$eval('main section h2', (els) => els.map((e) => e.textContent.trim()).filter(Boolean));
  const hours = await page().$$eval('[data-timeline] > div:first-child span', (els) => els.map((e) => e.textContent));
  await page().click('[data-export] button[aria-label="내보내기"]');
  await page().waitForSelector('[data-export] [data-format="pdf"]');
  await page().click('[data-export] [data-format="pdf"]');
  const name = `Kelto-${daysAgo(1)}.pdf`;
  await page().waitForFunction(
    (w) => [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent.includes(w)),
    { timeout: 120_000, polling: 100 },
    name,
  );
  const pdf = path.join(app.env.HOME, 'Downloads', name);
  const pages = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' }).split('\f');
  assert.ok(pages.filter((p) => p.trim()).length >= 2, `${pages.length} pages`);
  for (const [i, text] of pages.entries()) {
    const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
    if (i === pages.length - 1 || lines.length === 0) continue;
    const last = lines.at(-1);
    assert.ok(!titles.some((t) => last.startsWith(t)), `page ${i + 1} ends with the title "${last}"`);
  }
  // The axis line holds every hour label, the last one whole.
  const axis = pages.join('\n').split('\n').find((l) => l.trim().startsWith(`${hours[0]} `));
  assert.ok(axis, `no axis line starting with ${hours[0]}`);
  assert.deepEqual(axis.trim().split(/\s+/).slice(-1), [hours.at(-1)]);
  execFileSync('pdftoppm', ['-png', '-r', '60', pdf, path.join(shots, 'layout-day-pdf')]);
});

test('the sizes leave the default window as it was', { timeout: 60_000 }, async () => {
  await setSize({ width: 1080, height: 760, zoom: 100 });
  await go('status');
  assert.deepEqual(await boardRowsOutside(), []);
  await shot('board-default');
});

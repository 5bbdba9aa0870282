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
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, sleep, startApp } from './harness.mjs';
import { hookEvent, liveProcess, registerClaudeSession, statusLine } from './sessions.mjs';
import { blocker, dayReport, daysAgo, pricedUsage, writeReport, writeSettings } from './usage_fixtures.mjs';
import { resizeWindow, windowId } from './x11.mjs';

const shots = path.join(buildDir, 'screenshots');
const HEADLINE = '결제 화면의 금액 오류를 고치고 주문 API 응답 모양을 정리해 문서까지 마무리';
// Every fourth day's headline has one long unbroken word.
const LONG_WORD_HEADLINE = 'PaymentServiceAmountValidator 리팩터링과 주문 화면 금액 표시 정리, 환불 흐름 테스트 보강';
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
    r.summary.headline = n % 4 === 2 ? LONG_WORD_HEADLINE : HEADLINE;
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

// A loopback update server with its own certificate: nothing to offer until
// a case asks for the update dialog.
const updates = { mode: 'none', server: null };

function updateServer(dir, env) {
  const key = path.join(dir, 'tls.key');
  const cert = path.join(dir, 'tls.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  updates.server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    if (updates.mode !== 'offer' || req.url !== '/latest.json') {
      res.statusCode = 404;
      res.end();
      return;
    }
    const port = updates.server.address().port;
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({
      version: '9.9.9',
      notes: '- 결제 화면의 금액 오류를 고쳤습니다\n- 주문 API 응답을 정리했습니다\n- 긴 보고서를 더 빨리 엽니다',
      platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/kelto.tar.gz`, signature: 'c2ln' } },
    }));
  });
  return new Promise((resolve) => updates.server.listen(0, '127.0.0.1', () => {
    env.KELTO_UPDATE_ENDPOINT = `https://127.0.0.1:${updates.server.address().port}/latest.json`;
    env.KELTO_UPDATE_CA_FILE = cert;
    resolve();
  }));
}

before(async () => {
  app = await startApp('layout', { bridge: false, prepare: async (dir, env) => { heavyUser(dir, env); await updateServer(dir, env); } });
  fs.mkdirSync(shots, { recursive: true });
  await app.main.waitForSelector('[data-view="main"]', { timeout: 30000 });
});

after(async () => {
  await app?.stop();
  updates.server?.close();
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
  await resizeWindow(app.display.name, windowId(app.display.name, 'kelto'), width, height);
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

// The deepest elements that run past the main column's right edge, to name
// what makes a screen scroll sideways.
const pastRightEdge = () => page().evaluate(() => {
  const edge = document.querySelector('main').getBoundingClientRect().right;
  return [...document.querySelectorAll('main *')]
    .filter((e) => e.getBoundingClientRect().right > edge + 0.5 && ![...e.children].some((c) => c.getBoundingClientRect().right > edge + 0.5))
    .slice(0, 5)
    .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].slice(0, 4).join('.')} "${e.textContent.trim().slice(0, 20)}" ${Math.round(e.getBoundingClientRect().right)} > ${Math.round(edge)}`);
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

// The calendars, the week's day cards, the usage breakdown and the project
// page over the sizes and zooms users give the window: a sample of the
// 720 x 480, 1024 x 700 and 1440 x 900 windows at 100, 150 and 200 %, some
// in the dark theme (the layout is the same in both; the colours are
// checked in both below).
const TABLE = [
  { name: '720x480', width: 720, height: 480, zoom: 100 },
  { name: '720x480@150', width: 720, height: 480, zoom: 150, theme: 'dark' },
  { name: '720x480@200', width: 720, height: 480, zoom: 200 },
  { name: '1024x700', width: 1024, height: 700, zoom: 100, theme: 'dark' },
  { name: '1024x700@200', width: 1024, height: 700, zoom: 200, theme: 'dark' },
  { name: '1440x900', width: 1440, height: 900, zoom: 100 },
  { name: '1440x900@150', width: 1440, height: 900, zoom: 150 },
];
// The sizes whose screenshots are taken in both themes.
const BOTH_THEMES = new Set(['720x480@150', '720x480@200', '1024x700@200']);

async function setTheme(theme) {
  await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
  await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function themedShots(name, size) {
  const themes = BOTH_THEMES.has(size.name) ? ['light', 'dark'] : [size.theme ?? 'light'];
  for (const theme of themes) {
    await setTheme(theme);
    await shot(`${name}-${size.name}-${theme}`);
  }
  await setTheme(size.theme ?? 'light');
}

// Every piece of text under each `cells` element that lies outside it (a
// text hidden for screen readers only, or a line a clamp hides whole, is no
// text on screen).
function textOutsideCells(cells) {
  return page().evaluate((cells) => {
    const bad = [];
    for (const cell of document.querySelectorAll(cells)) {
      const box = cell.getBoundingClientRect();
      const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.textContent.trim() || t.parentElement.getBoundingClientRect().width <= 1) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const clamp = t.parentElement.closest('[data-headline]');
        const shown = clamp && cell.contains(clamp) ? clamp.getBoundingClientRect() : null;
        for (const r of range.getClientRects()) {
          if (r.width === 0) continue;
          if (shown && (r.top >= shown.bottom - 1.5 || r.bottom <= shown.top + 1.5)) continue;
          if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
            bad.push(`${cell.dataset.day ?? cell.dataset.stripDay ?? ''} "${t.textContent.trim()}": ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)} of ${Math.round(box.left)}..${Math.round(box.right)} x ${Math.round(box.top)}..${Math.round(box.bottom)}`);
            break;
          }
        }
      }
    }
    return bad;
  }, cells);
}

// Pairs (first child, second child) of each `heads` element that touch or
// interleave: the second must start right of the first with a gap, or on a
// line below it.
function touchingPairs(heads) {
  return page().evaluate((heads) => {
    const bad = [];
    const rects = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return [...range.getClientRects()].filter((r) => r.width > 0);
    };
    for (const head of document.querySelectorAll(heads)) {
      const [a, b] = head.children;
      if (!a || !b) continue;
      const ra = rects(a);
      const rb = rects(b);
      if (ra.length === 0 || rb.length === 0) continue;
      const aRight = Math.max(...ra.map((r) => r.right));
      const aBottom = Math.max(...ra.map((r) => r.bottom));
      const bLeft = Math.min(...rb.map((r) => r.left));
      const bTop = Math.min(...rb.map((r) => r.top));
      const aTop = Math.min(...ra.map((r) => r.top));
      const oneLine = aBottom - aTop <= 1.5 * Math.max(...ra.map((r) => r.height));
      const beside = oneLine && bLeft >= aRight + 2;
      const below = bTop >= aBottom - 1;
      if (!beside && !below) bad.push(`"${a.textContent}" / "${b.textContent}"`);
    }
    return bad;
  }, heads);
}

// Lines of text under `scope` cut by an ancestor that hides its overflow
// (a line partly outside it), unless that box ends its text with an
// ellipsis (one line cut at its end, or a clamp of whole lines).
function cutLines(scope) {
  return page().evaluate((scope) => {
    const bad = [];
    const clips = (el) => {
      const out = [];
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (/hidden|clip/.test(cs.overflowX + cs.overflowY)) out.push({ e, cs });
      }
      return out;
    };
    for (const root of document.querySelectorAll(scope)) {
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.textContent.trim()) continue;
        const own = t.parentElement.getBoundingClientRect();
        if (own.width <= 1 || own.height <= 1) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const boxes = clips(t.parentElement).map(({ e, cs }) => ({
          e,
          box: e.getBoundingClientRect(),
          // Ends its text with an ellipsis: a one-line cut at its end, or a clamp of whole lines.
          ellipsis: cs.textOverflow === 'ellipsis' || cs.webkitLineClamp !== 'none',
          clamp: cs.webkitLineClamp !== 'none',
        }));
        const apart = (r, box) => r.right <= box.left + 1.5 || r.left >= box.right - 1.5 || r.bottom <= box.top + 1.5 || r.top >= box.bottom - 1.5;
        const inside = (r, box) => r.left >= box.left - 1.5 && r.right <= box.right + 1.5 && r.top >= box.top - 1.5 && r.bottom <= box.bottom + 1.5;
        for (const r of range.getClientRects()) {
          if (r.width === 0) continue;
          // A line a clamp hides whole is not on screen; one hidden by a box
          // with no ellipsis is text lost.
          const hider = boxes.find(({ box }) => apart(r, box));
          if (hider && hider.clamp) continue;
          const cutter = hider ?? boxes.find(({ box, ellipsis }) => !inside(r, box) && !(ellipsis && r.top >= box.top - 1.5 && r.bottom <= box.bottom + 1.5));
          if (!cutter) continue;
          bad.push(`"${t.textContent.trim().slice(0, 30)}" cut by ${cutter.e.tagName.toLowerCase()}.${[...cutter.e.classList].slice(0, 3).join('.')}`);
          break;
        }
      }
    }
    return [...new Set(bad)];
  }, scope);
}

// File names and dates under `scope` that break over two lines.
function brokenNamesAndDates(scope) {
  return page().evaluate((scope) => {
    const bad = [];
    for (const root of document.querySelectorAll(scope)) {
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        for (const m of t.textContent.matchAll(/Kelto-[\w.-]+|\d{4}-\d{2}-\d{2}/g)) {
          const range = document.createRange();
          range.setStart(t, m.index);
          range.setEnd(t, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / 4)));
          if (tops.size > 1) bad.push(m[0]);
        }
      }
    }
    return bad;
  }, scope);
}

// Texts under `selector` that must stay on one line but wrap.
function wrappedLabels(selector) {
  return page().evaluate((selector) => {
    const bad = [];
    for (const el of document.querySelectorAll(selector)) {
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(t);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / 4)));
        if (tops.size > 1) bad.push(t.textContent.trim());
      }
    }
    return bad;
  }, selector);
}

async function openPeriod(tab) {
  await go('summary');
  await page().waitForSelector('[data-period-header]', { timeout: 30000 });
  await page().click(`[data-tab="${tab}"]`);
  const today = daysAgo(0);
  if ((await page().$eval('[data-summary-screen]', (e) => e.dataset.date)).slice(0, 7) !== today.slice(0, 7)) {
    await page().click('[data-today]').catch(() => undefined);
  }
}

for (const size of TABLE) {
  test(`at ${size.name} the week calendar and the week's day cards keep every mark and line inside their cells`, { timeout: 120_000 }, async () => {
    await setSize(size);
    await setTheme(size.theme ?? 'light');
    await openPeriod('week');
    await page().waitForSelector('[data-week-calendar] [data-marks]', { timeout: 30000 });
    await page().waitForSelector('[data-strip-day] [data-headline]', { timeout: 30000 });
    await themedShots('week-calendar', size);
    await page().evaluate(() => document.querySelector('[data-strip]').scrollIntoView({ block: 'center' }));
    await themedShots('week', size);
    await page().evaluate(() => document.querySelector('main').scrollTo(0, 0));
    assert.deepEqual(await textOutsideCells('[data-week-calendar] [data-day]'), []);
    assert.deepEqual(await touchingPairs('[data-week-calendar] [data-day-head]'), []);
    assert.deepEqual(await textOutsideCells('[data-strip-day]'), []);
    assert.deepEqual(await touchingPairs('[data-strip-head]'), []);
    assert.deepEqual(await wrappedLabels('[data-strip-head] > span'), []);
    assert.deepEqual(await cutLines('[data-week-calendar], [data-strip]'), []);
    // One unit style: the calendar says "1시간 47분" as every screen does.
    const times = await page().$$eval('[data-week-calendar] [data-day-time]', (els) => els.map((e) => e.textContent));
    assert.ok(times.length > 0 && times.every((t) => /^(\d+시간)?( ?\d+분)?$/.test(t)), times.join(', '));
    assert.equal(await overflowX(), 0);
  });

  test(`at ${size.name} the month calendar's day numbers and times never touch, and a past month lists its own open items`, { timeout: 120_000 }, async () => {
    await openPeriod('month');
    await page().waitForSelector('[data-month-grid] [data-marks]', { timeout: 30000 });
    await page().waitForSelector('[data-open-item]', { timeout: 30000 });
    await themedShots('month', size);
    assert.deepEqual(await textOutsideCells('[data-month-grid] [data-day]'), []);
    assert.deepEqual(await touchingPairs('[data-month-grid] [data-day-head]'), []);
    assert.deepEqual(await cutLines('[data-month-grid], #open-items'), []);
    assert.equal(await overflowX(), 0);
    // The month before: none of this month's open items.
    await page().click('button[aria-label="이전 달"]');
    const month = daysAgo(0).slice(0, 7);
    await page().waitForFunction((m) => !document.querySelector('[data-summary-screen]').dataset.date.startsWith(m), {}, month);
    await page().waitForSelector('#open-items', { timeout: 30000 });
    const listed = await page().$$eval('[data-open-item]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(listed, []);
    await page().click('[data-today]');
  });

  test(`at ${size.name} the usage breakdown keeps its names readable and nothing scrolls sideways`, { timeout: 120_000 }, async () => {
    await go('usage');
    await page().waitForFunction(
      () => [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent === '30일'),
      { timeout: 30000 },
    );
    await page().evaluate(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === '30일').click());
    await page().waitForSelector('[data-breakdown-row] [data-trend] svg', { timeout: 30000 });
    const names = await page().$$eval('[data-breakdown-row] [data-cell="name"]', (els) =>
      els.map((e) => ({ text: e.textContent, width: e.getBoundingClientRect().width })),
    );
    assert.ok(names.length > 0);
    for (const n of names) assert.ok(n.width >= 64, `${n.text}: ${n.width} px`);
    // The trend's drawing stays inside the window.
    const right = await page().$$eval('[data-breakdown-row] [data-trend] svg', (els) => Math.max(...els.map((e) => e.getBoundingClientRect().right)));
    assert.ok(right <= (await page().evaluate(() => window.innerWidth)), `${right}`);
    assert.deepEqual(await cutLines('main'), []);
    assert.equal(await overflowX(), 0, (await pastRightEdge()).join('\n'));
    await page().evaluate(() => document.querySelector('[data-breakdown-row]').scrollIntoView({ block: 'center' }));
    // Scrolled, what stays over the page (the strip and any stuck bar) keeps
    // most of it in sight: at 720 x 480 and 200 % it took half.
    const covered = await page().evaluate(() => {
      const main = document.querySelector('main');
      const top = main.getBoundingClientRect().top;
      const sticky = [...main.querySelectorAll('*')].filter((e) => getComputedStyle(e).position === 'sticky');
      return Math.max(0, ...sticky.map((e) => e.getBoundingClientRect().bottom - top)) / window.innerHeight;
    });
    assert.ok(covered <= 0.2, `${Math.round(covered * 100)} % covered`);
    await themedShots('usage-breakdown', size);
    await page().evaluate(() => document.querySelector('main').scrollTo(0, 0));
  });

  test(`at ${size.name} a project's page keeps its dates and its toggles whole`, { timeout: 120_000 }, async () => {
    await go('projects');
    if (!(await page().$('[data-screen-view="project-detail"]'))) {
      await page().waitForSelector('button[data-project]', { timeout: 30000 });
      await page().click('button[data-project]');
    }
    await page().waitForSelector('[data-project-day] summary', { timeout: 30000 });
    assert.deepEqual(await brokenNamesAndDates('main'), []);
    assert.deepEqual(await wrappedLabels('main summary'), []);
    assert.equal(await overflowX(), 0);
    await themedShots('project', size);
  });
}

test('at 720 x 480 and 150 % the export toast keeps its file name whole', { timeout: 120_000 }, async () => {
  await setSize({ width: 720, height: 480, zoom: 150 });
  await openYesterday();
  await page().click('[data-export] button[aria-label="내보내기"]');
  await page().waitForSelector('[data-export] [data-format="md"]');
  await page().click('[data-export] [data-format="md"]');
  const name = `Kelto-${daysAgo(1)}.md`;
  await page().waitForFunction(
    (w) => [...document.querySelectorAll('[data-toast] p')].some((p) => p.textContent.includes(w)),
    { timeout: 60_000, polling: 100 },
    name,
  );
  assert.deepEqual(await brokenNamesAndDates('[data-toast]'), []);
  await themedShots('toast', { name: '720x480@150' });
});

// Muted and faint text must be read: 4.5:1 against what lies behind it, in
// both themes.
test('muted and faint text reads at 4.5:1 or more in both themes', { timeout: 120_000 }, async () => {
  await setSize({ width: 1024, height: 700, zoom: 100 });
  await openPeriod('month');
  await page().waitForSelector('[data-open-item]', { timeout: 30000 });
  for (const theme of ['light', 'dark']) {
    await setTheme(theme);
    const low = await page().evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const over = (top, under) => top.slice(0, 3).map((v, i) => v * (top[3] ?? 1) + under[i] * (1 - (top[3] ?? 1)));
      const behind = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
          const c = rgb(getComputedStyle(e).backgroundColor);
          if (c.length >= 3 && (c[3] ?? 1) > 0) layers.push(c);
          if ((c[3] ?? 0) === 1 || (c.length === 3)) break;
        }
        let base = rgb(getComputedStyle(document.body).backgroundColor);
        for (const l of layers.reverse()) base = over(l, base);
        return base;
      };
      const probe = document.createElement('span');
      document.body.append(probe);
      const tones = ['text-muted', 'text-faint'].map((c) => {
        probe.className = c;
        return getComputedStyle(probe).color;
      });
      probe.remove();
      const out = [];
      for (const el of document.querySelectorAll('main *')) {
        const cs = getComputedStyle(el);
        if (!tones.includes(cs.color) || el.closest('button:disabled')) continue;
        if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
        const fg = over(rgb(cs.color), behind(el));
        const [a, b] = [lum(fg), lum(behind(el))];
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) out.push(`${el.textContent.trim().slice(0, 20)}: ${ratio.toFixed(2)}`);
      }
      return [...new Set(out)].slice(0, 10);
    });
    assert.deepEqual(low, [], theme);
  }
  await setTheme('light');
});

// The update dialog in every size of the table and in the smallest window
// zoomed: it stays inside the window, its title in sight, its text scrolls
// inside it and its buttons can be reached. The build folder is no install
// of its own, so the offer is the one a copy that cannot update itself gets:
// the longest text the dialog shows.
const DIALOG_SIZES = [...SIZES, ...TABLE.filter((t) => t.width === 720 && t.zoom > 100)];

// Text longer than the dialog is read with the keyboard alone: it holds the
// focus first, Tab comes back to it after the buttons, End shows its last
// line and Home its first; while more lies below, its foot fades.
async function readByKeyboard(size) {
  const body = () =>
    page().$eval('[data-dialog-body]', (b) => ({
      focused: document.activeElement === b,
      tabindex: b.getAttribute('tabindex'),
      name: b.getAttribute('aria-label'),
      top: b.scrollTop,
      end: b.scrollTop + b.clientHeight >= b.scrollHeight - 1,
      fade: !!document.querySelector('[data-fade]'),
      scrolls: b.scrollHeight > b.clientHeight + 1,
    }));
  const first = await body();
  // At 720 x 480 zoomed the text cannot fit; larger windows may show it whole.
  if (size.width === 720 && size.zoom > 100) assert.equal(first.scrolls, true, size.name);
  if (!first.scrolls) return;
  assert.deepEqual(
    { focused: first.focused, tabindex: first.tabindex, name: first.name, top: first.top, fade: first.fade },
    { focused: true, tabindex: '0', name: '업데이트 내용', top: 0, fade: true },
    size.name,
  );
  const stops = [];
  for (let i = 0; i < 3; i++) {
    await page().keyboard.press('Tab');
    stops.push(await page().evaluate(() => (document.activeElement.matches('[data-dialog-body]') ? 'text' : document.activeElement.textContent)));
  }
  assert.deepEqual(stops, ['나중에', '직접 받기', 'text'], size.name);
  const settled = (want) =>
    page().waitForFunction(
      (w) => {
        const b = document.querySelector('[data-dialog-body]');
        return w === 'end' ? b.scrollTop + b.clientHeight >= b.scrollHeight - 1 : b.scrollTop === 0;
      },
      { timeout: 10000 },
      want,
    );
  await page().keyboard.press('End');
  await settled('end');
  // The fade follows the scroll and goes at the end.
  await page().waitForFunction(() => !document.querySelector('[data-fade]'), { timeout: 10000 });
  await page().keyboard.press('Home');
  await settled('top');
  await page().keyboard.press('PageDown');
  await page().waitForFunction(() => document.querySelector('[data-dialog-body]').scrollTop > 0, { timeout: 10000 });
  await page().$eval('[data-dialog-body]', (b) => b.scrollTo(0, 0));
}

for (const size of DIALOG_SIZES) {
  test(`at ${size.name} the update dialog fits the window with its title and buttons in reach`, { timeout: 120_000 }, async () => {
    await setSize(size);
    updates.mode = 'offer';
    try {
      await go('settings');
      await page().waitForSelector('[data-tab="about"]', { timeout: 30000 });
      await page().click('[data-tab="about"]');
      // "업데이트 확인", or once the offer was put aside, "v9.9.9 보기".
      await page().waitForSelector('[data-view="version-row"] button:not([disabled])', { timeout: 30000 });
      await page().$eval('[data-view="version-row"] button', (b) => b.click());
      await page().waitForSelector('[data-view="update-dialog"] [role="dialog"][data-status="available"]', { timeout: 30000 });
      await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await readByKeyboard(size);
      const seen = await page().evaluate(() => {
        const vw = window.innerWidth;
        const vh = window.innerHeight;
        const box = (e) => {
          const r = e.getBoundingClientRect();
          return { top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right) };
        };
        const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= vh + 0.5 && r.right <= vw + 0.5;
        const dialog = document.querySelector('[role="dialog"]');
        const title = document.getElementById('update-title');
        const hit = (e) => {
          const r = e.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!at && (at === e || e.contains(at));
        };
        const buttons = [...dialog.querySelectorAll('button')];
        const titleSeen = inside(box(title)) && hit(title) ? 'in sight' : box(title);
        // The end of the text, once scrolled to, is in sight too.
        const texts = [...dialog.querySelectorAll('p, li')];
        const last = texts[texts.length - 1];
        last.scrollIntoView({ block: 'nearest' });
        const lastSeen = inside(box(last)) && hit(last);
        return {
          viewport: `${vw}x${vh}`,
          dialog: inside(box(dialog)) ? 'inside' : box(dialog),
          title: titleSeen,
          buttons: buttons.map((b) => `${b.textContent}: ${inside(box(b)) && hit(b) ? 'in reach' : JSON.stringify(box(b))}`),
          last: lastSeen ? 'in sight' : box(last),
        };
      });
      assert.deepEqual(
        { dialog: seen.dialog, title: seen.title, buttons: seen.buttons, last: seen.last },
        { dialog: 'inside', title: 'in sight', buttons: ['나중에: in reach', '직접 받기: in reach'], last: 'in sight' },
        seen.viewport,
      );
      for (const scheme of ['light', 'dark']) {
        await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await page().$eval('[data-dialog-body]', (e) => e.scrollTo(0, 0));
        await shot(`update-dialog-${size.name}-${scheme}`);
      }
      await page().emulateMediaFeatures([]);
      await page().evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === '나중에').click());
      await page().waitForSelector('[data-view="update-dialog"]', { hidden: true, timeout: 10000 });
    } finally {
      // The other cases see the app with nothing offered, as before.
      updates.mode = 'none';
      await page().reload();
      await page().waitForSelector('[data-view="main"]', { timeout: 30000 });
    }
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

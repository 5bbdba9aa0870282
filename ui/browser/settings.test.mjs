// The settings screen in Chromium, used the way a person would, over a fake
// app that keeps one settings view and answers every change with a new one.
// Screenshots of each tab in light and dark land in the build folder.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WINDOW_SIZES, browser_suite, calls, open_page, screenshot_path, set_theme } from './harness.mjs';

const suite = browser_suite();

const HOME = '/home/dev';

function base_view() {
  return {
    settings: {
      provider: 'claude',
      model: 'sonnet',
      codex_model: null,
      auto_summary_at: null,
      onboarded: true,
      monthly_budget: 40,
      show_cost: true,
      analytics: true, // stored on, as by default: this build still sends nothing
      mirror_dir: null,
      obsidian_vault: null,
      mirror_daily: 'daily',
      mirror_weekly: 'weekly',
      mirror_monthly: 'monthly',
      notify: true,
      notify_open: 'kelto',
    },
    models: ['sonnet', 'opus', 'haiku'],
    excluded: [`${HOME}/work/private`],
    agents: [
      {
        agent: 'claude',
        present: true,
        targets: [{ agent: 'claude', file: `${HOME}/.claude/settings.json`, state: 'missing', detail: null }],
      },
      { agent: 'codex', present: false, targets: [] },
    ],
    data_dir: `${HOME}/.local/share/kelto`,
    hook_binary: `${HOME}/.local/share/kelto/bin/kelto-hook`,
    hook_binary_present: true,
    statusline: 'off',
    statusline_had_original: false,
    statusline_show_line: true,
    mirror: {
      dir: null,
      vault: null,
      vault_missing: false,
      last_error: null,
      failed: 0,
      notes: 0,
      beside: 0,
      last_saved: null,
      samples: ['daily/2025-03-10.md', 'weekly/2025-W11.md', 'monthly/2025-03.md'],
      elsewhere: [],
    },
    statusline_projects: [],
  };
}

/**
 * Runs in the page before its scripts: a small app that keeps the view and
 * changes it the way the native side does. window.__fail[name] makes a
 * command reject with that text; window.__hold[name] keeps it pending until
 * window.__go(name) (mirror commands send their progress events first).
 */
function settings_backend(initial, vaults, fail) {
  let view = initial;
  window.__fail = { ...fail };
  window.__hold = {};
  const waiting = {};
  window.__go = (name) => waiting[name]?.();
  window.__view = () => view;
  window.__autostart = false;
  const copy = () => JSON.parse(JSON.stringify(view));
  const set = (change) => {
    view = { ...view, settings: { ...view.settings, ...change } };
    return copy();
  };
  const hook_state = (install) =>
    view.agents.map((a) => ({ ...a, targets: a.targets.map((t) => ({ ...t, state: install ? 'installed' : 'missing' })) }));
  const handlers = {
    get_settings: () => copy(),
    save_excluded: (a) => {
      view = { ...view, excluded: a.list.map((e) => e.trim().replace(/^~(?=\/)/, '/home/dev')) };
      return copy();
    },
    save_usage_settings: (a) => set({ monthly_budget: a.monthlyBudget, show_cost: a.showCost }),
    save_settings: (a) => set({ provider: a.provider, model: a.model, codex_model: a.codexModel, auto_summary_at: a.autoSummaryAt }),
    save_analytics: (a) => set({ analytics: a.on }),
    save_notify: (a) => set({ notify: a.notify, notify_open: a.open }),
    codex_models: () => [
      { slug: 'gpt-5', name: 'GPT-5' },
      { slug: 'gpt-5-mini', name: 'GPT-5 mini' },
    ],
    last_events: () => [{ agent: 'claude', t: Date.now() - 5 * 60000 }],
    set_hooks: (a) => {
      const agents = hook_state(a.installThem);
      view = { ...view, agents: view.agents.map((x, i) => (a.agent && x.agent !== a.agent ? x : agents[i])) };
      return copy();
    },
    set_statusline: (a) => {
      view = { ...view, statusline: a.on ? 'on' : 'off', statusline_show_line: a.showLine };
      return copy();
    },
    set_project_statusline: (a) => {
      const roots = a.roots.length ? a.roots : view.statusline_projects.map((p) => p.root);
      view = {
        ...view,
        statusline_projects: view.statusline_projects.map((p) => (roots.includes(p.root) ? { ...p, wrapped: a.on } : p)),
      };
      return copy();
    },
    mirror_vaults: () => ({ vaults, note: vaults.length ? null : 'Obsidian 볼트 목록이 없습니다' }),
    save_mirror: (a) => {
      view = {
        ...view,
        settings: {
          ...view.settings,
          mirror_dir: a.dir || null,
          obsidian_vault: a.dir ? a.vault : null,
          mirror_daily: a.daily,
          mirror_weekly: a.weekly,
          mirror_monthly: a.monthly,
          notify: a.notify,
        },
      };
      const vault = vaults.find((v) => v.id === a.vault) ?? null;
      view.mirror = { ...view.mirror, dir: a.dir || null, vault: a.dir ? vault : null, vault_missing: false, notes: a.dir ? 3 : 0 };
      return copy();
    },
    resave_mirror: () => copy(),
    test_notification: () => null,
    open_notification_settings: () => null,
    open_vault: () => null,
    open_mirror_dir: () => null,
  };
  const fake = window.__KELTO_FAKE__;
  const invoke = fake.invoke;
  fake.invoke = (name, args) => {
    if (!(name in handlers)) return invoke(name, args);
    window.__calls.push(['invoke', name, args]);
    const answer = () => {
      if (name in window.__fail) throw window.__fail[name];
      return handlers[name](args);
    };
    if (!window.__hold[name]) return answer();
    return new Promise((resolve, reject) => {
      waiting[name] = () => {
        try {
          resolve(answer());
        } catch (e) {
          reject(e);
        }
      };
    });
  };
  const native = fake.native;
  fake.native = (name, args) => {
    if (name === 'autostart.is_enabled') return window.__autostart;
    if (name === 'autostart.enable' || name === 'autostart.disable') {
      window.__calls.push(['native', name, args]);
      if ('autostart' in window.__fail) throw window.__fail.autostart;
      window.__autostart = name === 'autostart.enable';
      return null;
    }
    return native(name, args);
  };
}

async function open_settings({ view = base_view(), vaults = [], answers = {}, fail = {}, wait = '[role="tablist"]' } = {}) {
  const { page, errors } = await open_page(suite.browser, suite.origin, {
    answers,
    setup: (p) => p.evaluateOnNewDocument(settings_backend, view, vaults, fail),
  });
  await page.setViewport({ width: 1200, height: 900 });
  await page.waitForSelector('[data-view="main"]');
  await page.click('[data-nav="settings"]');
  await page.waitForSelector(wait);
  return { page, errors };
}

const tab = (page, id) => page.click(`[role="tab"][data-tab="${id}"]`);
const settings_error = (page) =>
  page.evaluate(() => document.querySelector('[data-settings-error]')?.textContent ?? null);
const invoked = async (page, name) => (await calls(page)).filter(([, n]) => n === name).map(([, , a]) => a);

/** The button whose text is exactly `text`, inside `scope`. */
async function button(page, text, scope = 'main') {
  const handle = await page.evaluateHandle(
    (t, s) => [...document.querySelector(s).querySelectorAll('button')].find((b) => b.textContent.trim() === t) ?? null,
    text,
    scope,
  );
  const el = handle.asElement();
  assert.ok(el, `button ${text}`);
  return el;
}
const disabled = (el) => el.evaluate((b) => b.disabled);

/** The list field named `name`, its open list and its options. */
const field = (name) => `button[role="combobox"][aria-label="${name}"]`;
const list_of = (name) => `[role="listbox"][aria-label="${name}"]`;
const options_of = (page, name) =>
  page.$$eval(`${list_of(name)} [role="option"]`, (els) =>
    els.map((e) => ({ value: e.dataset.value, text: e.textContent, disabled: e.getAttribute('aria-disabled') === 'true' })),
  );
const field_value = (page, name) => page.$eval(field(name), (e) => e.dataset.value);
const list_open = (page, name) =>
  page.$eval(list_of(name), (l) => !l.hidden && l.getClientRects().length > 0 && getComputedStyle(l).visibility === 'visible');
/** The option the open list highlights, by value. */
const highlighted = (page, name) => page.$eval(list_of(name), (l) => l.querySelector('[data-active]')?.dataset.value ?? null);

/** Chooses `value` in the list field `name` as a user does with the mouse: a click on the field, a click on the option. */
async function choose_by_mouse(page, name, value) {
  await page.click(field(name));
  await page.waitForFunction((s) => !document.querySelector(s).hidden, {}, list_of(name));
  await page.click(`${list_of(name)} [role="option"][data-value="${value}"]`);
  assert.equal(await list_open(page, name), false, 'a chosen option closes the list');
}

/** Chooses `value` with the keyboard: the field focused, Enter, the arrows to the option, Enter. */
async function choose_by_keys(page, name, value) {
  await page.focus(field(name));
  // A scroll the test or the focus made reaches the page as an event at its
  // next frames, and a scroll under an open list closes it, as with a
  // select: the page settles before the key opens it.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.keyboard.press('Enter');
  // The list opens with the page's next render, which a busy machine may not
  // have drawn yet when the key press returns: waited for as shown, laid out
  // and visible, what the assertion below holds.
  await page.waitForFunction(
    (s) => {
      const l = document.querySelector(s);
      return !l.hidden && l.getClientRects().length > 0 && getComputedStyle(l).visibility === 'visible';
    },
    {},
    list_of(name),
  );
  assert.equal(await list_open(page, name), true);
  const values = (await options_of(page, name)).map((o) => o.value);
  const key = values.indexOf(value) > values.indexOf(await highlighted(page, name)) ? 'ArrowDown' : 'ArrowUp';
  for (let i = 0; i < values.length && (await highlighted(page, name)) !== value; i++) await page.keyboard.press(key);
  assert.equal(await highlighted(page, name), value);
  await page.keyboard.press('Enter');
  assert.equal(await list_open(page, name), false, 'Enter closes the list');
}

async function shoot(page, name) {
  for (const scheme of ['light', 'dark']) {
    await set_theme(page, scheme);
    await page.screenshot({ path: screenshot_path(`settings-${name}-${scheme}`), fullPage: true });
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
}

describe('settings screen', () => {
  it('opens on the agents tab, remembers the chosen tab across screens, and shows a failed first load', async () => {
    const { page, errors } = await open_settings();
    const selected = () => page.$eval('[role="tab"][aria-selected="true"]', (e) => e.dataset.tab);
    assert.equal(await selected(), 'agents');
    assert.deepEqual(
      await page.$$eval('[role="tab"]', (els) => els.map((e) => e.textContent)),
      ['에이전트', '통합', '설정', '알림', '정보'],
    );
    await tab(page, 'general');
    await page.click('[data-nav="status"]');
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[role="tablist"]');
    assert.equal(await selected(), 'general');
    assert.deepEqual(errors, []);
    await page.close();

    // A failed first read leaves the screen on its text, with no tabs.
    const { page: p2 } = await open_settings({ fail: { get_settings: '설정을 읽지 못했습니다' }, wait: '[data-screen-body]' });
    await p2.waitForFunction(() => document.querySelector('[data-screen-body="settings"]')?.textContent === '설정을 읽지 못했습니다');
    assert.equal(await p2.$('[role="tablist"]'), null);
    await p2.close();
  });

  it('general tab: excluded folders, budget, summary agent and time, login item and analytics', async () => {
    const { page, errors } = await open_settings({ answers: { codex_models: { $hold: true } } });
    await tab(page, 'general');
    await page.waitForSelector('[data-tab-body="general"]');
    await shoot(page, 'general');

    // Adding trims the typed folder; the list then shows what the app stored.
    const add = await button(page, '추가');
    assert.equal(await disabled(add), true);
    await page.type('input[aria-label="제외할 폴더"]', '  ~/x  ');
    await page.keyboard.press('Enter');
    assert.deepEqual((await invoked(page, 'save_excluded')).at(-1), { list: ['/home/dev/work/private', '~/x'] });
    assert.equal(await page.$eval('input[aria-label="제외할 폴더"]', (e) => e.value), '');
    await page.waitForFunction(() => document.querySelectorAll('[data-excluded] li').length === 2);
    assert.deepEqual(
      await page.$$eval('[data-excluded] li span', (els) => els.map((e) => e.textContent)),
      ['~/work/private', '~/x'],
    );
    await (await button(page, '빼기')).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-excluded] li').length === 1);
    assert.deepEqual((await invoked(page, 'save_excluded')).at(-1), { list: ['/home/dev/x'] });

    // The budget keeps digits and full stops; an unreadable amount clears it.
    const budget = 'input[aria-label="월 예산"]';
    assert.equal(await page.$eval(budget, (e) => e.value), '40');
    const save = await button(page, '저장');
    assert.equal(await disabled(save), true, 'unchanged budget');
    await page.click(budget, { clickCount: 3 });
    await page.type(budget, 'a1.2b.3');
    assert.equal(await page.$eval(budget, (e) => e.value), '1.2.3');
    await save.click();
    assert.deepEqual((await invoked(page, 'save_usage_settings')).at(-1), { monthlyBudget: null, showCost: true });

    // "off" and the whole day by half hours; the choice goes out with the
    // stored settings.
    const times = (await options_of(page, '매일 자동 요약')).map((o) => o.value);
    assert.equal(times.length, 49);
    assert.deepEqual(times.slice(0, 3), ['', '00:00', '00:30']);
    assert.equal(times.at(-1), '23:30');
    await choose_by_mouse(page, '매일 자동 요약', '22:30');
    await page.waitForFunction((s) => document.querySelector(s).dataset.value === '22:30', {}, field('매일 자동 요약'));
    assert.deepEqual((await invoked(page, 'save_settings')).at(-1), {
      provider: 'claude',
      model: 'sonnet',
      codexModel: null,
      autoSummaryAt: '22:30',
    });
    // A refused save keeps the previous choice and says why under the tabs.
    await page.evaluate(() => (window.__fail.save_settings = 'time must be HH:MM, got 16:00'));
    await choose_by_keys(page, '매일 자동 요약', '16:00');
    await page.waitForFunction(() => document.querySelector('[data-settings-error]'));
    assert.equal(await settings_error(page), 'time must be HH:MM, got 16:00');
    assert.equal(await field_value(page, '매일 자동 요약'), '22:30');
    assert.equal(await page.$eval(field('매일 자동 요약'), (e) => e.textContent), '22:30');
    await page.evaluate(() => delete window.__fail.save_settings);

    // Codex is not on this machine: its button is off, with the reason.
    const codex = await button(page, 'Codex', '[data-provider]');
    assert.equal(await disabled(codex), true);
    assert.equal(await codex.evaluate((b) => b.title), '이 컴퓨터에서 찾지 못했습니다');
    await (await button(page, 'opus', '[data-model]')).click();
    await page.waitForSelector('[data-model="opus"]');
    assert.equal(await settings_error(page), null, 'a new change clears the old error');

    // Login item: the switch follows the native answer, a failure stays off.
    const login = 'button[aria-label="로그인할 때 켜기"]';
    await page.waitForFunction((s) => !document.querySelector(s).disabled, {}, login);
    await page.click(login);
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', {}, login);
    await page.evaluate(() => (window.__fail.autostart = '로그인 항목이 파일이 아닙니다: /x'));
    await page.click(login);
    await page.waitForFunction(() => document.querySelector('[data-settings-error]')?.textContent === '로그인 항목이 파일이 아닙니다: /x');
    assert.equal(await page.$eval(login, (e) => e.getAttribute('aria-checked')), 'true');

    // Built without an analytics key (as these tests build the page): the
    // switch reads off, cannot be turned on, and says nothing is sent.
    const analytics = 'button[aria-label="사용 기록 보내기"]';
    assert.equal(await page.$eval(analytics, (e) => e.getAttribute('aria-checked')), 'false');
    assert.equal(await page.$eval(analytics, (e) => e.disabled), true);
    const general = await page.$eval('[data-tab-body="general"]', (e) => e.textContent);
    assert.match(general, /이 빌드에는 사용 기록을 받을 곳이 없어 아무것도 보내지 않습니다\./);
    assert.doesNotMatch(general, /PostHog|익명으로 보냅니다/);
    assert.deepEqual(await invoked(page, 'save_analytics'), []);
    await page.$eval(analytics, (e) => e.scrollIntoView({ block: 'center' }));
    await shoot(page, 'general-analytics');

    // Zoom buttons change the page zoom only.
    await page.click('button[aria-label="화면 확대"]');
    await page.waitForFunction(() => document.querySelector('[data-zoom]').textContent === '110%');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('general tab with Codex chosen: the model select waits for the list and keeps a stored model it lacks', async () => {
    const view = base_view();
    view.settings.provider = 'codex';
    view.settings.codex_model = 'o3-old';
    const { page } = await open_settings({ view, answers: { environment: { claude_bin: null, codex_bin: null, claude_data: false, codex_homes: [], hooks_installed: false, onboarded: true } } });
    await page.evaluate(() => (window.__hold.codex_models = true));
    await tab(page, 'general');
    const select = field('Codex 모델');
    await page.waitForSelector(select);
    assert.equal(await page.$eval(select, (e) => e.disabled), true);
    await page.evaluate(() => window.__go('codex_models'));
    await page.waitForFunction((s) => !document.querySelector(s).disabled, {}, select);
    assert.deepEqual((await options_of(page, 'Codex 모델')).map((o) => o.text), [
      '기본 (GPT-5)',
      'GPT-5',
      'GPT-5 mini',
      'o3-old',
    ]);
    assert.equal(await field_value(page, 'Codex 모델'), 'o3-old');
    // The current provider stays pressable even when its command line was not found.
    assert.equal(await disabled(await button(page, 'Codex', '[data-provider]')), false);
    assert.equal(await disabled(await button(page, 'Claude Code', '[data-provider]')), true);
    await choose_by_keys(page, 'Codex 모델', '');
    await page.waitForFunction((s) => document.querySelector(s).dataset.value === '', {}, select);
    assert.equal((await invoked(page, 'save_settings')).at(-1).codexModel, null);
    await page.close();
  });

  it('agents tab: states, last events, install, remove with confirmation and the status line', async () => {
    const view = base_view();
    view.statusline_projects = [
      { root: '/home/dev/work/app', command: 'node /home/dev/bin/statusline.js --compact', wrapped: false, disconnected: false },
      { root: '/home/dev/work/api', command: 'ccstatusline --theme=dark --with-a-long-tail', wrapped: true, disconnected: false },
    ];
    const { page, errors } = await open_settings({ view });
    await page.waitForFunction(() => document.querySelector('[data-agent="claude"]')?.textContent.includes('5분 전'));
    assert.equal(await page.$eval('[data-agent="codex"]', (e) => e.textContent), 'Codex이 컴퓨터에 없음 · —');
    assert.equal(await page.$eval('[data-agent="codex"]', (e) => e.dataset.present), 'false');
    assert.match(await page.$eval('[data-agent="codex"] span.min-w-0 > span', (e) => e.className), /text-muted/);
    assert.equal(await page.$eval('[data-agent="claude"]', (e) => e.getAttribute('aria-current')), 'true');
    await shoot(page, 'agents');

    // Remove needs a file with our hooks; install, then remove with confirmation.
    assert.equal(await disabled(await button(page, '제거', '[data-pane]')), true);
    const polls = (await invoked(page, 'last_events')).length;
    await (await button(page, '설치', '[data-pane]')).click();
    await page.waitForSelector('[data-hook-state="installed"]');
    assert.deepEqual((await invoked(page, 'set_hooks')).at(-1), { installThem: true, agent: 'claude' });
    await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'last_events').length > n, {}, polls);
    await (await button(page, '제거', '[data-pane]')).click();
    await button(page, '정말 제거', '[data-pane]');
    // Looking at the other agent drops the confirmation.
    await page.click('[data-agent="codex"]');
    await page.waitForSelector('[data-pane="codex"]');
    assert.match(await page.$eval('[data-pane="codex"]', (e) => e.textContent), /찾아본 곳: ~\/\.codex, \$CODEX_HOME, Vimo 계정/);
    await page.click('[data-agent="claude"]');
    await page.waitForSelector('[data-pane="claude"]');
    await (await button(page, '제거', '[data-pane]')).click();
    await (await button(page, '정말 제거', '[data-pane]')).click();
    await page.waitForSelector('[data-hook-state="missing"]');
    assert.deepEqual((await invoked(page, 'set_hooks')).at(-1), { installThem: false, agent: 'claude' });

    // The status line: on, then its project rows with short commands.
    await page.click('button[aria-label="Claude Code 사용 한도 가져오기"]');
    await page.waitForSelector('[data-project]');
    assert.deepEqual((await invoked(page, 'set_statusline')).at(-1), { on: true, showLine: true });
    assert.deepEqual(
      await page.$$eval('[data-short-command]', (els) => els.map((e) => e.textContent)),
      ['statusline.js', 'ccstatusline --theme=dark --with'],
    );
    await (await button(page, '모두 연결')).click();
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].some((b) => b.textContent === '모두 연결'));
    assert.deepEqual((await invoked(page, 'set_project_statusline')).at(-1), { roots: [], on: true });
    await page.click('button[aria-label="터미널에 한 줄 보이기"]');
    await page.waitForFunction(() => document.querySelector('button[aria-label="터미널에 한 줄 보이기"]').getAttribute('aria-checked') === 'false');
    assert.deepEqual((await invoked(page, 'set_statusline')).at(-1), { on: true, showLine: false });

    // A failed hook change keeps the view, shows why and still reloads the events.
    await page.evaluate(() => (window.__fail.set_hooks = '/home/dev/.claude/settings.json is not valid JSON, left untouched: x'));
    const before = (await invoked(page, 'last_events')).length;
    await (await button(page, '설치', '[data-pane]')).click();
    await page.waitForFunction(() => document.querySelector('[data-settings-error]'));
    await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'last_events').length > n, {}, before);
    // Shown as the core words it, whatever its language.
    assert.equal(await settings_error(page), '/home/dev/.claude/settings.json is not valid JSON, left untouched: x');
    assert.equal(await page.$eval('[data-hook-state]', (e) => e.dataset.hookState), 'missing');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('agents tab: a hook change that waits for another program says so until it answers', async () => {
    const { page, errors } = await open_settings({ view: base_view() });
    await page.waitForSelector('[data-pane="claude"]');
    await page.evaluate(() => (window.__hold.set_hooks = true));
    await (await button(page, '설치', '[data-pane]')).click();
    // Not at once: a change that answers quickly shows nothing.
    assert.equal(await page.$('[data-file-waiting]'), null);
    await page.waitForSelector('[data-file-waiting]', { visible: true });
    assert.equal(
      await page.$eval('[data-file-waiting]', (e) => e.textContent),
      '설정 파일을 고치는 중입니다. 다른 프로그램이 이 파일을 저장하고 있으면 끝나기를 몇 초까지 기다립니다…',
    );
    assert.equal(await page.$eval('[data-file-waiting]', (e) => e.getAttribute('role')), 'status');
    assert.equal(await disabled(await button(page, '설치', '[data-pane]')), true);
    await shoot(page, 'agents-waiting');
    await page.evaluate(() => window.__go('set_hooks'));
    await page.waitForSelector('[data-hook-state="installed"]');
    await page.waitForFunction(() => !document.querySelector('[data-file-waiting]'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('agents tab: the status-line switches say they wait for another program as the hooks do', async () => {
    const view = base_view();
    view.statusline_projects = [
      { root: '/home/dev/work/app', command: 'node statusline.js', wrapped: false, disconnected: false },
      { root: '/home/dev/work/api', command: 'ccstatusline', wrapped: false, disconnected: false },
    ];
    const { page, errors } = await open_settings({ view });
    const toggle = 'button[aria-label="Claude Code 사용 한도 가져오기"]';
    await page.waitForSelector(toggle);
    const expected = '설정 파일을 고치는 중입니다. 다른 프로그램이 이 파일을 저장하고 있으면 끝나기를 몇 초까지 기다립니다…';
    // Each switch, held past the notice's time, then let go.
    const steps = [
      ['set_statusline', () => page.click(toggle), () => page.waitForSelector('[data-project]')],
      ['set_project_statusline', async () => (await button(page, '연결')).click(), () => page.waitForFunction(() => document.querySelector('[data-project]').textContent.includes('연결됨'))],
      ['set_project_statusline', async () => (await button(page, '모두 연결')).click(), () => page.waitForFunction(() => ![...document.querySelectorAll('button')].some((b) => b.textContent === '모두 연결'))],
      ['set_statusline', () => page.click('button[aria-label="터미널에 한 줄 보이기"]'), () => page.waitForFunction(() => document.querySelector('button[aria-label="터미널에 한 줄 보이기"]').getAttribute('aria-checked') === 'false')],
    ];
    for (const [command, act, done] of steps) {
      await page.evaluate((c) => (window.__hold[c] = true), command);
      const before = (await invoked(page, command)).length;
      await act();
      await page.waitForFunction((c, n) => window.__calls.filter(([, x]) => x === c).length > n, {}, command, before);
      // Not at once: a change that answers quickly shows nothing.
      assert.equal(await page.$('[data-file-waiting]'), null, command);
      await page.waitForSelector('[data-file-waiting]', { visible: true });
      assert.equal(await page.$eval('[data-file-waiting]', (e) => e.textContent), expected);
      assert.equal(await page.$eval('[data-file-waiting]', (e) => e.getAttribute('role')), 'status');
      await page.evaluate((c) => {
        window.__hold[c] = false;
        window.__go(c);
      }, command);
      await done();
      await page.waitForFunction(() => !document.querySelector('[data-file-waiting]'));
    }
    await shoot(page, 'agents-statusline-waiting');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('agents tab: a user with a status line of their own is told before switching on that it stays visible', async () => {
    const hint = async (page) =>
      page.$eval('[data-row="Claude Code 사용 한도 가져오기"]', (e) => e.textContent);
    const stays = /지금 쓰는 상태 표시줄은 그대로 보입니다\./;
    const view = base_view();
    view.statusline_user_line = true;
    const { page, errors } = await open_settings({ view });
    await page.waitForSelector('[data-row="Claude Code 사용 한도 가져오기"]');
    assert.match(await hint(page), stays);
    assert.doesNotMatch(await hint(page), /Pro, Max 구독에서만/);
    await page.close();
    // Without one, the other hint.
    const other = await open_settings();
    await other.page.waitForSelector('[data-row="Claude Code 사용 한도 가져오기"]');
    assert.doesNotMatch(await hint(other.page), stays);
    assert.match(await hint(other.page), /Pro, Max 구독에서만 알려 줍니다\./);
    assert.deepEqual([...errors, ...other.errors], []);
    await other.page.close();
  });

  it('agents tab: an unreadable file, a disconnected status line and no hook program', async () => {
    const view = base_view();
    view.agents[0].targets.push({
      agent: 'claude',
      file: '/home/dev/work/app/.claude/settings.local.json',
      state: 'error',
      detail: '/home/dev/work/app/.claude/settings.local.json is not valid JSON',
    });
    view.agents[0].targets[0].state = 'installed';
    view.statusline = 'disconnected';
    view.hook_binary_present = false;
    view.statusline_projects = [{ root: '/home/dev/p', command: 'x.sh', wrapped: false, disconnected: true }];
    const { page } = await open_settings({ view, fail: { last_events: 'no' } });
    await page.waitForSelector('[data-hook-state="error"]');
    assert.equal(await page.$eval('[data-hook-state]', (e) => e.textContent), '읽지 못함');
    assert.equal(await page.$eval('[data-hook-detail]', (e) => e.textContent), '/home/dev/work/app/.claude/settings.local.json is not valid JSON');
    assert.deepEqual(await page.$$eval('[data-target]', (els) => els.map((e) => e.textContent)), [
      '~/.claude/settings.json설치됨',
      '~/work/app/.claude/settings.local.json읽지 못함',
    ]);
    assert.equal(await page.$eval('[data-last-event]', (e) => e.textContent), '—');
    const toggle = 'button[aria-label="Claude Code 사용 한도 가져오기"]';
    assert.equal(await page.$eval(toggle, (e) => e.getAttribute('aria-checked')), 'true');
    assert.equal(await page.$eval(toggle, (e) => e.disabled), true);
    await page.waitForSelector('[data-statusline-disconnected]');
    assert.match(await page.$eval('main', (e) => e.textContent), /먼저 세션 감지를 켜 주세요\./);
    assert.match(
      await page.$eval('[data-no-hook-program]', (e) => e.textContent),
      /^훅 프로그램이 아직 설치되지 않았습니다\. 위의 "설치"를 누르면 함께 설치됩니다\.$/,
    );
    assert.match(await page.$eval('[data-project]', (e) => e.textContent), /연결 끊김/);
    await page.close();
  });

  it('by keyboard: the usage-limit and notification switches keep the focus while their change is saved', async () => {
    const { page, errors } = await open_settings();
    // The notification switch, off and on again by the key, each save held while the switch is off limits.
    await tab(page, 'notifications');
    const notify = 'button[aria-label="요약 알림"]';
    await page.waitForSelector(notify);
    await page.evaluate(() => (window.__hold.save_notify = true));
    await page.focus(notify);
    for (const next of ['false', 'true']) {
      await page.keyboard.press('Space');
      await page.waitForFunction((t) => document.querySelector(t).disabled, {}, notify);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.evaluate(() => window.__go('save_notify'));
      await page.waitForFunction((t, v) => document.querySelector(t).getAttribute('aria-checked') === v, {}, notify, next);
      await page.waitForFunction((t) => document.activeElement === document.querySelector(t), {}, notify);
    }
    await tab(page, 'agents');
    const toggle = 'button[aria-label="Claude Code 사용 한도 가져오기"]';
    await page.waitForSelector(toggle);
    await page.evaluate(() => (window.__hold.set_statusline = true));
    await page.focus(toggle);
    await page.keyboard.press('Space');
    await page.waitForFunction((t) => document.querySelector(t).disabled, {}, toggle);
    await page.evaluate(() => window.__go('set_statusline'));
    await page.waitForFunction((t) => document.querySelector(t).getAttribute('aria-checked') === 'true', {}, toggle);
    await page.waitForFunction((t) => document.activeElement === document.querySelector(t), {}, toggle);
    // And back off, by the key again.
    await page.keyboard.press('Space');
    await page.evaluate(() => window.__go('set_statusline'));
    await page.waitForFunction((t) => document.querySelector(t).getAttribute('aria-checked') === 'false', {}, toggle);
    await page.waitForFunction((t) => document.activeElement === document.querySelector(t), {}, toggle);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('integrations tab: kelto hooks of Codex that Codex has not trusted, and how to trust them', async () => {
    const view = base_view();
    view.codex_hooks_untrusted = [{ file: '/home/dev/.codex/hooks.json', events: ['SessionEnd'] }];
    const { page, errors } = await open_settings({ view });
    await tab(page, 'integrations');
    await page.waitForSelector('[data-codex-untrusted]');
    const text = await page.$eval('[data-codex-untrusted]', (e) => e.textContent);
    assert.match(text, /Codex가 아직 kelto 훅을 승인하지 않았습니다/);
    assert.match(text, /\/hooks를 열고 아래 훅을 골라 t를 눌러/);
    assert.equal(
      await page.$eval('[data-codex-untrusted-file]', (e) => e.textContent),
      '~/.codex/hooks.json: SessionEnd',
    );
    await shoot(page, 'integrations-codex-untrusted');
    await page.close();

    // Every hook trusted: no notice.
    const { page: p2 } = await open_settings();
    await tab(p2, 'integrations');
    await p2.waitForSelector('[data-tab-body="integrations"]');
    assert.equal(await p2.$('[data-codex-untrusted]'), null);
    assert.deepEqual(errors, []);
    await p2.close();
  });

  it('integrations tab: kelto hooks of Codex switched off in /hooks, and what the board then cannot see', async () => {
    const view = base_view();
    view.codex_hooks_untrusted = [
      { file: '/home/dev/.codex/hooks.json', events: [], switched_off: ['PermissionRequest', 'Stop'] },
      { file: '/home/dev/work/.codex/hooks.json', events: [], switched_off: ['Stop'] },
    ];
    const { page, errors } = await open_settings({ view });
    await tab(page, 'integrations');
    await page.waitForSelector('[data-codex-trust="switched-off"]');
    const text = await page.$eval('[data-codex-untrusted]', (e) => e.textContent);
    assert.match(text, /Codex에서 kelto 훅이 꺼져 있습니다/);
    assert.match(text, /스페이스나 Enter를 눌러 다시 켜 주세요. 켜기 전까지 보드는 이렇습니다/);
    // One line per hook, each once: what is lost, and what Codex's own files still tell.
    const said = await page.$$eval('[data-codex-switched-off-event]', (els) =>
      els.map((e) => [e.getAttribute('data-codex-switched-off-event'), e.textContent]),
    );
    assert.deepEqual(
      said.map(([event]) => event),
      ['PermissionRequest', 'Stop'],
    );
    assert.match(said[0][1], /샌드박스 밖에서 명령을 실행하려는 허락 요청은 Codex의 기록 파일에서 읽습니다/);
    assert.match(said[0][1], /그 밖의 허락 요청\(파일 수정 등\)은 "작업 중"으로 보이고 기다리는 세션 수에 세지 않으며/);
    assert.match(said[1][1], /턴이 끝난 것은 Codex의 기록 파일에서 읽어 보드는 달라지지 않습니다/);
    await shoot(page, 'integrations-codex-switched-off');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('integrations tab: connect the one vault with progress, change a pattern, disconnect', async () => {
    const vaults = [{ id: 'abc', name: 'Vault', path: '/home/dev/Vault' }];
    const { page, errors } = await open_settings({ vaults });
    await tab(page, 'integrations');
    await page.waitForSelector('[data-vault="abc"]');
    assert.equal(await page.$eval('[data-mirror-status]', (e) => e.textContent), '연결 안 됨');
    assert.equal(await page.$eval('[data-vault="abc"]', (e) => e.getAttribute('aria-checked')), 'true');
    assert.equal(await page.$eval('[data-vault-target]', (e) => e.textContent), '~/Vault/kelto 아래에 저장합니다.');
    await shoot(page, 'integrations-chooser');

    await page.evaluate(() => (window.__hold.save_mirror = true));
    await (await button(page, '연결')).click();
    assert.deepEqual((await invoked(page, 'save_mirror')).at(-1), {
      dir: '/home/dev/Vault/kelto',
      vault: 'abc',
      daily: 'daily',
      weekly: 'weekly',
      monthly: 'monthly',
      notify: true,
    });
    await page.evaluate(() => window.__KELTO_FAKE__.emit('mirror-progress', { done: 0, total: 4 }));
    await page.evaluate(() => window.__KELTO_FAKE__.emit('mirror-progress', { done: 3, total: 4 }));
    await page.waitForFunction(() => document.querySelector('[data-mirror-progress]')?.textContent.includes('3/4'));
    assert.equal(
      await page.$eval('[data-mirror-progress]', (e) => e.textContent),
      '요약을 노트로 저장하는 중 3/4',
    );
    await page.evaluate(() => window.__go('save_mirror'));
    await page.waitForSelector('[data-mirror="connected"]');
    await page.waitForFunction(() => !document.querySelector('[data-mirror-progress]'));
    assert.equal(await page.$eval('[data-mirror-status]', (e) => e.textContent), '연결됨 · Vault');
    assert.equal(await page.$eval('[data-made-notes]', (e) => e.textContent), '저장된 요약으로 노트 3개를 만들었습니다.');
    assert.match(await page.$eval('[data-mirror-line]', (e) => e.textContent), /^Vault · 노트 3개$/);
    await page.evaluate(() => (window.__hold.save_mirror = false));
    await shoot(page, 'integrations-connected');

    // A pattern typed with spaces is stored trimmed; an unchanged one sends nothing.
    await page.click('details summary');
    const sent = (await invoked(page, 'save_mirror')).length;
    await page.focus('input[data-pattern="주간"]');
    await page.keyboard.press('Tab');
    assert.equal((await invoked(page, 'save_mirror')).length, sent);
    await page.click('input[data-pattern="일간"]', { clickCount: 3 });
    await page.type('input[data-pattern="일간"]', '  notes/day  ');
    await page.keyboard.press('Tab');
    await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'save_mirror').length > n, {}, sent);
    const change = (await invoked(page, 'save_mirror')).at(-1);
    assert.equal(change.daily, 'notes/day');
    assert.equal(change.dir, '/home/dev/Vault/kelto');
    assert.equal(change.vault, 'abc');

    // A refused pattern: the refusal shows as sent, and the field shows the
    // stored pattern again rather than the refused one as if it were in use.
    const refusal = '폴더 구조를 바꾸지 못했습니다. 노트 폴더 안의 폴더만 적을 수 있습니다: 받은 값: ../outside';
    await page.evaluate((t) => (window.__fail.save_mirror = t), refusal);
    await page.click('input[data-pattern="일간"]', { clickCount: 3 });
    await page.type('input[data-pattern="일간"]', '../outside');
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => document.querySelector('[data-settings-error]')?.textContent.includes('폴더 구조'));
    assert.equal(await settings_error(page), refusal);
    await page.waitForFunction(() => document.querySelector('input[data-pattern="일간"]').value === 'notes/day');
    await page.evaluate(() => delete window.__fail.save_mirror);

    await (await button(page, 'Obsidian에서 열기')).click();
    await page.waitForFunction(() => window.__calls.some(([, c]) => c === 'open_vault'));

    await (await button(page, '연결 끊기')).click();
    await (await button(page, '정말 끊기')).click();
    await page.waitForSelector('[data-mirror="chooser"]');
    const off = (await invoked(page, 'save_mirror')).at(-1);
    assert.equal(off.dir, null);
    assert.equal(off.vault, null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // By the keyboard alone: Enter on the button that asks, on "취소", and
  // Escape; the focus lands each time on what replaced the button pressed,
  // with its ring, and nothing is sent.
  const confirmations = [
    {
      what: 'disconnecting the mirror',
      tab: 'integrations',
      scope: '[data-mirror="connected"]',
      ask: '연결 끊기',
      sure: '정말 끊기',
      command: 'save_mirror',
      // The chooser that replaced the connected pane: a control of it.
      after: '[data-mirror="chooser"] button',
      view: () => {
        const v = base_view();
        v.settings = { ...v.settings, mirror_dir: '/home/dev/Vault/kelto', obsidian_vault: 'abc' };
        v.mirror = { ...v.mirror, dir: '/home/dev/Vault/kelto', vault: { id: 'abc', name: 'Vault', path: '/home/dev/Vault' }, notes: 3 };
        return v;
      },
    },
    {
      what: 'removing the hooks',
      tab: 'agents',
      scope: '[data-pane="claude"]',
      ask: '제거',
      sure: '정말 제거',
      command: 'set_hooks',
      // "제거" has nothing left to remove: "설치" beside it.
      after: '[data-pane="claude"] [data-hook-buttons] button:first-of-type',
      view: () => {
        const v = base_view();
        v.agents[0].targets[0].state = 'installed';
        return v;
      },
    },
  ];
  for (const c of confirmations) {
    it(`${c.what} by keyboard: the focus follows the button pressed, and Escape takes the question back`, async () => {
      const { page, errors } = await open_settings({ view: c.view(), vaults: [{ id: 'abc', name: 'Vault', path: '/home/dev/Vault' }] });
      await tab(page, c.tab);
      await page.waitForSelector(c.scope);
      const focused = () =>
        page.evaluate(() => {
          const e = document.activeElement;
          return { text: e?.textContent.trim() ?? null, ring: e?.matches(':focus-visible') ?? false };
        });
      const enter_on = async (text) => {
        await (await button(page, text, c.scope)).focus();
        await page.keyboard.press('Enter');
      };
      const sent = (await invoked(page, c.command)).length;
      await enter_on(c.ask);
      assert.deepEqual(await focused(), { text: c.sure, ring: true });
      await enter_on('취소');
      assert.deepEqual(await focused(), { text: c.ask, ring: true });
      await page.keyboard.press('Enter');
      assert.deepEqual(await focused(), { text: c.sure, ring: true });
      await page.keyboard.press('Escape');
      assert.deepEqual(await focused(), { text: c.ask, ring: true });
      // Escape from anywhere on the page takes it back as well.
      await page.keyboard.press('Enter');
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Escape');
      assert.equal(await page.$eval(c.scope, (e) => e.textContent.includes('취소')), false);
      assert.equal((await invoked(page, c.command)).length, sent);

      // Carried out by Enter: the focus goes to what the pane shows now, with
      // its ring, not to the page (where the next Tab would start over).
      await enter_on(c.ask);
      await page.keyboard.press('Enter');
      await page.waitForFunction((n, cmd) => window.__calls.filter(([, x]) => x === cmd).length > n, {}, sent, c.command);
      await page.waitForFunction((sel) => document.activeElement?.matches(sel), { timeout: 5000 }, c.after);
      assert.equal(await page.evaluate(() => document.activeElement.matches(':focus-visible')), true);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // A change far down a tab, refused in a small window: the error line under
  // the tabs comes into sight, below the strip that stays at the top, and the
  // focus stays where the user left it.
  const refused_low = [
    {
      what: 'a folder pattern on the integrations tab',
      tab: 'integrations',
      refusal: '폴더 구조를 바꾸지 못했습니다. 노트 폴더 안의 폴더만 적을 수 있습니다: 받은 값: ../outside',
      command: 'save_mirror',
      change: async (page) => {
        await page.click('details summary');
        await page.$eval('input[data-pattern="월간"]', (e) => e.scrollIntoView({ block: 'end' }));
        await page.click('input[data-pattern="일간"]', { clickCount: 3 });
        await page.type('input[data-pattern="일간"]', '../outside');
        await page.keyboard.press('Tab');
      },
      // The fields are off while the save runs; the focus is kept among them.
      focus: 'input[data-pattern]',
    },
    {
      what: 'the summary time on the general tab',
      tab: 'general',
      refusal: '요약 시각을 저장하지 못했습니다: 설정 파일에 쓸 수 없습니다',
      command: 'save_settings',
      change: async (page) => {
        await page.$eval(field('매일 자동 요약'), (e) => e.scrollIntoView({ block: 'end' }));
        await choose_by_keys(page, '매일 자동 요약', '07:00');
      },
      focus: field('매일 자동 요약'),
    },
  ];
  for (const c of refused_low) {
    it(`${c.what}, refused at 720 x 480: the error comes into sight and the focus stays`, async () => {
      const view = base_view();
      view.settings = { ...view.settings, mirror_dir: '/home/dev/Vault/kelto', obsidian_vault: 'abc' };
      view.mirror = { ...view.mirror, dir: '/home/dev/Vault/kelto', vault: { id: 'abc', name: 'Vault', path: '/home/dev/Vault' }, notes: 3 };
      const { page, errors } = await open_settings({ view, vaults: [{ id: 'abc', name: 'Vault', path: '/home/dev/Vault' }] });
      await page.setViewport({ width: 720, height: 480 });
      await tab(page, c.tab);
      await page.waitForSelector(`[data-tabpanel="${c.tab}"]`);
      await page.evaluate((cmd, t) => (window.__fail[cmd] = t), c.command, c.refusal);
      await c.change(page);
      await page.waitForFunction(() => document.querySelector('[data-settings-error]'));
      assert.equal(await settings_error(page), c.refusal);
      await page.waitForFunction(
        () => {
          const strip = document.querySelector('main').getBoundingClientRect().top +
            parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--top-strip'));
          const r = document.querySelector('[data-settings-error]').getBoundingClientRect();
          return r.top >= strip - 0.5 && r.bottom <= window.innerHeight;
        },
        { timeout: 5000 },
      );
      assert.equal(await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, c.focus), true);
      for (const theme of ['light', 'dark']) {
        await set_theme(page, theme);
        await page.screenshot({ path: screenshot_path(`settings-refused-720-${c.tab}-${theme}`) });
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it('integrations tab: a vault Obsidian no longer lists, and a folder mirror that is gone', async () => {
    const view = base_view();
    view.settings.mirror_dir = '/home/dev/Vault/kelto';
    view.settings.obsidian_vault = 'gone';
    view.mirror = { ...view.mirror, dir: view.settings.mirror_dir, vault_missing: true };
    const { page } = await open_settings({ view, vaults: [] });
    await tab(page, 'integrations');
    await page.waitForSelector('[data-vault-missing]');
    assert.equal(await page.$eval('[data-mirror-status]', (e) => e.textContent), '찾을 수 없음');
    await page.waitForSelector('[data-vault-note]');
    assert.equal(await page.$eval('[data-vault-note]', (e) => e.textContent), 'Obsidian 볼트 목록이 없습니다');
    await page.close();

    const folder = base_view();
    folder.settings.mirror_dir = '/home/dev/gone/notes';
    folder.mirror = {
      ...folder.mirror,
      dir: folder.settings.mirror_dir,
      vault_missing: true,
      notes: 2,
      beside: 1,
      last_error: '폴더를 찾을 수 없습니다: /home/dev/gone/notes',
      failed: 3,
      elsewhere: [{ dir: '/home/dev/old-notes', notes: 2 }],
      left_behind: 4,
      stranded: ['daily/.2026-03-05.md.0123456789abcdef.kelto-tmp'],
    };
    folder.settings_stranded = [
      '/home/dev/.claude/settings.json.4242-1767225600000-1.0123456789abcdef-fedcba9876543210.kelto-swap.tmp',
    ];
    const { page: p2 } = await open_settings({ view: folder });
    await tab(p2, 'integrations');
    await p2.waitForSelector('[data-mirror="connected"]');
    assert.equal(await p2.$eval('[data-mirror-status]', (e) => e.textContent), '찾을 수 없음');
    assert.equal(await p2.$eval('[data-mirror-line] [data-dot]', (e) => e.dataset.dot), 'off');
    assert.equal(await disabled(await button(p2, '파일 관리자에서 열기')), true);
    assert.equal(await disabled(await button(p2, '지금 다시 저장')), true);
    assert.equal(await disabled(await button(p2, '다시 고르기')), false);
    assert.equal(
      await p2.$eval('[data-elsewhere]', (e) => e.textContent),
      '이전 폴더 ~/old-notes에 노트 2개가 남아 있습니다. 지우거나 옮기지 않았습니다.',
    );
    // Notes of the folder layout used before "폴더 구조 바꾸기".
    assert.equal(
      await p2.$eval('[data-left-behind]', (e) => e.textContent),
      '바꾸기 전 폴더 구조로 저장한 노트 4개가 그대로 남아 있습니다. 더는 고치지 않으며, 지우거나 옮기지 않았습니다.',
    );
    assert.equal(await p2.$eval('[data-mirror-error]', (e) => e.textContent), '마지막 저장 실패: 폴더를 찾을 수 없습니다: /home/dev/gone/notes');
    assert.equal(
      await p2.$eval('[data-mirror-failed]', (e) => e.textContent),
      '노트 3개를 쓰지 못했습니다. 고친 뒤 지금 다시 저장을 눌러 주세요.',
    );
    assert.equal(
      await p2.$eval('[data-beside]', (e) => e.textContent),
      '노트 1개는 같은 이름의 파일이 이미 있어 이름 뒤에 (kelto)를 붙여 저장했습니다. 원래 파일은 그대로 두었습니다.',
    );
    // A save of the user's that a cut-short write left at a temporary name.
    assert.deepEqual(
      await p2.$$eval('[data-stranded]', (es) => es.map((e) => e.textContent)),
      [
        '노트를 바꾸던 중 저장된 내용이 임시 파일 daily/.2026-03-05.md.0123456789abcdef.kelto-tmp에 남아 있습니다. ' +
          '지우지 않았으니 열어 보고 옮기거나 지워 주세요.',
      ],
    );
    // And one of the agents' settings that a change could not put back.
    assert.deepEqual(
      await p2.$$eval('[data-settings-stranded]', (es) => es.map((e) => e.textContent)),
      [
        '에이전트 설정 파일을 바꾸던 중 저장된 내용이 임시 파일 ' +
          '~/.claude/settings.json.4242-1767225600000-1.0123456789abcdef-fedcba9876543210.kelto-swap.tmp에 남아 ' +
          '있습니다. 지우지 않았으니 열어 보고 옮기거나 지워 주세요.',
      ],
    );
    await shoot(p2, 'integrations-stranded');
    // A folder picked instead of a vault goes out without a vault.
    await (await button(p2, '다시 고르기')).click();
    await p2.waitForSelector('[data-mirror="chooser"]');
    await p2.evaluate(() => {
      window.__KELTO_FAKE__.native = (n, a) => {
        if (n !== 'dialog.open') return null;
        window.__picker = a;
        return '/home/dev/Notes';
      };
    });
    await (await button(p2, '볼트 대신 폴더에 저장')).click();
    await p2.waitForSelector('[data-mirror="connected"]');
    // The picker opens where the notes go now.
    assert.deepEqual(await p2.evaluate(() => window.__picker), {
      directory: true,
      title: '노트를 저장할 폴더',
      defaultPath: '/home/dev/gone/notes',
    });
    const last = (await invoked(p2, 'save_mirror')).at(-1);
    assert.equal(last.dir, '/home/dev/Notes');
    assert.equal(last.vault, null);
    assert.equal(await p2.$eval('[data-mirror-status]', (e) => e.textContent), '폴더에 저장 · Notes');
    await p2.close();
  });

  it('placeholders read as hints: dimmer than the text around them, in light and in dark', async () => {
    const { page, errors } = await open_settings();
    await tab(page, 'general');
    await page.waitForSelector('input[aria-label="제외할 폴더"]');
    // Relative luminance of a computed "rgb(r, g, b)" colour.
    const luminance = (sel, pseudo) =>
      page.$eval(
        sel,
        (e, p) => {
          const [r, g, b] = getComputedStyle(e, p).color.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
          const lin = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        },
        pseudo,
      );
    for (const scheme of ['light', 'dark']) {
      await set_theme(page, scheme);
      const field = 'input[aria-label="제외할 폴더"]';
      const typed = await luminance(field, null);
      const hint = await luminance(field, '::placeholder');
      // As far from the typed text as the faintest text of the screen, the hints.
      const faint = await luminance('[data-tab-body="general"] .text-faint', null);
      assert.ok(Math.abs(hint - typed) >= Math.abs(faint - typed) - 1e-9, `${scheme}: placeholder ${hint}, hint ${faint}, text ${typed}`);
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('at 720 x 480 and at 200 % every setting stays in sight and every tab label on one line', async () => {
    const view = base_view();
    view.settings.mirror_dir = '/home/dev/Documents/kelto-notes-with-a-long-folder-name';
    view.mirror = { ...view.mirror, dir: view.settings.mirror_dir, notes: 12 };
    const { page, errors } = await open_settings({ view });
    // 200 % of the default window is a 540 x 380 page drawn twice as large.
    for (const size of [{ width: 720, height: 480 }, { width: 540, height: 380, deviceScaleFactor: 2 }]) {
      await page.setViewport(size);
      for (const id of ['agents', 'integrations', 'general', 'notifications', 'about']) {
        await tab(page, id);
        await page.waitForSelector(`[data-tabpanel="${id}"]`);
        const out = await page.evaluate(() => {
          const bad = [];
          const right = document.querySelector('[data-screen-body="settings"]').getBoundingClientRect().right + 0.5;
          for (const row of document.querySelectorAll('[data-tabpanel] [data-row]')) {
            for (const part of row.children) {
              const r = part.getBoundingClientRect();
              if (r.width > 0 && (r.right > right || r.width < 40)) bad.push(`${row.dataset.row}: ${Math.round(r.left)}..${Math.round(r.right)}`);
            }
          }
          for (const t of document.querySelectorAll('[role="tab"]')) {
            const line = parseFloat(getComputedStyle(t).lineHeight) || 20;
            if (t.scrollHeight > t.clientHeight + 1 || t.getClientRects().length !== 1 || t.scrollWidth > t.clientWidth + 1)
              bad.push(`tab ${t.textContent} (${line})`);
          }
          return bad;
        });
        assert.deepEqual(out, [], `${id} at ${size.width}`);
      }
      await page.screenshot({ path: screenshot_path(`settings-narrow-${size.width}`), fullPage: true });
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('notifications tab: the switch, the test, the click target and the system settings', async () => {
    const { page, errors } = await open_settings({ answers: {} });
    await tab(page, 'notifications');
    await page.waitForSelector('[data-tab-body="notifications"]');
    await shoot(page, 'notifications');
    const select = field('요약 알림을 눌렀을 때 열 위치');
    assert.equal((await options_of(page, '요약 알림을 눌렀을 때 열 위치')).find((o) => o.value === 'obsidian').disabled, true, 'no vault');
    await (await button(page, '시험 알림 보내기')).click();
    await page.waitForFunction(() => window.__calls.some(([, c]) => c === 'test_notification'));
    await page.evaluate(() => (window.__fail.open_notification_settings = '알림 설정을 열 수 없습니다'));
    await (await button(page, '시스템 설정 열기')).click();
    await page.waitForFunction(() => document.querySelector('[data-settings-error]')?.textContent === '알림 설정을 열 수 없습니다');
    // The failure is the notifications tab's: another tab does not carry it,
    // and it is still there on coming back.
    await tab(page, 'general');
    await page.waitForSelector('[data-tab-body="general"]');
    assert.equal(await settings_error(page), null);
    await tab(page, 'notifications');
    await page.waitForFunction(() => document.querySelector('[data-settings-error]')?.textContent === '알림 설정을 열 수 없습니다');

    await page.click('button[aria-label="요약 알림"]');
    await page.waitForFunction(() => document.querySelector('button[aria-label="요약 알림"]').getAttribute('aria-checked') === 'false');
    assert.deepEqual((await invoked(page, 'save_notify')).at(-1), { notify: false, open: 'kelto' });
    assert.equal(await disabled(await button(page, '시험 알림 보내기')), true);
    assert.equal(await page.$eval(select, (e) => e.disabled), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  describe('the list fields: the page draws the open list, highlighted in the accent, and it answers keys like a select', () => {
    // Codex chosen (so its model list shows), a summary time and a vault (so both click targets can be chosen).
    const lists_view = () => {
      const view = base_view();
      view.settings.provider = 'codex';
      view.settings.auto_summary_at = '21:00';
      view.settings.obsidian_vault = 'v1';
      return view;
    };
    const open_lists = () =>
      open_settings({
        view: lists_view(),
        answers: { environment: { claude_bin: null, codex_bin: null, claude_data: false, codex_homes: [], hooks_installed: false, onboarded: true } },
      });
    const lists = [
      {
        tab: 'general',
        name: '매일 자동 요약',
        shot: 'time',
        now: '21:00',
        first: '',
        last: '23:30',
        typed: ['1', '10:00'],
        pick: '22:00',
        command: 'save_settings',
        sent: { provider: 'codex', model: 'sonnet', codexModel: null, autoSummaryAt: '22:00' },
      },
      {
        tab: 'general',
        name: 'Codex 모델',
        shot: 'codex-model',
        now: '',
        first: '',
        last: 'gpt-5-mini',
        typed: ['g', 'gpt-5'],
        pick: 'gpt-5-mini',
        command: 'save_settings',
        sent: { provider: 'codex', model: 'sonnet', codexModel: 'gpt-5-mini', autoSummaryAt: '21:00' },
      },
      {
        tab: 'notifications',
        name: '요약 알림을 눌렀을 때 열 위치',
        shot: 'notify-open',
        now: 'kelto',
        first: 'kelto',
        last: 'obsidian',
        typed: ['o', 'obsidian'],
        pick: 'obsidian',
        command: 'save_notify',
        sent: { notify: true, open: 'obsidian' },
      },
    ];

    /** The highlighted option's colours and the theme's accent pair, all as computed colours. */
    const highlight_colours = (page, name) =>
      page.$eval(list_of(name), (l) => {
        const row = l.querySelector('[data-active]');
        const probe = (v) => {
          const s = document.createElement('span');
          s.style.color = `rgb(${getComputedStyle(row).getPropertyValue(v).trim()})`;
          row.append(s);
          const c = getComputedStyle(s).color;
          s.remove();
          return c;
        };
        const others = [...l.querySelectorAll('[role="option"]:not([data-active])')].map((o) => getComputedStyle(o).backgroundColor);
        return {
          bg: getComputedStyle(row).backgroundColor,
          fg: getComputedStyle(row).color,
          accent: probe('--accent'),
          on_accent: probe('--on-accent'),
          others_accent: others.includes(getComputedStyle(row).backgroundColor),
        };
      });
    /** Whether the open list lies wholly inside the window. */
    const list_inside = (page, name) =>
      page.$eval(list_of(name), (l) => {
        const r = l.getBoundingClientRect();
        return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
      });
    const focused = (page, name) => page.$eval(field(name), (e) => document.activeElement === e);

    for (const c of lists) {
      it(`${c.name}: opened in both themes, by mouse and by keys, closed by Escape, Tab and a click outside`, async () => {
        const { page, errors } = await open_lists();
        await tab(page, c.tab);
        await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, {}, field(c.name));
        // Escape presses that get past the list to the screen's own handlers.
        await page.evaluate(() => {
          window.__escapes = 0;
          window.addEventListener('keydown', (e) => e.key === 'Escape' && window.__escapes++);
        });
        const sent = () => invoked(page, c.command);
        const before = (await sent()).length;

        for (const theme of ['light', 'dark']) {
          await page.click(field(c.name));
          assert.equal(await list_open(page, c.name), true, theme);
          assert.equal(await page.$eval(field(c.name), (e) => e.getAttribute('aria-expanded')), 'true');
          assert.equal(
            await page.$eval(field(c.name), (e) => document.getElementById(e.getAttribute('aria-controls')).getAttribute('role')),
            'listbox',
          );
          // Every text of the open list reads at 4.5:1 in this theme.
          await set_theme(page, theme);
          assert.equal(await highlighted(page, c.name), c.now, 'the list opens on the chosen option');
          const at_open = await highlight_colours(page, c.name);
          assert.equal(at_open.bg, at_open.accent, `${theme}: highlighted in the accent`);
          assert.equal(at_open.fg, at_open.on_accent, `${theme}: its text in the accent's own text colour`);
          assert.equal(at_open.others_accent, false, 'one option highlighted');
          assert.equal(await list_inside(page, c.name), true);
          await page.screenshot({ path: screenshot_path(`settings-list-${c.shot}-${theme}`) });
          // The pointer moves the highlight; Escape closes and chooses nothing.
          await page.hover(`${list_of(c.name)} [role="option"][data-value="${c.last}"]`);
          assert.equal(await highlighted(page, c.name), c.last);
          await page.keyboard.press('Escape');
          assert.equal(await list_open(page, c.name), false);
          assert.equal(await page.$eval(field(c.name), (e) => e.getAttribute('aria-expanded')), 'false');
          assert.equal(await focused(page, c.name), true, 'the focus is back on the field');
          assert.equal(await field_value(page, c.name), c.now);
        }
        assert.equal(await page.evaluate(() => window.__escapes), 0, 'Escape of an open list is its own');
        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(() => window.__escapes), 1, 'Escape of a closed list is left to the screen');

        // Keys: Alt+↓ opens; End, Home, ↓, ↑, PageDown and PageUp move the highlight.
        await page.keyboard.down('Alt');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.up('Alt');
        assert.equal(await list_open(page, c.name), true, 'Alt+↓ opens');
        await page.keyboard.press('End');
        assert.equal(await highlighted(page, c.name), c.last);
        await page.keyboard.press('Home');
        assert.equal(await highlighted(page, c.name), c.first);
        await page.keyboard.press('ArrowDown');
        const second = (await options_of(page, c.name))[1].value;
        assert.equal(await highlighted(page, c.name), second);
        await page.keyboard.press('ArrowUp');
        assert.equal(await highlighted(page, c.name), c.first);
        await page.keyboard.press('PageDown');
        assert.notEqual(await highlighted(page, c.name), c.first);
        await page.keyboard.press('PageUp');
        assert.equal(await highlighted(page, c.name), c.first);
        // Tab closes, chooses nothing, and the focus goes on.
        await page.keyboard.press('Tab');
        assert.equal(await list_open(page, c.name), false);
        assert.equal(await focused(page, c.name), false);
        // A letter opens the list on the next option that starts with it; Space closes without a change on it.
        await page.focus(field(c.name));
        await page.keyboard.press(c.typed[0]);
        assert.equal(await list_open(page, c.name), true);
        assert.equal(await highlighted(page, c.name), c.typed[1]);
        await page.keyboard.press('Escape');
        // A press outside the list closes it.
        await page.keyboard.press('ArrowDown');
        assert.equal(await list_open(page, c.name), true, '↓ opens');
        const row = await page.$eval(field(c.name), (e) => {
          const r = e.closest('[data-row]').firstElementChild.getBoundingClientRect();
          return { x: r.left + 4, y: r.top + 6 };
        });
        await page.mouse.click(row.x, row.y);
        assert.equal(await list_open(page, c.name), false, 'a click outside closes');
        assert.equal(await field_value(page, c.name), c.now);
        assert.equal((await sent()).length, before, 'nothing chosen so far');

        // Space opens, the arrows reach the option, Space chooses it: one command with it.
        await page.focus(field(c.name));
        await page.keyboard.press('Space');
        const values = (await options_of(page, c.name)).map((o) => o.value);
        for (let i = values.indexOf(c.now); i < values.indexOf(c.pick); i++) await page.keyboard.press('ArrowDown');
        // The save held past two frames, as on a busy machine: a field off
        // limits meanwhile gets the focus back once it is answered.
        await page.evaluate((n) => (window.__hold[n] = true), c.command);
        await page.keyboard.press('Space');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.evaluate((n) => {
          window.__hold[n] = false;
          window.__go(n);
        }, c.command);
        await page.waitForFunction((s, v) => document.querySelector(s).dataset.value === v, {}, field(c.name), c.pick);
        // Given back with the render after the answer, which a busy machine
        // may not have made yet when the value shows.
        await page.waitForFunction((s) => document.activeElement === document.querySelector(s), {}, field(c.name));
        assert.deepEqual((await sent()).slice(before), [c.sent]);
        // The option already chosen, chosen again, sends nothing.
        await choose_by_mouse(page, c.name, c.pick);
        assert.deepEqual((await sent()).slice(before), [c.sent]);
        assert.deepEqual(errors, []);
        await page.close();
      });
    }

    it('a disabled option is passed over and cannot be chosen', async () => {
      const view = lists_view();
      view.settings.obsidian_vault = null;
      const { page, errors } = await open_settings({ view });
      await tab(page, 'notifications');
      const name = '요약 알림을 눌렀을 때 열 위치';
      await page.waitForSelector(field(name));
      await page.focus(field(name));
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('End');
      assert.equal(await highlighted(page, name), 'kelto');
      await page.click(`${list_of(name)} [role="option"][data-value="obsidian"]`);
      assert.equal(await list_open(page, name), true, 'a click on a disabled option keeps the list');
      await page.keyboard.press('Escape');
      assert.deepEqual(await invoked(page, 'save_notify'), []);
      assert.deepEqual(errors, []);
      await page.close();
    });

    it('at every window size and zoom the open list stays inside the window, opening upward near the bottom', async () => {
      const { page, errors } = await open_lists();
      await tab(page, 'general');
      const name = '매일 자동 요약';
      await page.waitForSelector(field(name));
      for (const [width, height, deviceScaleFactor] of WINDOW_SIZES) {
        await page.setViewport({ width, height, deviceScaleFactor });
        for (const theme of ['light', 'dark']) {
          for (const block of ['center', 'end', 'start']) {
            // The page scrolled under an open list closes it: scroll first, and let the scroll event pass.
            // At the start, just below the bar that stays over the column's top.
            await page.$eval(
              field(name),
              (e, b) => {
                e.scrollIntoView({ block: b });
                if (b === 'start') document.querySelector('main').scrollBy(0, -48);
              },
              block,
            );
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await page.click(field(name));
            await set_theme(page, theme);
            const at = `${width}x${height}@${deviceScaleFactor} ${theme} ${block}`;
            assert.equal(await list_open(page, name), true, at);
            assert.equal(await list_inside(page, name), true, at);
            const shape = await page.$eval(list_of(name), (l, f) => {
              const r = l.getBoundingClientRect();
              const b = document.querySelector(f).getBoundingClientRect();
              const row = l.querySelector('[data-active]').getBoundingClientRect();
              return {
                below: r.top >= b.bottom,
                above: r.bottom <= b.top,
                room_below: window.innerHeight - b.bottom,
                room_above: b.top,
                rows: Math.floor(r.height / row.height),
                highlight_in_sight: row.top >= r.top && row.bottom <= r.bottom,
              };
            }, field(name));
            assert.ok(shape.below || shape.above, `${at}: beside the field, not over it`);
            if (shape.above) assert.ok(shape.room_above > shape.room_below, `${at}: upward only when there is more room above`);
            assert.ok(shape.rows >= 3, `${at}: ${shape.rows} rows in sight`);
            assert.equal(shape.highlight_in_sight, true, at);
            if (block === 'center')
              await page.screenshot({ path: screenshot_path(`settings-list-open-${width}x${height}@${deviceScaleFactor}-${theme}`) });
            await page.keyboard.press('Escape');
          }
        }
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  });

  it('the limit toast action opens the general tab scrolled to the summary section, from any tab', async () => {
    const limit = 'Claude Code 사용 한도에 걸렸습니다. 5시간 창이 다시 열리면 만들 수 있습니다.';
    // A day with recorded work and no summary: the summary screen offers to make one.
    const metrics = { active_minutes: 30, sessions: 1, prompts: 2, commits: 0, my_commits: 0, insertions: 0, deletions: 0 };
    const day = {
      date: '2025-03-10',
      generated_at: 1,
      model: null,
      provider: null,
      digest: {
        projects: [{ name: 'web', root: '/home/dev/web', sessions: [], commits: [], metrics }],
        metrics: { ...metrics, tool_calls: 0, tool_errors: 0, denials: 0, by_hour: Array(24).fill(0), usage: null },
      },
      summary: null,
      summary_error: null,
      usual_minutes: null,
    };
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { day_report: { $seq: [day, { $hold: true }, day] } },
      setup: (p) => p.evaluateOnNewDocument(settings_backend, base_view(), [], {}),
    });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-generate="make"] button');
    await page.click('[data-generate="make"] button');
    await page.waitForFunction(() => window.__held().includes('day_report'));
    // The job ends while the settings screen shows another tab.
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[role="tablist"]');
    await tab(page, 'notifications');
    await page.waitForSelector('[data-tab-body="notifications"]');
    await page.evaluate((d, t) => window.__release('day_report', { ...d, generated_at: 2, summary_error: t }), day, limit);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast] button')].some((b) => b.textContent === '에이전트 바꾸기'),
    );
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-toast] button')].find((b) => b.textContent === '에이전트 바꾸기').click(),
    );
    await page.waitForSelector('[data-tab-body="general"]');
    assert.equal(await page.$eval('[role="tab"][aria-selected="true"]', (e) => e.dataset.tab), 'general');
    // Scrolled until the section stands at the top, or as far as the page goes.
    await page.waitForFunction(() => {
      const main = document.querySelector('main');
      const top = document.getElementById('settings-summary').getBoundingClientRect().top;
      const at_end = main.scrollTop > 0 && main.scrollTop + main.clientHeight >= main.scrollHeight - 1;
      return main.scrollTop > 0 && top >= 0 && (top < 120 || at_end);
    });
    // The scroll is smooth: a click while it still moves lands beside the tab.
    await page.waitForFunction(
      () =>
        new Promise((done) => {
          const main = document.querySelector('main');
          const before = main.scrollTop;
          requestAnimationFrame(() => requestAnimationFrame(() => done(main.scrollTop === before)));
        }),
    );
    // Picking another tab afterwards is remembered as usual.
    await tab(page, 'agents');
    await page.waitForSelector('[data-tab-body="agents"]');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// Shared set-up of the browser tests: a small static server for ui/dist with
// the shell's content-security policy, Debian's Chromium under puppeteer-core,
// and a fake command transport installed before the page's own scripts.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));
export const ui_root = resolve(here, '..');
export const dist = join(ui_root, 'dist');
const repo_root = resolve(ui_root, '..');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

/** Scratch folders live in the build folder: paths under /tmp hide projects. */
export function scratch_dir(name) {
  const base =
    process.env.KELTO_TEST_SCRATCH ?? join(process.env.KELTO_BUILD_DIR ?? join(repo_root, 'build'), 'test-scratch');
  const dir = join(base, `${name}-${process.pid}-${Date.now()}`);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Serves ui/dist; `extra` maps further paths to page texts (benchmarks). */
export function serve_dist(extra = {}) {
  statSync(join(dist, 'index.html'));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path in extra) {
      res.writeHead(200, { 'content-type': TYPES['.html'], 'content-security-policy': CSP });
      res.end(extra[path]);
      return;
    }
    const file = normalize(join(dist, path === '/' ? '/index.html' : path));
    if (!file.startsWith(dist + '/')) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': CSP,
    });
    res.end(body);
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ server, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** `scrollbars`: draw scroll bars as a desktop does (headless hides them). */
export async function launch_browser({ scrollbars = false } = {}) {
  const profile = scratch_dir('chromium-profile');
  const browser = await puppeteer.launch({
    executablePath: process.env.KELTO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`],
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The fake transport, run inside the page before its scripts. `answers` maps
 * a command to its answer; {$reject: text} rejects, {$seq: [...]} answers each
 * call with the next entry, {$hold: true} waits until
 * the test calls window.__release(name, value) (or __fail(name, text)).
 * Every call lands in window.__calls as [kind, name, args].
 */
function install_fake(label, answers, natives) {
  const calls = [];
  const held = {};
  window.__calls = calls;
  // Tests may change an answer while the page runs: window.__answers[name] = value.
  window.__answers = answers;
  window.__release = (name, value) => held[name].resolve(value);
  window.__fail = (name, text) => held[name].reject(text);
  window.__held = () => Object.keys(held);
  const answer = (table, kind, name, args) => {
    calls.push([kind, name, args]);
    if (!(name in table)) throw `${name}: not built yet`;
    let a = table[name];
    // {$seq: [a1, a2, ...]}: one answer per call in turn, the last repeating.
    if (a && typeof a === 'object' && '$seq' in a) a = a.$seq.length > 1 ? a.$seq.shift() : a.$seq[0];
    if (a && typeof a === 'object' && '$reject' in a) throw a.$reject;
    if (a && typeof a === 'object' && '$hold' in a) {
      return new Promise((resolve, reject) => {
        held[name] = { resolve, reject };
      });
    }
    return a;
  };
  window.__KELTO_FAKE__ = {
    label,
    invoke: (name, args) => answer(answers, 'invoke', name, args),
    native: (name, args) => answer(natives, 'native', name, args),
  };
}

export const DEFAULT_ANSWERS = {
  today: { date: '2025-03-10', week_start: '2025-03-10' },
  environment: {
    claude_bin: '/home/dev/.local/bin/claude',
    codex_bin: null,
    claude_data: true,
    codex_homes: [],
    hooks_installed: true,
    onboarded: true,
  },
  waiting: 0,
  running_reports: [],
};

export const DEFAULT_NATIVES = {
  'app.version': '0.0.15',
  'webview.set_webview_zoom': null,
  'window.start_dragging': null,
};

export async function open_page(browser, origin, { label = 'main', answers = {}, natives = {}, storage = {}, setup } = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.evaluateOnNewDocument(install_fake, label, { ...DEFAULT_ANSWERS, ...answers }, { ...DEFAULT_NATIVES, ...natives });
  if (Object.keys(storage).length) {
    await page.evaluateOnNewDocument((s) => {
      if (!sessionStorage.getItem('__seeded')) {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    }, storage);
  }
  if (setup) await setup(page);
  await page.goto(`${origin}/index.html`, { waitUntil: 'load' });
  return { page, errors };
}

export const calls = (page) => page.evaluate(() => window.__calls);

/**
 * Holds the page's timers of exactly `delays` milliseconds (a toast's time)
 * until the test fires them with `window.__fire_held_timers()`: on a busy
 * machine the steps of a test can take longer than such a timer, which would
 * then end what the test is still looking at. Other timers run as usual.
 * For `setup` of open_page.
 */
export function hold_timers(delays) {
  return (page) =>
    page.evaluateOnNewDocument((held_delays) => {
      const real_set = window.setTimeout.bind(window);
      const real_clear = window.clearTimeout.bind(window);
      const held = new Map();
      window.setTimeout = (fn, ms, ...args) => {
        if (!held_delays.includes(ms)) return real_set(fn, ms, ...args);
        // A real id that never fires, so that ids stay unique.
        const id = real_set(() => {}, 2 ** 31 - 1);
        held.set(id, () => fn(...args));
        return id;
      };
      window.clearTimeout = (id) => {
        held.delete(id);
        real_clear(id);
      };
      window.__fire_held_timers = () => {
        const due = [...held.entries()];
        held.clear();
        for (const [id, run] of due) {
          real_clear(id);
          run();
        }
        return due.length;
      };
    }, delays);
}

/**
 * Records every state `read` (a function run in the page) takes from now
 * on, as the page changes: a state that lasts only a moment (an indicator
 * shown for 1.5 s) is seen however late the test looks. The states are in
 * `window.__states`.
 */
export async function record_states(page, read) {
  // One expression with the reader in it: the page's policy allows no eval.
  await page.evaluate(`(() => {
    const read_state = ${read.toString()};
    window.__states = [read_state()];
    new MutationObserver(() => {
      const now = read_state();
      if (now !== window.__states[window.__states.length - 1]) window.__states.push(now);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  })()`);
}

/** Where screenshots go: the build folder's screenshots/. */
export function screenshot_path(name) {
  const dir = join(process.env.KELTO_BUILD_DIR ?? join(repo_root, 'build'), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

/**
 * Waits until no CSS transition runs on the page: positions and colours read
 * mid-transition are neither the old nor the new ones, and a fixed pause is
 * too short on a busy machine. Endless animations (spinners) are no transitions.
 */
export async function settle(page) {
  await page.waitForFunction(
    () => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'),
    { polling: 'raf' },
  );
}

/**
 * Light and dark: the page follows the system's colour preference; colour
 * transitions settle first. Every text then shown must read at 4.5:1 or
 * more, so each view a test shows in both themes is measured in both.
 */
export async function set_theme(page, theme) {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
  await new Promise((r) => setTimeout(r, 50));
  await settle(page);
  const low = await low_contrast_texts(page);
  if (low.length > 0) throw new Error(`text under 4.5:1 in the ${theme} theme: ${JSON.stringify(low)}`);
}

/**
 * The window sizes and zooms users give the window, as CSS pixels with the
 * device scale: 720 x 480 at 150 % and at 200 % lay the page out in a
 * smaller CSS viewport.
 */
export const WINDOW_SIZES = [
  [1200, 800, 1],
  [720, 480, 1],
  [480, 320, 1.5],
  [360, 240, 2],
];

/**
 * Screenshots of `target` in sight, light and dark, at the window sizes and
 * zooms users give it, as CSS pixels: 720 x 480 at 150 % and at 200 % lay
 * the page out in a smaller CSS viewport.
 */
export async function screenshots_at_sizes(page, name, target) {
  for (const [width, height, deviceScaleFactor] of WINDOW_SIZES) {
    await page.setViewport({ width, height, deviceScaleFactor });
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.$eval(target, (e) => e.scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: screenshot_path(`${name}-${width}x${height}@${deviceScaleFactor}-${theme}`) });
    }
  }
}
/**
 * How far down from the main column's top the bars that stay while it
 * scrolls reach, as a share of the window's height: scrolls the column
 * down by `by` first.
 */
export async function stuck_share(page, by = 200) {
  await page.$eval('main', (m, y) => m.scrollTo(0, y), by);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.$eval('main', (main) => {
    const top = main.getBoundingClientRect().top;
    let reach = 0;
    for (const el of main.querySelectorAll('*')) {
      if (getComputedStyle(el).position !== 'sticky') continue;
      reach = Math.max(reach, el.getBoundingClientRect().bottom - top);
    }
    return reach / window.innerHeight;
  });
}
export const text_of = (page, selector) => page.$eval(selector, (e) => e.textContent);

/**
 * The page server and Chromium for one test file: started before its tests,
 * stopped after them. Read `origin` and `browser` inside the tests.
 */
export function browser_suite(options = {}) {
  const suite = { origin: null, browser: null };
  let server;
  let chromium;
  before(async () => {
    ({ server, origin: suite.origin } = await serve_dist());
    chromium = await launch_browser(options);
    suite.browser = chromium.browser;
  });
  after(async () => {
    await chromium?.close();
    server?.close();
  });
  return suite;
}

/**
 * Every piece of text shown on the page whose contrast with what lies
 * behind it is under `least` (WCAG's ratio: 4.5 for text), as
 * {text, ratio, fg, bg}. The colour is the text's own with the opacity of
 * its boxes; the background is that of its boxes, laid over one another up
 * to the page's. Text of disabled controls (exempt) and of drawings (SVG)
 * is left out, as is text that does not show.
 */
export function low_contrast_texts(page, least = 4.5) {
  return page.evaluate((least) => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const lum = ([r, g, b]) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const found = [];
    const seen = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.data.trim()) continue;
      const el = node.parentElement;
      if (!el || seen.has(el) || el.closest('svg, :disabled, [aria-disabled="true"], [aria-hidden="true"], script, style')) continue;
      seen.add(el);
      // A colour still on its way from the other theme is read at its end:
      // a page the browser does not draw at the moment (a screenshot of
      // another part, another tab in front) may hold it where it began.
      for (let e = el; e; e = e.parentElement) {
        for (const a of e.getAnimations()) if (a instanceof CSSTransition) a.finish();
      }
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width <= 1 || box.height <= 1) continue;
      // The boxes from the text up: their opacity, and their backgrounds.
      let opacity = 1;
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        opacity *= Number(s.opacity);
        const bg = parse(s.backgroundColor);
        if (bg && bg[3] > 0) layers.push(bg);
        if (bg && bg[3] >= 1) break;
      }
      if (opacity < 0.05) continue;
      let bg = [255, 255, 255, 1];
      for (const layer of layers.reverse()) bg = over(layer, bg);
      const own = parse(style.color);
      const fg = over([own[0], own[1], own[2], own[3] * opacity], bg);
      const r = ratio(fg, bg);
      if (r < least) {
        found.push({
          text: node.data.trim().slice(0, 40),
          ratio: Math.round(r * 100) / 100,
          fg: fg.slice(0, 3).map(Math.round).join(' '),
          bg: bg.slice(0, 3).map(Math.round).join(' '),
        });
      }
    }
    return found;
  }, least);
}

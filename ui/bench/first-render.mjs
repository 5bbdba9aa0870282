// Time to first render of the page against an empty page in the same run:
// from the start of navigation to the moment the window's view is in the
// document, median of alternating runs. Runs in Debian's Chromium with the
// fake transport; bench/app-first-render.mjs does the same in the real app.
import { launch_browser, open_page, serve_dist } from '../browser/harness.mjs';

const RUNS = Number(process.env.KELTO_BENCH_RUNS ?? 15);

export function watch_first_render() {
  // Runs before any page script: notes when the view (or, on the empty page,
  // the body) first stands in the document.
  const done = () => {
    if (window.__rendered === undefined) window.__rendered = performance.now();
  };
  const check = () => {
    if (document.querySelector('[data-view]') || document.body?.dataset.empty === '') done();
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, attributes: true });
}

export const EMPTY_PAGE = '<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>empty</title></head><body data-empty=""></body></html>';

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const { server, origin } = await serve_dist({ '/empty.html': EMPTY_PAGE });
  const chromium = await launch_browser();
  const page_ms = [];
  const empty_ms = [];
  for (let i = 0; i < RUNS; i++) {
    const { page } = await open_page(chromium.browser, origin, { setup: (p) => p.evaluateOnNewDocument(watch_first_render) });
    await page.waitForFunction(() => window.__rendered !== undefined);
    page_ms.push(await page.evaluate(() => window.__rendered));
    await page.close();

    const empty = await chromium.browser.newPage();
    await empty.evaluateOnNewDocument(watch_first_render);
    await empty.goto(`${origin}/empty.html`);
    await empty.waitForFunction(() => window.__rendered !== undefined);
    empty_ms.push(await empty.evaluate(() => window.__rendered));
    await empty.close();
  }
  await chromium.close();
  server.close();
  const p = median(page_ms);
  const e = median(empty_ms);
  console.log(`first render in Chromium (median of ${RUNS}): page ${p.toFixed(1)} ms, empty page ${e.toFixed(1)} ms, ratio ${(p / e).toFixed(2)}x`);
}

if (import.meta.url === `file://${process.argv[1]}`) await main();

// The web UI's time to first render in the real kelto, against an empty page
// loaded the same way in the same run: from the start of navigation to the
// moment the main window's view stands in the document, against the moment
// the app's own favicon (a script-free document from the same asset table)
// has loaded. Median of alternating loads in the main window's web view.
//   node bench/ui_first_render.mjs
import { startApp } from '../tests/e2e/harness.mjs';

const RUNS = Number(process.env.KELTO_BENCH_RUNS ?? 15);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp('bench-ui', { bridge: false });
try {
  const page = app.main;
  await page.evaluateOnNewDocument(() => {
    const mark = () => {
      if (window.__rendered === undefined && document.querySelector('[data-view]')) window.__rendered = performance.now();
    };
    new MutationObserver(mark).observe(document, { childList: true, subtree: true });
  });
  const page_ms = [];
  const empty_ms = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto('kelto://app/index.html');
    await page.waitForFunction(() => window.__rendered !== undefined);
    page_ms.push(await page.evaluate(() => window.__rendered));
    await page.goto('kelto://app/favicon.svg', { waitUntil: 'load' });
    empty_ms.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
  }
  const p = median(page_ms);
  const e = median(empty_ms);
  console.log(`web UI first render in the real app (median of ${RUNS}): page ${p.toFixed(1)} ms, empty page ${e.toFixed(1)} ms, ratio ${(p / e).toFixed(2)}x`);
} finally {
  await app.stop();
}

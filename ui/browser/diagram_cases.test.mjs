// The diagram sources of the answer checks' table, drawn by the page itself
// (the built page's own mermaid, through its own render path): every source
// the native check keeps must draw, with the words its labels name (entity
// codes as the characters they stand for), and every source it refuses for
// making mermaid throw must make it throw here too.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browser_suite, open_page } from './harness.mjs';
import { empty_day, stored_week } from './fixtures/reports.mjs';

const suite = browser_suite();

const { cases } = JSON.parse(readFileSync(new URL('../../tests/reports/diagram-cases.json', import.meta.url), 'utf8'));

const TODAY = '2025-03-12';

/** A stored week report whose summary holds `visuals` (titled by their case). */
function answers(visuals) {
  return {
    today: { date: TODAY, week_start: '2025-03-10' },
    day_report: empty_day(TODAY),
    week_report: stored_week({
      headline: '그림',
      projects: [],
      time: [],
      blockers: [],
      visuals: visuals.map((c) => ({ title: c.what, mermaid: c.mermaid, caption: '' })),
      analysis: { observations: [], suggestions: [] },
    }),
    list_reports: { days: [], weeks: [] },
    open_items: [],
    get_settings: { settings: { show_cost: true } },
  };
}

/** The week page once every figure has drawn or hidden itself: title -> drawn text. */
async function drawn_figures(visuals) {
  const { page } = await open_page(suite.browser, suite.origin, { answers: answers(visuals) });
  await page.setViewport({ width: 1200, height: 900 });
  await page.waitForSelector('[data-summary-screen]');
  await page.click('[data-tab="week"]');
  await page.waitForSelector('[data-report="week"]');
  // A figure is an empty box while mermaid works, then holds its drawing,
  // or is gone when mermaid threw.
  await page.waitForFunction(
    () => document.querySelectorAll('[data-diagram]').length === document.querySelectorAll('[data-diagram] svg').length,
    { timeout: 60_000 },
  );
  const drawn = await page.$$eval('[data-diagram]', (figs) =>
    figs.map((f) => [
      f.querySelector('figcaption').textContent,
      Array.from(f.querySelectorAll('svg text'), (t) => t.textContent).join(' '),
    ]),
  );
  await page.close();
  return new Map(drawn);
}

describe('diagram cases of the answer checks', () => {
  it('every source the check keeps draws, with its labels as written', async () => {
    const kept = cases.filter((c) => c.accepted);
    const drawn = await drawn_figures(kept);
    for (const c of kept) {
      assert.ok(drawn.has(c.what), `not drawn: ${c.what}\n${c.mermaid}`);
      const text = drawn.get(c.what);
      for (const words of c.drawn_text ?? []) assert.ok(text.includes(words), `${c.what}: "${words}" not in "${text}"`);
      assert.doesNotMatch(text, /&(?:#\d+|#x[0-9a-f]+|[a-z]+);/i, `${c.what}: an entity reference drawn as written`);
    }
  });

  // Reports stored before the check refused it: a `__proto__` id breaks
  // mermaid for every figure drawn after it, unless the page refuses it.
  it('a stored diagram with a __proto__ id hides itself only', async () => {
    const cases = [
      { what: '앞', mermaid: 'flowchart LR\n  A --> __proto__' },
      { what: '뒤', mermaid: 'flowchart LR\n  A["__proto__"] --> B' },
    ];
    const drawn = await drawn_figures(cases);
    assert.deepEqual([...drawn.keys()], ['뒤']);
  });

  it('every source refused for making mermaid throw does throw', async () => {
    // One page each: a source that breaks mermaid may break it for the
    // figures drawn after it.
    for (const c of cases.filter((x) => x.mermaid_throws)) {
      assert.equal(c.accepted, false, c.what);
      const drawn = await drawn_figures([c]);
      assert.equal(drawn.size, 0, `drawn after all: ${c.what}\n${c.mermaid}`);
    }
  });
});

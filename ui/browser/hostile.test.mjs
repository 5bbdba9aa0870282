// Agent-written texts are outside input: a stored week report whose summary
// carries Markdown, HTML and diagrams with links, images and forms in their
// labels shows all of it as text, and the drawn diagrams hold nothing but a
// drawing. Also the day page after a failed summary names no writer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browser_suite, calls, open_page, screenshot_path, text_of } from './harness.mjs';
import { empty_day, metrics, stored_week } from './fixtures/reports.mjs';

const suite = browser_suite();

// The same hostile answer the native tests read through the answer checks
// and the note writer.
const HOSTILE = JSON.parse(readFileSync(new URL('../../tests/reports/hostile-answer.json', import.meta.url), 'utf8'));

const TODAY = '2025-03-12';

// As a stored week report: the summary as the agent wrote it, both diagrams
// kept (a report stored by hand or by an older version need not have passed
// today's checks).
const WEEK = stored_week({
  headline: HOSTILE.headline,
  projects: HOSTILE.projects,
  time: HOSTILE.time.map((t) => ({ ...t, minutes: 30 })),
  blockers: HOSTILE.blockers.map((b) => ({ ...b, minutes: 12 })),
  visuals: HOSTILE.visuals,
  analysis: HOSTILE.analysis,
});

const ANSWERS = {
  today: { date: TODAY, week_start: '2025-03-10' },
  day_report: empty_day(TODAY),
  week_report: WEEK,
  month_report: { month: '2025-03', generated_at: 1, model: null, provider: null, days: [], summary: null, summary_error: null },
  list_reports: { days: [], weeks: [] },
  open_items: [],
  get_settings: { settings: { show_cost: true } },
};

/** What the drawn diagram holds that a drawing must not. */
const live_parts = (page) =>
  page.$$eval('[data-diagram] svg', (svgs) =>
    svgs.flatMap((svg) =>
      Array.from(svg.querySelectorAll('*'))
        .filter((e) =>
          ['a', 'img', 'image', 'form', 'button', 'input', 'foreignobject', 'script', 'iframe', 'use'].includes(
            e.localName.toLowerCase(),
          ) ||
          e.hasAttribute('href') ||
          e.hasAttribute('xlink:href') ||
          e.hasAttribute('src') ||
          Array.from(e.attributes).some((a) => a.name.startsWith('on')),
        )
        .map((e) => e.outerHTML.slice(0, 120)),
    ),
  );

describe('hostile agent texts', () => {
  it('a stored week report shows every agent text and diagram label as text, with no link, image or form', async () => {
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: ANSWERS });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-summary-screen]');
    await page.click('[data-tab="week"]');
    await page.waitForSelector('[data-report="week"]');
    // The HTML-label diagram is drawn (the one that only breaks a Markdown
    // fence is no diagram mermaid reads, and hides).
    await page.waitForFunction(() => document.querySelectorAll('[data-diagram] svg').length >= 1);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await live_parts(page), []);

    // The labels' words are on the drawing, as text.
    const drawn = await page.$$eval('[data-diagram] svg', (svgs) => svgs.map((s) => s.textContent).join(' '));
    for (const words of ['노드 링크', '그림', '누르기', '묶음 링크', '마크다운 링크']) assert.ok(drawn.includes(words), `${words} in: ${drawn}`);

    // The page's own texts of the agent: as written, nothing made of them.
    const main = await page.$('[data-report="week"]');
    const live = await main.$$eval('img, form, button:not([data-generate]):not([data-export] button), a[href], details, script', (els) =>
      els.filter((e) => !e.closest('[data-export]') && !e.closest('[data-generate]') && !e.closest('[data-strip]')).map((e) => e.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(live, []);
    assert.equal(await text_of(page, 'main h1'), HOSTILE.headline);
    const page_text = await main.evaluate((e) => e.textContent);
    for (const written of [HOSTILE.blockers[0].fix, HOSTILE.analysis.suggestions[0], HOSTILE.visuals[1].caption])
      assert.ok(page_text.includes(written), written);

    // A click on the label that would have been a link asks the native side for nothing.
    const before = (await calls(page)).length;
    const label = await page.evaluateHandle(() =>
      Array.from(document.querySelectorAll('[data-diagram] svg text, [data-diagram] svg tspan')).find((t) => t.textContent.includes('노드 링크')),
    );
    await label.click();
    await new Promise((r) => setTimeout(r, 200));
    // `waiting` is the sidebar's own poll of sessions that wait for the user,
    // which may fall inside the pause on a busy machine.
    const own = ['week_report', 'list_reports', 'open_items', 'today', 'waiting'];
    assert.deepEqual((await calls(page)).slice(before).filter(([, n]) => !own.includes(n)), []);
    assert.equal(page.url().startsWith(suite.origin), true);

    await page.screenshot({ path: screenshot_path('hostile-week'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  // A stored report's diagram that carries its own settings: a directive or
  // front matter turning HTML labels back on (and the security level down)
  // once came before the page's cleaner, so an image in a label was asked
  // for while mermaid measured it.
  it('a stored diagram with its own settings draws with no HTML label, no remote request and no link', async () => {
    const leak = 'https://example.invalid/leak.png';
    const label = `A["<img src='${leak}'>그림 노드"] --> B["<a href='https://example.invalid/b'>링크 노드</a>"]`;
    const visuals = [
      { title: '지시문', mermaid: `%%{init: {"htmlLabels": true, "securityLevel": "loose", "flowchart": {"htmlLabels": true}}}%%\nflowchart LR\n  ${label}`, caption: '' },
      { title: '머리말', mermaid: `---\nconfig:\n  htmlLabels: true\n  securityLevel: loose\n  flowchart:\n    htmlLabels: true\n---\nflowchart LR\n  ${label}`, caption: '' },
    ];
    const outside = [];
    const { page, errors } = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, week_report: { ...WEEK, summary: { ...WEEK.summary, visuals } } },
      setup: async (p) => {
        p.on('request', (r) => {
          if (!r.url().startsWith(suite.origin) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) outside.push(r.url());
        });
        await p.evaluateOnNewDocument(() => {
          window.__violations = [];
          document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI));
        });
      },
    });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-summary-screen]');
    await page.click('[data-tab="week"]');
    await page.waitForSelector('[data-report="week"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-diagram] svg').length >= 2);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await live_parts(page), []);
    const drawn = await page.$$eval('[data-diagram] svg', (svgs) => svgs.map((s) => s.textContent));
    assert.equal(drawn.length, 2);
    for (const text of drawn) {
      // The labels' markup is text on the drawing.
      assert.ok(text.includes('<img src="https://example.invalid/leak.png"> 그림 노드'), text);
      assert.ok(text.includes('링크 노드'), text);
    }
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the day page after a failed summary says why and names no writer', async () => {
    const failed = empty_day(TODAY, {
      model: 'sonnet',
      provider: 'claude',
      summary_error: 'claude 응답을 읽지 못했습니다: Error: connect ECONNREFUSED 127.0.0.1:443',
      digest: {
        projects: [
          {
            name: 'web',
            root: '/home/dev/web',
            sessions: [{ session: 's1', title: '작업', branch: 'main', first_at: new Date(2025, 2, 12, 9).getTime(), last_at: new Date(2025, 2, 12, 10).getTime(), turns: [] }],
            commits: [],
            metrics: { active_minutes: 40, sessions: 1, commits: 0, my_commits: 0 },
          },
        ],
        metrics: metrics({ active_minutes: 40, sessions: 1, prompts: 2 }),
      },
    });
    const { page, errors } = await open_page(suite.browser, suite.origin, { answers: { ...ANSWERS, day_report: failed } });
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForSelector('[data-report="day"] [data-closing]');
    const closing = await text_of(page, '[data-closing]');
    assert.ok(closing.includes('작업 시간은 기록으로 계산한 추정치입니다.'), closing);
    assert.ok(!closing.includes('요약은'), closing);
    const body = await page.$eval('[data-report="day"]', (e) => e.textContent);
    assert.ok(body.includes('요약을 만들지 못했습니다: claude 응답을 읽지 못했습니다: Error: connect ECONNREFUSED 127.0.0.1:443'), body);

    assert.deepEqual(errors, []);
    await page.close();

    // With a summary the writer is named.
    const summary = { headline: '요약', projects: [], time: [], blockers: [], visuals: [], open_updates: [], analysis: { observations: [], suggestions: [] } };
    // Saved, but its flush to the disk failed: the page says so.
    const warning = '저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: No space left on device';
    const made = await open_page(suite.browser, suite.origin, {
      answers: { ...ANSWERS, day_report: { ...failed, summary_error: null, summary, save_warning: warning } },
    });
    await made.page.waitForSelector('[data-report="day"] [data-closing]');
    assert.ok((await text_of(made.page, '[data-closing]')).startsWith('요약은 Claude Code(sonnet)가 이 날의 작업 기록을 읽고 썼습니다.'));
    assert.equal(await text_of(made.page, '[data-report="day"] [data-save-warning]'), warning);
    assert.deepEqual(made.errors, []);
    await made.page.close();
  });
});

// A stored week report whose agent-written summary carries Markdown, HTML
// and diagrams with links, images and a form in their labels, opened in the
// real app: every label is drawn as text, the drawing holds no link, image
// or form, a click on it opens nothing, and its Markdown export is text too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, call, root, sleep, startApp } from './harness.mjs';
import { writeSettings } from './usage_fixtures.mjs';

const HOSTILE = JSON.parse(fs.readFileSync(path.join(root, 'tests/reports/hostile-answer.json'), 'utf8'));
const shots = path.join(buildDir, 'screenshots');
fs.mkdirSync(shots, { recursive: true });

// The Monday of today's week on the app's clock (the harness runs it in UTC).
function monday() {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() - ((d.getUTCDay() + 6) % 7));
  return d.toISOString().slice(0, 10);
}
const WEEK = monday();

// As a week report file holds it: the answer's texts as written and both
// diagrams (a file written by hand or by an older version need not have
// passed today's answer checks).
function weekReport() {
  return {
    week_start: WEEK,
    generated_at: Date.now(),
    model: 'sonnet',
    provider: 'claude',
    days: [],
    summary: {
      headline: HOSTILE.headline,
      projects: HOSTILE.projects.map(({ name, summary, shipped, ongoing, next }) => ({ name, summary, shipped, ongoing, next })),
      time: HOSTILE.time.map(({ label, project, turns, note }) => ({ label, project, turns, note, minutes: 30 })),
      blockers: HOSTILE.blockers.map(({ title, project, turns, signal, cause, resolved, fix, kind }) => ({
        title, project, turns, signal, cause, resolved, fix, kind, minutes: 12,
      })),
      visuals: HOSTILE.visuals,
      analysis: HOSTILE.analysis,
    },
    summary_error: null,
  };
}

let app;

before(async () => {
  app = await startApp('hostile', {
    prepare(dir, env) {
      writeSettings(env.KELTO_HOME, { provider: 'claude', onboarded: true });
      const reports = path.join(env.KELTO_HOME, 'reports');
      fs.mkdirSync(reports, { recursive: true });
      fs.writeFileSync(path.join(reports, `week-${WEEK}.json`), JSON.stringify(weekReport()));
    },
  });
});

after(async () => {
  await app?.stop();
});

const page = () => app.main;

// What the drawn diagrams hold that a drawing must not.
const liveParts = () =>
  page().$$eval('[data-diagram] svg', (svgs) =>
    svgs.flatMap((svg) =>
      Array.from(svg.querySelectorAll('*'))
        .filter(
          (e) =>
            ['a', 'img', 'image', 'form', 'button', 'input', 'foreignobject', 'script', 'iframe', 'use'].includes(e.localName.toLowerCase()) ||
            e.hasAttribute('href') ||
            e.hasAttribute('src') ||
            Array.from(e.attributes).some((a) => a.name.startsWith('on')),
        )
        .map((e) => e.outerHTML.slice(0, 120)),
    ),
  );

test('the hostile week report shows its diagram labels as text, with nothing to click', async () => {
  await page().setViewport({ width: 1280, height: 900 });
  await page().waitForSelector('[data-summary-screen]');
  await page().click('[data-tab="week"]');
  await page().waitForSelector('[data-report="week"]');
  await page().waitForFunction((h) => document.querySelector('main h1')?.textContent === h, {}, HOSTILE.headline);
  await page().waitForSelector('[data-diagram] svg');
  await sleep(300);
  assert.deepEqual(await liveParts(), []);
  const drawn = await page().$$eval('[data-diagram] svg', (svgs) => svgs.map((s) => s.textContent).join(' '));
  for (const words of ['노드 링크', '누르기', '묶음 링크', '마크다운 링크']) assert.ok(drawn.includes(words), `${words} in: ${drawn}`);

  // A click where the link was opens nothing outside the app.
  const label = await page().evaluateHandle(() =>
    Array.from(document.querySelectorAll('[data-diagram] svg text, [data-diagram] svg tspan')).find((t) => t.textContent.includes('노드 링크')),
  );
  await label.click();
  await sleep(500);
  assert.equal(fs.existsSync(app.opened), false, fs.existsSync(app.opened) ? fs.readFileSync(app.opened, 'utf8') : '');
  assert.ok(page().url().startsWith('kelto://app/'));

  await page().screenshot({ path: path.join(shots, 'e2e-hostile-week.png') });
  await page().setViewport({ width: 720, height: 480 });
  await page().screenshot({ path: path.join(shots, 'e2e-hostile-week-720.png') });
  await call(page(), 'native', 'webview.set_webview_zoom', { value: 2 });
  await page().setViewport({ width: 1280, height: 900 });
  await sleep(300);
  await page().screenshot({ path: path.join(shots, 'e2e-hostile-week-200.png') });
  await call(page(), 'native', 'webview.set_webview_zoom', { value: 1 });
});

test('the week exported to Markdown keeps the agent texts as text and the diagram inside its fence', async () => {
  fs.mkdirSync(path.join(app.env.HOME, 'Downloads'), { recursive: true });
  const r = await call(page(), 'invoke', 'export_markdown', { kind: 'week', date: WEEK });
  assert.equal(r.ok, true, r.payload);
  const text = fs.readFileSync(JSON.parse(r.payload), 'utf8');
  const lines = text.split('\n');
  // No line outside the diagram's fence is a heading the agent wrote or
  // holds a live image.
  let fence = 0;
  for (const line of lines) {
    const ticks = line.match(/^`*/)[0].length;
    if (fence === 0 && ticks >= 3) fence = ticks;
    else if (fence > 0 && ticks >= fence && line.slice(ticks).trim() === '') fence = 0;
    else if (fence === 0) {
      assert.ok(!line.startsWith('## 끼어든'), line);
      assert.ok(!/(^|[^\\])!\[/.test(line), line);
      assert.ok(!/(^|[^\\])</.test(line), line);
    }
  }
  assert.equal(fence, 0);
  assert.ok(text.includes('````mermaid\n'), text);
});

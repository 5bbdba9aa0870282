// The report commands of the real kelto, called from its own page: a PDF
// print of the main window into the Downloads folder, open items closed by
// hand, and the projects screen's commands over stored day reports.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { call, root, startApp } from './harness.mjs';

let app;
let downloads;

const golden = path.join(root, 'tests/reports/golden/day-2025-09-22.json');

// The golden day report stored under another date.
function storeReport(dataDir, date) {
  const r = JSON.parse(fs.readFileSync(golden, 'utf8'));
  r.date = date;
  r.digest.date = date;
  const dir = path.join(dataDir, 'reports');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${date}.json`), JSON.stringify(r));
}

before(async () => {
  app = await startApp('reports', {
    prepare(dir, env) {
      downloads = path.join(env.HOME, 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      storeReport(env.KELTO_HOME, '2025-09-22');
      // Yesterday: a stored report of today is made again from the day's
      // records as soon as the summary screen asks for it.
      storeReport(env.KELTO_HOME, new Date(Date.now() - 86400000).toISOString().slice(0, 10));
    },
  });
});

after(async () => {
  await app?.stop();
});

const ok = (r) => {
  assert.equal(r.ok, true, r.payload);
  return JSON.parse(r.payload);
};

test('the main page prints to A4 PDF files in the Downloads folder', async () => {
  // A page about two and a half sheets tall (a sheet holds 762 pt of it,
  // 1016 CSS pixels, between the margins).
  await app.main.evaluate(() => {
    const d = document.createElement('div');
    d.textContent = 'kelto print check';
    d.style.height = '2400px';
    document.body.replaceChildren(d);
    for (const e of [document.documentElement, document.body]) {
      e.style.margin = '0';
      e.style.height = 'auto';
      e.style.overflow = 'visible';
    }
  });
  const first = ok(await call(app.main, 'invoke', 'export_pdf', { kind: 'day', date: '2025-09-22' }));
  assert.equal(first, path.join(downloads, 'Kelto-2025-09-22.pdf'));
  const bytes = fs.readFileSync(first);
  assert.equal(bytes.subarray(0, 5).toString('latin1'), '%PDF-');
  const info = execFileSync('pdfinfo', [first], { encoding: 'utf8' });
  assert.match(info, /^Pages:\s+3$/m, info);
  assert.match(info, /^Page size:.* pts \(A4\)$/m, info);

  // Two at once: each gets its own print and its own file.
  const [a, b] = await Promise.all([
    call(app.main, 'invoke', 'export_pdf', { kind: 'day', date: '2025-09-22' }),
    call(app.main, 'invoke', 'export_pdf', { kind: 'week', date: '2025-09-24' }),
  ]);
  const names = [ok(a), ok(b)].map((p) => path.basename(p)).sort();
  assert.deepEqual(names, ['Kelto-2025-09-22 (1).pdf', 'Kelto-week-2025-09-22.pdf']);
  for (const n of names) assert.equal(fs.readFileSync(path.join(downloads, n)).subarray(0, 5).toString(), '%PDF-');

  // A date that is not one never becomes a file name.
  const bad = await call(app.main, 'invoke', 'export_pdf', { kind: 'day', date: '../../x' });
  assert.deepEqual(bad, { ok: false, payload: '날짜 형식은 YYYY-MM-DD입니다' });
  assert.equal(fs.readdirSync(downloads).length, 3);
});

test('a stored day report exports to Markdown beside the PDF', async () => {
  const file = ok(await call(app.main, 'invoke', 'export_markdown', { kind: 'day', date: '2025-09-22' }));
  assert.equal(file, path.join(downloads, 'Kelto-2025-09-22.md'));
  const text = fs.readFileSync(file, 'utf8');
  const golden = JSON.parse(fs.readFileSync(path.join(app.env.KELTO_HOME, 'reports', '2025-09-22.json'), 'utf8'));
  assert.ok(text.includes(golden.summary.headline), text.slice(0, 300));
  assert.ok(!text.startsWith('---'), 'no front matter');
  assert.ok(fs.existsSync(path.join(downloads, 'Kelto-2025-09-22.pdf')));
});

test('an open item closes by hand from the page', async () => {
  const items = ok(await call(app.main, 'invoke', 'open_items'));
  assert.ok(items.length > 0, JSON.stringify(items));
  const target = items.find((i) => i.closed_on === null);
  const closed = ok(await call(app.main, 'invoke', 'close_open_item', { id: target.id }));
  const now = closed.find((i) => i.id === target.id);
  assert.equal(now.closed_how, '직접 닫음');
  assert.equal(now.closed_on, new Date().toISOString().slice(0, 10));
  assert.deepEqual(ok(await call(app.main, 'invoke', 'open_items')), closed);
  const missing = await call(app.main, 'invoke', 'close_open_item', { id: 'o999' });
  assert.deepEqual(missing, { ok: false, payload: '그 일을 찾지 못했습니다' });
});

test('the projects screen commands answer together', async () => {
  const [rows, health, suggestions] = await Promise.all(
    ['projects', 'projects_health', 'suggestions'].map((n) => call(app.main, 'invoke', n)),
  );
  const list = ok(rows);
  assert.equal(list.length, 1);
  assert.equal(list[0].root, '/home/u/web');
  assert.equal(list[0].days, 2);
  const h = ok(health);
  assert.ok(h.some((p) => p.root === '/home/u/web'), JSON.stringify(h));
  assert.deepEqual(ok(suggestions), []);
  const days = ok(await call(app.main, 'invoke', 'project_days', { root: '/home/u/web' }));
  assert.equal(days.length, 2);
  assert.equal(days[1].date, '2025-09-22');
});

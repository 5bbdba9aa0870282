// Prints the size of the built page, raw and gzip-compressed: what the first
// load of a window reads, and the chunks loaded only on demand.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve, dirname } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const dist = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(p);
  }
})(dist);

const html = readFileSync(join(dist, 'index.html'), 'utf8');
const initial = new Set(['/index.html']);
for (const m of html.matchAll(/(?:src|href)="(\/[^"]+)"/g)) initial.add(m[1]);

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const rows = files.map((p) => {
  const body = readFileSync(p);
  return { path: '/' + relative(dist, p), raw: body.length, gzip: gzipSync(body, { level: 9 }).length };
});
rows.sort((a, b) => b.gzip - a.gzip);
const sum = (list, key) => list.reduce((s, r) => s + r[key], 0);
const first = rows.filter((r) => initial.has(r.path));
const lazy = rows.filter((r) => !initial.has(r.path));
console.log('file'.padEnd(40), 'raw'.padStart(12), 'gzip'.padStart(12), '  loaded');
for (const r of rows) {
  console.log(r.path.padEnd(40), kb(r.raw).padStart(12), kb(r.gzip).padStart(12), initial.has(r.path) ? '  at start' : '  on demand');
}
console.log(`first load: ${kb(sum(first, 'raw'))} raw, ${kb(sum(first, 'gzip'))} gzip (${first.length} files)`);
console.log(`on demand:  ${kb(sum(lazy, 'raw'))} raw, ${kb(sum(lazy, 'gzip'))} gzip (${lazy.length} files)`);

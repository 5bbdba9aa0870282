// Checks every tape: each line parses, the header comes first, every step
// has a time and exactly one known member, times never go back, and no
// string holds an absolute path other than through the placeholders.
//   node validate.mjs [tape...]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const files = process.argv.slice(2).length ? process.argv.slice(2) : fs.readdirSync(dir).filter((n) => n.endsWith('.tape.jsonl')).map((n) => path.join(dir, n));
const members = ['hook', 'registry', 'append', 'write', 'process', 'lock', 'user', 'ack', 'truth'];
// Paths the recording machine had; a placeholder stands before every
// absolute path a replay must move.
const leak = /(^|[^}A-Za-z0-9_.-])\/(work|home|root|Users|private|var\/folders)\//;
let bad = 0;
const fail = (f, n, why) => { bad++; console.error(`${path.basename(f)}:${n}: ${why}`); };
function strings(v, out) {
  if (typeof v === 'string') out.push(v);
  else if (Array.isArray(v)) v.forEach((x) => strings(x, out));
  else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) { out.push(k); strings(x, out); }
  return out;
}
for (const f of files) {
  const lines = fs.readFileSync(f, 'utf8').split('\n');
  if (lines.pop() !== '') fail(f, lines.length, 'no final line feed');
  let last = -1;
  lines.forEach((l, i) => {
    let o;
    try { o = JSON.parse(l); } catch (e) { return fail(f, i + 1, 'not JSON: ' + e.message); }
    if (i === 0) {
      if (o.tape !== path.basename(f, '.tape.jsonl')) fail(f, 1, 'header names another tape');
      if (!['Claude Code 2.1.348', 'Claude Code 2.1.349', 'Codex 0.177.3'].includes(o.client)) fail(f, 1, 'unknown client');
      if (typeof o.recorded !== 'boolean' || !Number.isInteger(o.t0) || typeof o.sequence !== 'string') fail(f, 1, 'bad header');
      return;
    }
    const keys = Object.keys(o).filter((k) => k !== 't');
    if (!Number.isInteger(o.t) || o.t < last) fail(f, i + 1, 'bad or backward t');
    last = o.t;
    if (keys.length !== 1 || !members.includes(keys[0])) fail(f, i + 1, 'not exactly one known member: ' + keys.join(','));
    if (o.append && !/\n$/.test(o.append.text)) fail(f, i + 1, 'append not whole lines');
    if (o.registry && o.registry.text !== null) { try { JSON.parse(o.registry.text); } catch { fail(f, i + 1, 'registry text is not JSON'); } }
    if (o.truth) {
      if (!Number.isInteger(o.truth.count)) fail(f, i + 1, 'truth without count');
      for (const [k, v] of Object.entries(o.truth.rows)) if (/^S\d+$/.test(k)) fail(f, i + 1, 'unresolved session ref ' + k);
    }
    for (const s of strings(o, [])) if (leak.test(s)) { fail(f, i + 1, 'absolute path without placeholder: ' + s.slice(0, 120)); break; }
  });
}
console.log(`${files.length} tapes, ${bad} problems`);
process.exit(bad ? 1 : 0);

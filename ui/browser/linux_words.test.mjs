// The app runs on a Linux desktop: none of its texts may speak of the Mac
// ("이 맥", "macOS", "Finder", the ⌘ key, its "메뉴바": Linux has a tray). Read from what ships: the built
// page, the fallback page and the string literals of the native programs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { dist, ui_root } from './harness.mjs';

const repo_root = resolve(ui_root, '..');
const HANGUL = /[\uac00-\ud7a3]/;
// "맥락" (context) is a word of its own, not the Mac.
const ALWAYS = /맥(?!락)|⌘|메뉴\s?바/g;
const LATIN = /macOS|Finder/g;

function files(dir, keep) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files(path, keep));
    else if (keep(path)) out.push(path);
  }
  return out;
}

/** The quoted stretch around `at` in minified script: back to the nearest quote, on to the same quote. */
function enclosing_literal(text, at) {
  let start = at;
  while (start > 0 && !`"'\``.includes(text[start - 1]) && text[start - 1] !== '\n') start--;
  const quote = text[start - 1];
  let end = at;
  while (end < text.length && text[end] !== quote && text[end] !== '\n') end++;
  return text.slice(start, end);
}

/**
 * Mac words in a built bundle. Libraries carry such names in code of their
 * own (an operating-system table, a class named …Finder); a text is the
 * user's when its literal holds Korean.
 */
export function mac_words_in_bundle(text) {
  const found = [];
  for (const m of text.matchAll(ALWAYS)) found.push(enclosing_literal(text, m.index));
  for (const m of text.matchAll(LATIN)) {
    const literal = enclosing_literal(text, m.index);
    if (HANGUL.test(literal)) found.push(literal);
  }
  return found;
}

/** The string literals of a C++ source, comments skipped (raw strings too). */
export function cpp_literals(text) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') {
      while (i < text.length && text[i] !== '\n') i++;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 2;
    } else if (c === 'R' && text[i + 1] === '"' && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2);
      const delim = `)${text.slice(i + 2, open)}"`;
      const end = text.indexOf(delim, open);
      out.push(text.slice(open + 1, end < 0 ? text.length : end));
      i = end < 0 ? text.length : end + delim.length;
    } else if (c === '"' || (c === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ''))) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      if (c === '"') out.push(text.slice(i + 1, j));
      i = j + 1;
    } else {
      i++;
    }
  }
  return out;
}

function mac_words_in_literal(literal) {
  return [...literal.matchAll(ALWAYS), ...literal.matchAll(LATIN)].length > 0;
}

test('finds Mac words in texts and not in code', () => {
  assert.deepEqual(mac_words_in_bundle('a="이 맥에 없음";b="macOS 알림";c=`Finder에서 ${x}`;d="⌘0"'), [
    '이 맥에 없음',
    '⌘0',
    'macOS 알림',
    'Finder에서 ${x}',
  ]);
  assert.deepEqual(mac_words_in_bundle('o={darwin:"macOS"};class CharCodeFinder{};t="맥락 창"'), []);
  const literals = cpp_literals(
    '// "Finder에서" in a comment\n/* "이 맥" */ auto a = "macOS 알림"; char q = \'"\'; auto r = R"x(⌘ "(")x"; int n = 1\'000;',
  );
  assert.deepEqual(literals, ['macOS 알림', '⌘ "("']);
});

test('the built page says nothing of the Mac', () => {
  const shipped = [
    ...files(dist, (p) => /\.(js|css|html)$/.test(p)),
    ...files(join(repo_root, 'app', 'fallback'), (p) => /\.(js|css|html)$/.test(p)),
  ];
  assert.ok(shipped.some((p) => p.endsWith('index.html')));
  const found = shipped.flatMap((p) => mac_words_in_bundle(readFileSync(p, 'utf8')).map((t) => `${relative(repo_root, p)}: ${t}`));
  assert.deepEqual(found, []);
});

test('the native programs say nothing of the Mac', () => {
  const sources = ['app', 'core', 'hook'].flatMap((dir) =>
    files(join(repo_root, dir), (p) => /\.(cpp|h)$/.test(p) && !p.includes('/tests/')),
  );
  assert.ok(sources.length > 50);
  const found = sources.flatMap((p) =>
    cpp_literals(readFileSync(p, 'utf8'))
      .filter(mac_words_in_literal)
      .map((t) => `${relative(repo_root, p)}: ${t}`),
  );
  assert.deepEqual(found, []);
});

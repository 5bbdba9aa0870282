// Texts that send the user to a settings tab ("설정 > 설정 탭 > 요약") must
// name one the settings screen has, in the page and in the native side's
// messages alike.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { TABS } from './logic';

const repo = join(__dirname, '../../../..');

function sources(dir: string, ends: string[]): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'node_modules' ? [] : sources(path, ends);
    return ends.some((e) => name.endsWith(e)) && !name.includes('.test.') ? [path] : [];
  });
}

describe('settings paths in texts', () => {
  it('name a tab that exists', () => {
    const labels = TABS.map((t) => t.label);
    const files = [...sources(join(repo, 'ui/src'), ['.ts', '.tsx']), ...sources(join(repo, 'core'), ['.cpp', '.h'])];
    const paths: string[] = [];
    for (const file of files) {
      for (const m of readFileSync(file, 'utf8').matchAll(/설정 > ([^ >]+)/g)) {
        paths.push(`${relative(repo, file)}: ${m[0]}`);
        expect(labels, `${relative(repo, file)}: ${m[0]}`).toContain(m[1]);
      }
    }
    expect(paths.length).toBeGreaterThanOrEqual(2);
  });
});

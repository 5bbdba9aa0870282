#!/usr/bin/env python3
"""Lists the functions a header of core/, hook/ or app/ declares that no other
line of the tree names: no call, no address taken, no test, no benchmark.

    python3 scripts/unused_exports.py [checkout]

A declaration is a line at namespace level (not indented) of a header that
opens a parameter list; its definition is such a line in a source file.
Every other line naming the function (outside a // comment) is a use. An
overload set counts as one name. A row is a place to look, not a verdict: a
function kept for a caller in another language would show here too."""
import os, re, sys, collections

root = sys.argv[1] if len(sys.argv) > 1 else '.'
trees = ['core', 'hook', 'app', 'tests', 'bench']
skip = ('node_modules',)
decl = re.compile(r'^(?!\s)(?!#|//|return\b|using\b|typedef\b|namespace\b|struct\b|class\b|enum\b|template\b|static_assert\b|if\b|for\b|while\b)'
                  r'(?:[\w:<>,*&\[\]]+\s+)+[*&]*(\w+)\s*\(')
word = re.compile(r'[A-Za-z_]\w*')

files = []
for t in trees:
    for dp, dn, fn in os.walk(os.path.join(root, t)):
        dn[:] = [d for d in dn if d not in skip]
        files += [os.path.join(dp, f) for f in fn if f.endswith(('.h', '.cpp', '.hpp', '.mm', '.cpp.in'))]

declared = collections.defaultdict(list)   # name -> [(file, line)]
at_top = collections.defaultdict(set)       # (file, line) of namespace-level openings
uses = collections.Counter()
texts = {}
for f in files:
    text = open(f, errors='replace').read()
    texts[f] = text
    for i, line in enumerate(text.split('\n')):
        m = decl.match(line)
        if m:
            at_top[m.group(1)].add((f, i))
            rel = os.path.relpath(f, root)
            if f.endswith('.h') and rel.split('/')[0] in ('core', 'hook', 'app'):
                declared[m.group(1)].append((rel, i + 1))
for f, text in texts.items():
    for i, line in enumerate(text.split('\n')):
        code = line.split('//')[0]
        for w in set(word.findall(code)):
            if w in declared and (f, i) not in at_top[w]:
                uses[w] += 1
for name in sorted(declared):
    if uses[name] == 0 and name not in ('main', 'operator'):
        for rel, line in declared[name]:
            print(f'{rel}:{line}: {name}')

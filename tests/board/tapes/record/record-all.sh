#!/bin/bash
# Records the named tapes (all when none are named) one after another.
#   record-all.sh [name...]
here="$(cd "$(dirname "$0")" && pwd)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(node -e "import('$here/sequences.mjs').then(m => console.log(Object.keys(m.sequences).join('\n')))")
fi
for n in "${names[@]}"; do
  echo "== $n"
  node "$here/record.mjs" "$n" || echo "!! $n failed"
done

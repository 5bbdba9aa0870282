#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures against a baseline
# measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done

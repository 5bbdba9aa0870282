#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Each
# stage's wall and CPU time is printed as it ends, and all of them at the
# end, so a stage grown slow shows in every log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELTO_BUILD_DIR:-$root/build}"

# CPU seconds of every process this shell has waited for, into $cpu (the
# builtin must run in this shell, not in a subshell of its own).
mkdir -p "$build"
cpu=0
read_cpu() {
  times >"$build/.test-times"
  cpu="$(tail -n 1 "$build/.test-times" | awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } printf "%.1f", s }')"
}
report=()
# stage NAME COMMAND...: runs it, says how long it took; stops on a failure.
stage() {
  local name="$1" t0 c0 rc=0 line
  shift
  read_cpu
  t0="$(date +%s.%N)" c0="$cpu"
  "$@" || rc=$?
  read_cpu
  line="$(awk -v n="$name" -v t0="$t0" -v t1="$(date +%s.%N)" -v c0="$c0" -v c1="$cpu" \
    'BEGIN { printf "%-22s %7.0f s wall %8.0f s CPU", n, t1 - t0, c1 - c0 }')"
  report+=("$line")
  echo "== stage: $line" >&2
  if [ "$rc" -ne 0 ]; then
    echo "== stage $name failed (status $rc)" >&2
    exit "$rc"
  fi
}
summary() {
  echo "== stage times" >&2
  local l
  for l in "${report[@]}"; do echo "   $l" >&2; done
}
trap summary EXIT

stage setup "$root/scripts/setup.sh"
# The Node.js set-up may have fetched, from here on first on PATH.
. "$root/scripts/env.sh"
stage build "$root/scripts/build.sh"

cd "$build"
# Tests that race many processes against each other run after the rest, one
# at a time, so the machine is theirs: a lock wait that is bounded by design
# must not be judged on a machine busy with other tests.
stage ctest ctest --output-on-failure -j "$(nproc)" --timeout 300 -E 'Concurrent'
stage "ctest (one at a time)" ctest --output-on-failure --timeout 300 -R 'Concurrent'

# The web UI: formatters and stores under Vitest, then the built page in
# Chromium with a fake command transport.
cd "$root/ui"
export KELTO_TEST_SCRATCH="$build/test-scratch"
stage vitest npx vitest run --reporter=dot
# Browser tests drive a real Chromium. None depends on how fast a busy
# machine runs it: what a page shows for a moment is recorded as it happens,
# a timer a test must outlast runs out when the test says so, and waits for
# something to appear keep the default limit. The files are named, not the
# folder: Node 22 reads a folder given to --test as one module.
stage "ui in chromium" node --test browser/*.test.mjs

# The real app under a virtual display, driven over the DevTools protocol.
cd "$root/tests/e2e"
stage "real app" env KELTO_BUILD_DIR="$build" node --test --test-concurrency=1 ./*.test.mjs

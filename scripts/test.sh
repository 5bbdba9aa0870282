#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# The Node.js set-up may have fetched, from here on first on PATH.
. "$root/scripts/env.sh"
"$root/scripts/build.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
cd "$build"
# Tests that race many processes against each other run after the rest, one
# at a time, so the machine is theirs: a lock wait that is bounded by design
# must not be judged on a machine busy with other tests.
ctest --output-on-failure -j "$(nproc)" --timeout 300 -E 'Concurrent'
ctest --output-on-failure --timeout 300 -R 'Concurrent'

# The web UI: formatters and stores under Vitest, then the built page in
# Chromium with a fake command transport.
cd "$root/ui"
export KELTO_TEST_SCRATCH="$build/test-scratch"
npx vitest run --reporter=dot
# Browser tests drive a real Chromium. None depends on how fast a busy
# machine runs it: what a page shows for a moment is recorded as it happens,
# a timer a test must outlast runs out when the test says so, and waits for
# something to appear keep the default limit.
node --test browser/

# The real app under a virtual display, driven over the DevTools protocol.
cd "$root/tests/e2e"
KELTO_BUILD_DIR="$build" node --test --test-concurrency=1 ./*.test.mjs

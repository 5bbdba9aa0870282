#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures against a baseline
# measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# The Node.js set-up may have fetched, from here on first on PATH.
. "$root/scripts/env.sh"
# The benchmark programs are linked only outside CI's quick build.
env -u CI "$root/scripts/build.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
# The field's usage CLI, for the usage report's side-by-side figures
# (bench_usage_ccusage); without the registry that benchmark prints only
# kelto's own figures.
ccusage_bin="$build/ccusage/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
if [ ! -x "$ccusage_bin" ]; then
  mkdir -p "$build/ccusage"
  npm install --prefix "$build/ccusage" --no-save --no-audit --no-fund ccusage@20.0.14 >/dev/null 2>&1 ||
    echo "ccusage could not be installed: the usage report is measured without it"
fi
# npm unpacks the native binary without its execute bit.
[ -f "$ccusage_bin" ] && chmod +x "$ccusage_bin"
# Every bench_* program, the agent runner's among them: bench_agent_flood
# (an agent flooding its output) and bench_keeper_sweep (thousands of
# processes an agent leaves behind, swept after its answer).
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done

# The web UI: the built bundle's size, and the page's first render against
# an empty page in the same run.
echo "== ui bundle size"
node "$root/ui/scripts/bundle-size.mjs"
echo "== ui first render"
(cd "$root/ui" && KELTO_TEST_SCRATCH="$build/bench-scratch" node bench/first-render.mjs)
echo "== ui day report of 2,000 requests"
(cd "$root/ui" && KELTO_TEST_SCRATCH="$build/bench-scratch" node bench/day-report.mjs)
# The desktop shell: round trips through the bridge of the real app, against
# empty promise round trips in the same page.
echo "== bridge round trips"
KELTO_BUILD_DIR="$build" node "$root/bench/bridge_roundtrip.mjs"
# The usage screen of the real app over a year of stored reports: click on a
# span to drawn chart, against the usage command alone.
echo "== usage screen span switch"
KELTO_BUILD_DIR="$build" node "$root/bench/usage_switch.mjs"
# The status board of the real app with 50 sessions polled every 2 s: the
# page's time per poll and the app's CPU, against an empty board.
echo "== status board and idle CPU"
KELTO_BUILD_DIR="$build" node "$root/bench/board_idle.mjs"
# The web UI in the real app: first render against an empty page loaded the
# same way.
echo "== ui first render in the app"
KELTO_BUILD_DIR="$build" node "$root/bench/ui_first_render.mjs"
# A stored day report of 2,000 requests in the real app's summary screen:
# drawn with its timeline against the same day without it, and hovers.
echo "== day report of 2,000 requests in the app"
KELTO_BUILD_DIR="$build" node "$root/bench/day_report_app.mjs"

#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KELTO_BUILD_DIR).
#
# Under CI (CI set) the build is the one the tests need, made quickly: -O1
# without debug information, the test units' common headers precompiled,
# the benchmarks compiled but not linked. Elsewhere it is RelWithDebInfo with
# every benchmark program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/env.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
werror=OFF
if [ -n "${CI:-}" ] || [ -n "${KELTO_WERROR:-}" ]; then werror=ON; fi
kind=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_TEST_PCH=OFF -DKELTO_BENCH_LINK=ON)
if [ -n "${CI:-}" ]; then
  kind=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DKELTO_TEST_PCH=ON -DKELTO_BENCH_LINK=OFF)
fi
# ccache, where the machine has it, spares rebuilds of unchanged units
# across build folders; nothing depends on it.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The npm that builds the web UI is the one on PATH now (the fetched one
# after a Node upgrade), not the one a former configure found.
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "${kind[@]}" -DKELTO_WERROR="$werror" \
  -DKELTO_NPM="$(command -v npm)" >/dev/null
cmake --build "$build" -j "${KELTO_JOBS:-$(nproc)}"

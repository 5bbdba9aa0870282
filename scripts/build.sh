#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KELTO_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/env.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
werror=OFF
if [ -n "${CI:-}" ] || [ -n "${KELTO_WERROR:-}" ]; then werror=ON; fi
# ccache, where the machine has it, spares rebuilds of unchanged units
# across build folders; nothing depends on it.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The npm that builds the web UI is the one on PATH now (the fetched one
# after a Node upgrade), not the one a former configure found.
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_WERROR="$werror" \
  -DKELTO_NPM="$(command -v npm)" >/dev/null
cmake --build "$build" -j "${KELTO_JOBS:-$(nproc)}"

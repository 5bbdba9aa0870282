#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KELTO_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELTO_BUILD_DIR:-$root/build}"
werror=OFF
if [ -n "${CI:-}" ] || [ -n "${KELTO_WERROR:-}" ]; then werror=ON; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$(nproc)"

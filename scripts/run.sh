#!/usr/bin/env bash
# Installs what is missing, builds everything and starts kelto. On a machine
# with no display it runs under a virtual one (Xvfb) and says how to look.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# The Node.js set-up may have fetched, from here on first on PATH.
. "$root/scripts/env.sh"
"$root/scripts/build.sh"
build="${KELTO_BUILD_DIR:-$root/build}"

# The web view's sandbox refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/kelto" "$@"
fi

n=99
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
cat <<MSG
kelto: no display here, so it runs on the virtual display $DISPLAY (Xvfb).
  Look at it:  DISPLAY=$DISPLAY import -window root kelto.png
  Stop it:     Ctrl-C
MSG
"$build/kelto" "$@"

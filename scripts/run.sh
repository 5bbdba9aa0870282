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
  Stop it:     Ctrl-C (or kill -INT / kill -TERM $$)
MSG
# kelto runs in the background and this script waits for it, so that an INT
# or TERM sent to the script (Ctrl-C, kill) ends kelto at once: a shell runs
# its traps only after the command it waits for in the foreground has ended.
# A command started in the background ignores INT, so both become a TERM.
"$build/kelto" "$@" &
kelto=$!
trap 'kill -TERM "$kelto" 2>/dev/null || true' INT TERM
while :; do
  status=0
  wait "$kelto" || status=$?
  kill -0 "$kelto" 2>/dev/null || break
done
exit "$status"

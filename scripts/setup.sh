#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: only what is missing is installed. Runs as root with no
# prompt (or through sudo when not root).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build git pkg-config
  nlohmann-json3-dev libsimdjson-dev libfmt-dev
  # where a cut of agent text may fall: Unicode's grapheme rules (ICU's)
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Codex's config.toml, read whole by a TOML parser (header-only: the app links nothing of it)
  libtomlplusplus-dev
  # the updater: package signatures and unpacking
  libsodium-dev zlib1g-dev minisign
  hyperfine
  # a FUSE home without the exchange of two names, for the tests of saves there
  bindfs
  chromium
  # the desktop application and its tests under a virtual display
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-qpa-plugins
  # Qt's own texts in Korean: the folder dialog when no desktop portal answers
  qt6-translations-l10n
  xvfb xauth xdg-utils fonts-noto-cjk
  # xwininfo: the layout tests find the app's window to resize it
  x11-utils
  # keys typed on the virtual display, and the test tray's X library
  xdotool libxcb1-dev
  # a window manager and a standalone tray (in a bottom panel for the
  # desktop-habit tests, on a dark and a light panel for the tray icon's)
  openbox trayer
  # a compositing manager, for the popover's rounded corners where one runs
  xcompmgr
  # pdfinfo: the page count of a PDF the app printed
  poppler-utils
  # a private session bus for the notification tests
  dbus-daemon dbus-bin dbus-session-bus-common
  # the zone rules the clock-change tests name (TZ=Europe/Berlin)
  tzdata
  # the launcher's checker (kelto.desktop), and gio: the launcher started
  # as a GLib desktop starts it
  desktop-file-utils libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm build the web UI. Debian's own nodejs is only a fallback:
# the UI's build tools need Node 20.19 or newer.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

node_ok=$(node -e 'const [a,b]=process.versions.node.split(".").map(Number);console.log(a>22||(a===22&&b>=12)||(a===20&&b>=19)?1:0)')
if [ "$node_ok" != 1 ]; then
  echo "setup: the web UI needs Node.js 20.19+ or 22.12+, found $(node --version)" >&2
  exit 1
fi

# npm packages exactly as a lock file says; again only when the lock file
# changed since the last install. The web UI's, then the end-to-end tests'.
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_ci_once() {
  local dir="$1" stamp want
  stamp="$dir/node_modules/.kelto-lock"
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing the npm packages of ${dir#"$root"/}" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
}
npm_ci_once "$root/ui"
npm_ci_once "$root/tests/e2e"

#!/usr/bin/env bash
# Makes a release package and its update manifest:
#
#   bash scripts/package.sh <staging folder> <out folder> <minisign secret key> <base address> <version> [notes]
#
# The staging folder holds what the package ships (kelto, kelto-hook, ...);
# the launcher and icons of app/desktop/ are added under share/.
# Into the out folder go Kelto-linux-x86_64.tar.gz (one top folder "kelto"
# with the files and kelto-files.txt, the list of them that makes the
# unpacked folder kelto's own install), its .minisig (the version and the
# platform in the signed trusted comment) and latest.json (the package at
# <base address>/Kelto-linux-x86_64.tar.gz).
set -euo pipefail
. "$(dirname "$0")/env.sh"
if [ $# -lt 5 ]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
staging="$1" out="$2" key="$3" base="${4%/}" version="$5" notes="${6:-}"
name=Kelto-linux-x86_64.tar.gz
platform=linux-x86_64
[ -x "$staging/kelto" ] || { echo "package: $staging/kelto is missing or not executable" >&2; exit 1; }
case "$version" in
  *[!0-9A-Za-z.+-]* | "") echo "package: not a version: $version" >&2; exit 1 ;;
esac

mkdir -p "$out"
work="$(mktemp -d "$out/.package-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/kelto"
cp -a "$staging/." "$work/kelto/"
# The launcher and the icon in the freedesktop icon-theme sizes, laid out as
# under ~/.local/share (or /usr/share); `kelto --install-desktop` installs
# the same files for the user with Exec naming the unpacked program.
desktop="$(cd "$(dirname "$0")/../app/desktop" && pwd)"
mkdir -p "$work/kelto/share/applications"
cp "$desktop/kelto.desktop" "$work/kelto/share/applications/"
cp -a "$desktop/icons" "$work/kelto/share/"
rm -f "$work/kelto/kelto-files.txt"
{
  echo "# kelto package files"
  (cd "$work/kelto" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
} > "$work/list"
mv "$work/list" "$work/kelto/kelto-files.txt"
tar --owner=0 --group=0 --numeric-owner -czf "$out/$name" -C "$work" kelto
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -t "version:$version platform:$platform file:$name" >/dev/null
node -e '
const [out, name, base, version, notes, platform] = process.argv.slice(1);
const fs = require("fs");
const sig = fs.readFileSync(`${out}/${name}.minisig`).toString("base64");
const manifest = { version, notes, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
  platforms: { [platform]: { url: `${base}/${name}`, signature: sig } } };
fs.writeFileSync(`${out}/latest.json`, JSON.stringify(manifest, null, 2) + "\n");
' "$out" "$name" "$base" "$version" "$notes" "$platform"
echo "$out/$name"

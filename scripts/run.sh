#!/usr/bin/env bash
# Installs what is missing, builds both programs and says how an agent starts
# kelto-hook.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${KELTO_BUILD_DIR:-$root/build}"
hook="$build/kelto-hook"
cat <<MSG

kelto-hook: $hook

An agent starts it on every event with the event's JSON on stdin, e.g.
  echo '{"session_id":"s1","hook_event_name":"Stop","cwd":"$PWD"}' | \\
    "$hook" --agent claude --event Stop
and the event lands as one line in
  \${KELTO_HOME:-\$HOME/Library/Application Support/kelto}/events/<UTC date>.jsonl
MSG

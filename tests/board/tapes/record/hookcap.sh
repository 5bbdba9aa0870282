#!/bin/sh
# Stands where kelto-hook was installed: keeps the hook's stdin with the
# time it came, then becomes the real program (same pid, same parent), so
# the event line it writes is what the client's hook run writes.
cap="${TAPE_CAPTURE:-$(dirname "$0")/../capture}/hooks"
mkdir -p "$cap"
f="$cap/$(date +%s%3N)-$$"
cat > "$f.in"
# The parent first: the event line names it as ppid, which pairs the two.
printf '%s\n' "$PPID" "$@" > "$f.args"
exec "$(dirname "$0")/kelto-hook.real" "$@" < "$f.in"

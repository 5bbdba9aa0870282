#!/bin/bash
# Makes a fresh recording folder build/rec/<name>: HOME (with Claude Code's
# and Codex's settings pointed at the stand-in), the data folder (in HOME,
# where kelto keeps it by default) with kelto's hooks installed by kelto's own install code, the hook wrapper in
# place of the copied kelto-hook, and a git project.
#   setup.sh <name> <port> <installer>
# <installer> is a program linked with kelto_commands that calls
# set_hooks_with({"installThem":true}, <build>/kelto-hook).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
name="$1"; port="$2"; installer="$3"
rec="$root/build/rec/$name"
rm -rf "$rec"
kelto="$rec/home/.local/share/kelto"
mkdir -p "$rec/home/.claude" "$rec/home/.codex" "$kelto" "$rec/project" "$rec/capture/hooks"
(cd "$rec/project" && git init -q && echo "# scratch" > README.md && git add . &&
  git -c user.email=rec@example.invalid -c user.name=rec commit -qm init)
key="sk-ant-standin-0000000000000000000000"
cat > "$rec/home/.claude.json" <<JSON
{
  "hasCompletedOnboarding": true,
  "lastOnboardingVersion": "2.1.349",
  "theme": "dark",
  "numStartups": 5,
  "autoUpdates": false,
  "customApiKeyResponses": { "approved": ["${key: -20}"], "rejected": [] },
  "projects": {
    "$rec/project": { "hasTrustDialogAccepted": true, "hasCompletedProjectOnboarding": true, "allowedTools": [] }
  }
}
JSON
cat > "$rec/home/.codex/config.toml" <<TOML
model = "gpt-5.1-codex"
model_provider = "standin"
check_for_update_on_startup = false

[model_providers.standin]
name = "standin"
base_url = "http://127.0.0.1:$port/v1"
wire_api = "responses"
env_key = "STANDIN_API_KEY"

[projects."$rec/project"]
trust_level = "trusted"
TOML
HOME="$rec/home" CODEX_HOME="$rec/home/.codex" KELTO_HOME="$kelto" "$installer" "$root/build/kelto-hook" >/dev/null
# Claude Code 2.1.349 starts in auto mode, which runs a plain Bash call
# without asking; the recordings need its asking mode (the one users pick
# with shift+tab), so the user's settings name it.
python3 - "$rec/home/.claude/settings.json" <<'PY'
import json, sys
p = sys.argv[1]
v = json.load(open(p))
v["permissions"] = {"defaultMode": "default"}
open(p, "w").write(json.dumps(v, indent=2) + "\n")
PY
mv "$kelto/bin/kelto-hook" "$kelto/bin/kelto-hook.real"
cp "$here/hookcap.sh" "$kelto/bin/kelto-hook"
chmod +x "$kelto/bin/kelto-hook"
echo "$rec"

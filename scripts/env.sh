# Sourced by the other scripts: the Node.js and npm that scripts/setup.sh
# fetched into .tools/ (when the machine's own Node is too old for the web
# UI's tools) come first on PATH, for the build, the tests and the app.
kelto_tools="${KELTO_TOOLS_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools}"
if [ -x "$kelto_tools/bin/node" ]; then
  case ":$PATH:" in
    *":$kelto_tools/bin:"*) ;;
    *) PATH="$kelto_tools/bin:$PATH" ;;
  esac
  export PATH
fi

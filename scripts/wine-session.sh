#!/usr/bin/env bash
# Runs a command (ctest, the self-check, a shell) with a Wine server up for its whole length and
# stops the server afterwards. A server that Wine starts on demand inherits the pipes of whoever
# is capturing the program's output, which then waits for it: ctest would stall on every test,
# or for good. The environment matches the `windows` test preset.
# Usage: scripts/wine-session.sh COMMAND [ARGS...]
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/windows-wine"
export WINEDEBUG=-all
export LANG=C.UTF-8
# No debugger: with it a crashing program can end with status 0. No .NET or HTML engine to set up.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="

mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first run creates the prefix (about 700 MB); later runs find it ready.
wineboot -i </dev/null >/dev/null 2>&1

status=0
"$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# The repair page against the real runtime check and fix commands:
# `varo-vodorez --serve-ui` on loopback with a private user, stand-in dpkg-query, xdg-open and
# pavucontrol first on PATH (each records its argv), Debian's chromium through playwright-core.
#   run-fix-browser.sh <varo-vodorez> <artifacts dir>
set -euo pipefail
app=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
cleanup() {
  stop "$SPID"
  rm -rf "$T"
}
trap cleanup EXIT

private_user
# Stand-in games of tests running at the same time do not count as the game here.
export VARO_TEST_PROCESS_SCOPE=fix-view-$$
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$USERPROFILE/Saved Games/Respawn/Varo"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

# Stand-in tools: dpkg-query answers from $T/dpkg-state (one "{package} {abbrev}{version}" line each,
# the real tool's format); the others only record that they were started.
mkdir -p "$T/bin"
for tool in dpkg-query xdg-open pavucontrol apt-get apt sudo pkexec; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/bin/%s.argv"\n' "$T" "$tool" > "$T/bin/$tool"
  chmod +x "$T/bin/$tool"
done
printf 'cat "%s/dpkg-state"\n' "$T" >> "$T/bin/dpkg-query"
export PATH="$T/bin:$PATH" VARO_FIX_BIN="$T/bin" VARO_DPKG_STATE="$T/dpkg-state"
: > "$T/dpkg-state"

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/fix-view" VARO_SAVE_DIR="$USERPROFILE/Saved Games/Respawn/Varo" VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/fix-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "fix view: ok"

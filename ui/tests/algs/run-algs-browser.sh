#!/usr/bin/env bash
# The esports view against the fake world: the maker's feed server and the statistics site answer
# from esports/tests/fixtures over https with a test CA; `serve-ui` runs the real commands; Debian's
# chromium (playwright-core) shows the view at a set clock. Runs in a network namespace of its own
# when started as root, so nothing can reach past loopback. Stops everything it started.
#   run-algs-browser.sh <bin dir> <artifacts dir>
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${VARO_ALGS_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env VARO_ALGS_NETNS=1 unshare -n -- bash "$0" "$@"
fi
[ -n "${VARO_ALGS_NETNS:-}" ] && ip link set lo up
bin=$(cd "$1" && pwd)
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"
fixtures="$here/../../../esports/tests/fixtures"

T=$(mktemp -d)
FWPID= SPID=
cleanup() { stop "$SPID"; stop "$FWPID"; rm -rf "$T"; }
trap cleanup EXIT

hosts="varotoolkit.com stats.varolegends.gg"
# shellcheck disable=SC2086
fakeworld_for_hosts "$bin" "$fixtures" $hosts
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$bin/serve-ui"
export VARO_ARTIFACTS="$artifacts/algs-view" VARO_FW_PID=$FWPID VARO_APP_ROAMING=$APPDATA/com.varotoolkit.desktop
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/algs-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "algs view: ok"

#!/usr/bin/env bash
# Three failures as a player meets them, each in its view in Debian's chromium against serve-ui:
# a network request that cannot reach its server (a network namespace of this test's own with
# loopback only, so no name resolves), a damaged file (the match history), and a full disk (the
# game's save folder on a small tmpfs in a mount namespace of this test's own). Needs root for the
# namespaces. Stops everything it started.
#   run-errors-browser.sh <bin dir> <artifacts dir>
set -euo pipefail
if [ -z "${VARO_ERRORS_NS:-}" ]; then
  exec env VARO_ERRORS_NS=1 unshare -mn --propagation private -- bash "$0" "$@"
fi
ip link set lo up
bin=$(cd "$1" && pwd)
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
SAVE=
cleanup() {
  stop "$SPID"
  [ -n "$SAVE" ] && umount "$SAVE/local" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

private_user
export VARO_TEST_PROCESS_SCOPE=errors-view-$$ VARO_MATCH_DATA_DIR=$T/matches
SAVE="$USERPROFILE/Saved Games/Respawn/Varo"
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$SAVE/local" "$SAVE/profile" "$VARO_MATCH_DATA_DIR"
mount -t tmpfs -o size=1m tmpfs "$SAVE/local"
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$bin/serve-ui"
export VARO_ARTIFACTS="$artifacts/errors-view" VARO_SAVE_DIR="$SAVE" VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/errors-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "error views: ok"

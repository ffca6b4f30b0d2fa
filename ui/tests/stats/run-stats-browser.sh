#!/usr/bin/env bash
# The statistics view and the top-rank radar in Debian's chromium (playwright-core) against
# serve-ui, whose command fixtures stand in for the statistics services. Stops everything it started.
#   run-stats-browser.sh <bin dir> <artifacts dir> [bench]
set -euo pipefail
bin=$(cd "$1" && pwd)
artifacts=$2
mode=${3:-test}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
cleanup() { stop "$SPID"; rm -rf "$T"; }
trap cleanup EXIT
private_user
unset DBUS_SESSION_BUS_ADDRESS
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$bin/serve-ui"
export VARO_ARTIFACTS="$artifacts/stats-view" VARO_OUT_DIR=$T/out
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS" "$VARO_OUT_DIR"
script=stats-browser.test.mjs
[ "$mode" = bench ] && script=../../../bench/stats_view_bench.mjs
if ! node "$here/$script" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "stats views: ok"

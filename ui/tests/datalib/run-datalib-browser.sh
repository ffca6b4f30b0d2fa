#!/usr/bin/env bash
# The data library panels and the packs view in chromium against serve-ui: the UI's own data files,
# pictures and manifest, the real save and read commands, scripted file dialogs. No outside service
# is reached. Stops everything it started.
#   run-datalib-browser.sh <serve-ui binary> <artifacts dir>
set -euo pipefail
serve_ui=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
T=$(mktemp -d)
SPID=
cleanup() { stop "$SPID"; rm -rf "$T"; }
trap cleanup EXIT
private_user
source "$here/../../../tests/e2e/app_lib.sh"
seed_account
start_serve_ui "$serve_ui"
export VARO_ARTIFACTS="$artifacts/datalib" VARO_APP_LOCAL=$LOCALAPPDATA
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/datalib-browser.test.mjs" "$here/../../web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "datalib views: ok"

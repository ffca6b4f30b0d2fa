#!/usr/bin/env bash
# The account gate and dialogs against the real account commands: serve-ui and the fake account
# service in a network namespace of their own (only loopback exists), Debian's chromium through
# playwright-core. Stops everything it started.
#   run-account-browser.sh <bin dir> <account fixtures dir> <artifacts dir>
set -euo pipefail
if [ -z "${VARO_ACCOUNT_NETNS:-}" ]; then
  exec unshare -n env VARO_ACCOUNT_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
bin=$1
fixtures=$2
artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"

T=$(mktemp -d)
SPID= WPID=
stop() {  # stop <pid>: SIGTERM, a bounded wait, then SIGKILL
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() { stop "$SPID"; stop "$WPID"; rm -rf "$T"; }
trap cleanup EXIT

export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
# No session bus: the data-protection key lives in the private folder ("protect.key").
unset DBUS_SESSION_BUS_ADDRESS VARO_TEST_RESOLVE
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$T/run" && chmod 700 "$T/run"

sh "$bin/fakeworld-make-test-ca.sh" "$T/ca" varotoolkit.com
"$bin/fakeworld" --fixtures "$fixtures" --https-port 0 --cert "$T/ca/server.pem" --key "$T/ca/server.key" >"$T/fw.out" 2>"$T/fw.err" &
WPID=$!
for _ in $(seq 100); do grep -q '^fakeworld ' "$T/fw.out" && break; sleep 0.1; done
read -r _ fw_http fw_https <"$T/fw.out"
export VARO_FW_HTTP=${fw_http#http=} VARO_FW_PID=$WPID
export VARO_TEST_HOST_MAP="varotoolkit.com=127.0.0.1:${fw_https#https=}" VARO_TEST_CA_FILE=$T/ca/ca.pem

start_server() {
  stop "$SPID"
  : >"$T/serve-ui.out"
  "$bin/serve-ui" 127.0.0.1:0 >"$T/serve-ui.out" 2>"$T/serve-ui.err" &
  SPID=$!
  for _ in $(seq 100); do
    grep -q '^VARO_SERVE_UI ' "$T/serve-ui.out" && break
    kill -0 "$SPID" 2>/dev/null || { cat "$T/serve-ui.err" >&2; exit 1; }
    sleep 0.1
  done
  local line
  line=$(grep -m1 '^VARO_SERVE_UI ' "$T/serve-ui.out") || { echo "serve-ui did not start" >&2; exit 1; }
  export VARO_SERVE_UI="${line#VARO_SERVE_UI }"
}
run_node() {  # run_node <phase>
  if ! VARO_ACCOUNT_PHASE=$1 node "$here/account-browser.test.mjs" "$web"; then
    echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
    echo "--- log"; tail -40 "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log" 2>/dev/null || true
    exit 1
  fi
}

export VARO_ARTIFACTS="$artifacts/account-view" VARO_APP_LOCAL=$LOCALAPPDATA
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
start_server
run_node online
# The online phase ends signed in; with the data-protection key gone the next start asks for a new
# sign-in.
rm -f "$LOCALAPPDATA/com.varotoolkit.desktop/protect.key"
start_server
run_node lost-key
# An expired sign-in while the service cannot be reached: the gate with the connection alert.
printf '%s' '{"token":"expired-tok","userId":1,"expiresAt":1000,"email":"old@example.com"}' \
  >"$LOCALAPPDATA/com.varotoolkit.desktop/account.json"
start_server
run_node expired-offline

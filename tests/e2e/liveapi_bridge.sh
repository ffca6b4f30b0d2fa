#!/usr/bin/env bash
# Two liveapi_start calls at once through the real program's command bridge (its test hook), in a
# network namespace, display and session bus of their own: one listener remains, and one stop
# frees every port.
#   liveapi_bridge.sh <bin dir>
set -u
BIN=${1:?bin dir}
source "$(dirname "$0")/app_lib.sh"
[ -n "${VARO_E2E_IN_BUS:-}" ] || rerun_private VARO_E2E_IN_BUS unshare -n -- dbus-run-session -- bash "$0" "$@"
ip link set lo up
T=$VARO_E2E_TMP
trap app_cleanup EXIT
app_env
start_display
start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 20)"
wait_page main

invoke() {  # invoke <command> <json args> -> the hook's answer
  hook "$(jq -nc --arg c "$1" --argjson a "$2" '{op:"invoke",window:"main",cmd:$c,args:$a}')"
}
listeners() { ss -ltnH | awk '$4 ~ /^127\.0\.0\.1:(7781|7782)$/' | wc -l; }
eventually() {  # eventually <seconds> <command...>
  local end=$(($(mono_s) + $1)); shift
  until "$@"; do [ "$(mono_s)" -ge "$end" ] && return 1; sleep 0.1; done
}

for round in 1 2 3; do
  invoke liveapi_start '{"port":7781}' >"$T/a" & A=$!
  invoke liveapi_start '{"port":7782}' >"$T/b" & B=$!
  wait_job "$A" 30
  wait_job "$B" 30
  check "round $round: both starts answer listening" \
    test "$(jq -r '.value.state' "$T/a" "$T/b" | sort -u)" = listening
  check "round $round: one listener remains" eventually 5 test "$(listeners)" = 1
  check "round $round: the status names it" \
    test "$(invoke liveapi_status '{}' | jq -r '.value.state')" = listening
  invoke liveapi_stop '{}' >/dev/null
  check "round $round: one stop frees every port" eventually 5 test "$(listeners)" = 0
done
finish

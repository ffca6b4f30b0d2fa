#!/usr/bin/env bash
# The elevated helper as a user meets it through the capture service repair: a signed program
# repairs the (stand-in) service and leaves no files behind; an unsigned one is refused at once;
# stale and misplaced requests are refused with their texts and nothing is written beside them.
set -u
BIN=${1:?bin dir}
T=$(mktemp -d)
overlay_pid=
cleanup() {
  if [ -n "$overlay_pid" ]; then
    kill "$overlay_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$overlay_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$overlay_pid" 2>/dev/null
    wait 2>/dev/null
  fi
  rm -rf "$T"
}
trap cleanup EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming
export VARO_TEST_HELPER_TEMP_ROOTS=$T/tempish VARO_TEST_TOOL_DIR=$T/tools
unset VARO_TEST_SIGN_PUBKEY PKEXEC_UID
DIR=$APPDATA/com.varotoolkit.desktop/elevation
pass=0 failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
contains() { [[ $1 == *"$2"* ]] || { echo "    got: $1"; return 1; }; }

mkdir -p "$T/bin" "$T/tools"
cp "$BIN/varo-invoke" "$T/bin/varo-invoke"
echo 4 > "$T/start-type"
cat > "$T/tools/sc" <<SH
#!/bin/sh
case "\$1" in
  qc) printf 'SERVICE_NAME: CaptureService\n        START_TYPE         : %s   DEMAND_START\n' "\$(cat $T/start-type)" ;;
  config) echo 3 > $T/start-type ;;
esac
SH
chmod +x "$T/tools/sc"

# An unsigned build refuses, and the client learns it from the failure result well before its limit.
start=$(date +%s%N)
out=$(timeout 60 "$T/bin/varo-invoke" share_capture_service_repair 2>&1)
took=$(( ($(date +%s%N) - start) / 1000000 ))
check "unsigned: nonce mismatch" contains "$out" "结果 nonce 不匹配（可能为旧文件）"
check "unsigned: no long wait ($took ms)" test "$took" -lt 30000
check "unsigned: service untouched" test "$(cat "$T/start-type")" = 4
rm -f "$DIR"/*

# Signed: the repair runs, the restart note follows, request and result are gone.
export VARO_TEST_SIGN_PUBKEY=$("$BIN/sign-test-file" "$T/bin/varo-invoke")
out=$(timeout 60 "$T/bin/varo-invoke" share_capture_service_repair 2>&1)
check "signed: repaired" contains "$out" "已把 CaptureService 改回「手动」启动"
check "signed: restart note" contains "$out" "请重启电脑（或注销后重新登录）"
check "signed: service manual" test "$(cat "$T/start-type")" = 3
check "signed: no files left" test -z "$(ls -A "$DIR")"

# A request older than 120 s.
now=$(date +%s%3N)
req="$DIR/req-preq_1_$now.json"
printf '{"protocolVersion":1,"requestId":"preq_1_%s","nonce":"%s","callerPid":%s,"callerCreationTime":1,"createdAtUnixMs":%s,"actions":["route_metric_restore"]}' \
  "$now" "$(printf 'a%.0s' $(seq 96))" $$ $((now - 120001)) > "$req"
err=$("$T/bin/varo-invoke" --performance-elevated-helper "$req" 2>&1 >/dev/null); code=$?
check "stale: exit 1" test "$code" = 1
check "stale: text" contains "$err" "elevated-helper: 请求已过期或时间无效"
check "stale: failure result" test -f "$DIR/res-preq_1_$now.json"

# A request in a temporary folder: refused, nothing written there.
mkdir -p "$T/tempish/com.varotoolkit.desktop/elevation"
cp "$req" "$T/tempish/com.varotoolkit.desktop/elevation/"
err=$("$T/bin/varo-invoke" --performance-elevated-helper "$T/tempish/com.varotoolkit.desktop/elevation/$(basename "$req")" 2>&1 >/dev/null)
check "temp: text" contains "$err" "请求文件位于不允许的目录"
check "temp: nothing written" test "$(ls "$T/tempish/com.varotoolkit.desktop/elevation" | wc -l)" = 1

# The read-only audit carries the fifteen probe records in their fixed order; a program running
# under an overlay tool's name is found, and the default route's interface is named.
cp /bin/sleep "$T/obs64.exe"
"$T/obs64.exe" 120 &
overlay_pid=$!
audit=$("$BIN/varo-invoke" performance_audit)
check "overlay found" contains "$(jq -r '.probes[11].value' <<<"$audit")" "OBS Studio 录屏"
route_if=$(ip route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit }}')
if [ -n "$route_if" ]; then
  check "route interface" contains "$(jq -r '.probes[12].value' <<<"$audit")" "「$route_if」"
fi
check "audit keys" test "$(jq -c 'keys_unsorted' <<<"$audit")" = '["schemaVersion","platformSupported","writableCapabilities","blockedCapabilities","varoProcess","probes","notes"]'
check "15 probes" test "$(jq '.probes | length' <<<"$audit")" = 15
check "probe order" test "$(jq -r '.probes[12].id' <<<"$audit")" = route_default_gateway
check "cpus" test "$(jq -r '.probes[1].value' <<<"$audit")" = "$(nproc)"

echo "elevation: $pass passed, $failed failed"
test "$failed" = 0

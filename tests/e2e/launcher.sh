#!/usr/bin/env bash
# The launcher as a new user meets it, through the real dispatcher (varo-invoke) against a fake
# Steam tree with one account whose own option is "-high": review, apply behind a snapshot,
# restore byte for byte, a program killed (-9) right after its write, the Steam client in the way,
# quitting and starting it, and an ambiguous login record.
#   launcher.sh <bin dir> <fake-steam>
set -u
BIN=${1:?bin dir}
FAKE=${2:?fake-steam}
T=$(mktemp -d)
pids=()
end_pid() {  # SIGTERM, a bounded wait, then SIGKILL
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}
cleanup() {
  for p in "${pids[@]}"; do end_pid "$p"; done
  for f in "$T"/Steam/steam.pid "$T"/two/Steam/steam.pid; do [ -f "$f" ] && end_pid "$(cat "$f")"; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/run" && chmod 700 "$T/run"
export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T/home USERPROFILE=$T/profile XDG_RUNTIME_DIR=$T/run TMPDIR=$T
# Only the stand-in processes of this test count as Steam or the game, and only they are signalled.
export VARO_TEST_PROCESS_SCOPE=launcher-e2e-$$
mkdir -p "$HOME" "$USERPROFILE/Saved Games/Respawn/Varo/local"
steam=$("$FAKE" tree "$T" --user-options -high --home "$HOME") || exit 1
export PATH="$T/bin:$PATH"
cfg=$steam/userdata/1001/config/localconfig.vdf
mgmt=$LOCALAPPDATA/VaroVodorez/launch-management
pass=0 failed=0
has() { jq -e "$@" >/dev/null; }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
invoke() { "$BIN/varo-invoke" "$@" 2>>"$T/invoke.log"; }
request() {  # request <fingerprint> <argLines json>
  jq -nc --arg f "$1" --argjson l "$2" '{platform:"steam",argLines:$l,managedCfg:"",confirmExternalOptions:true,reviewFingerprint:$f}'
}
inspect() { invoke inspect_launch_target "$(jq -nc --argjson l "$1" '{platform:"steam",argLines:$l,managedCfg:""}')"; }
options() { invoke check_launch_live_state '{"platform":"steam"}' | jq -r .current_options; }
wait_pidfile() {  # the stand-in client has written its pid
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# ---- 1. Review and apply -----------------------------------------------------------------------
lines='["+fps_max 190","-novid"]'
cp "$cfg" "$T/original.vdf"
r=$(inspect "$lines")
check "desired options" test "$(jq -r .desired_options <<<"$r")" = "-high +fps_max 190 -novid"
check "risks" test "$(jq -c '[.risks[].code]' <<<"$r")" = '["preserved-platform-options","external-write-confirmation"]'
check "one update" test "$(jq -c '[.changes[].action]' <<<"$r")" = '["update"]'
fp=$(jq -r .review_fingerprint <<<"$r")
for bad in 0000000000000000 "$fp "; do
  out=$(invoke apply_launch_plan "$(request "$bad" "$lines")")
  check "fingerprint '$bad' refused" grep -q '^"审阅期间检测到目标平台、工具配置或启动方案已变化' <<<"$out"
done
check "nothing written on refusal" cmp -s "$cfg" "$T/original.vdf"
out=$(invoke apply_launch_plan "$(request "$fp" "$lines")")
check "applied" test "$(jq -r .message <<<"$out")" = "启动方案已安全应用。"
id=$(jq -r .snapshot_id <<<"$out")
check "the copy is the original" cmp -s "$mgmt/snapshots/$id/01-platform-steam-config.bak" "$T/original.vdf"
check "manifest" has '.version == 2 and .platform == "steam"' "$mgmt/snapshots/$id/snapshot.json"
check "state entry" has '.platforms.steam.last_applied_options == "-high +fps_max 190 -novid"' "$mgmt/state.json"
check "state.json is private" test "$(stat -c %a "$mgmt/state.json")" = 600
check "written" test "$(options)" = "-high +fps_max 190 -novid"
# Live API lines as the launch page builds them pass the checks.
r=$(inspect '["+cl_liveapi_enabled 1","+cl_liveapi_use_protobuf 0","+cl_liveapi_ws_servers ws://127.0.0.1:7777"]')
check "Live API lines pass" has '.desired_options | endswith("+cl_liveapi_ws_servers ws://127.0.0.1:7777")' <<<"$r"

# ---- 2. Restore, and a manifest that names another account's file --------------------------------
out=$(invoke restore_launch_snapshot "{\"snapshotId\":\"$id\"}")
check "restored byte for byte" cmp -s "$cfg" "$T/original.vdf"
rollback=$(jq -r .rollback_snapshot_id <<<"$out")
check "rollback snapshot listed" has --arg r "$rollback" 'map(.id) | index($r) != null' <<<"$(invoke list_launch_snapshots '{"platform":"steam"}')"
check "state entry removed" has '.platforms.steam == null' "$mgmt/state.json"
other=$steam/userdata/2002/config/localconfig.vdf
jq --arg p "$other" '.files[0].original_path = $p' "$mgmt/snapshots/$id/snapshot.json" >"$T/m.json" &&
  cp "$T/m.json" "$mgmt/snapshots/$id/snapshot.json"
out=$(invoke restore_launch_snapshot "{\"snapshotId\":\"$id\"}")
check "another account's file refused" grep -q '快照目标路径与当前可信路径不一致，已拒绝恢复' <<<"$out"
check "…and nothing written" cmp -s "$cfg" "$T/original.vdf"
check "…nor created" test ! -e "$other"

# ---- 3. Killed (-9) the moment its write lands; the next start sees it and restores ---------------
cp "$cfg" "$T/before-kill.vdf"
fp=$(inspect "$lines" | jq -r .review_fingerprint)
mkfifo "$T/gate"
( read -r _ <"$T/gate"; exec "$BIN/varo-invoke" apply_launch_plan "$(request "$fp" "$lines")" >"$T/killed.out" 2>/dev/null ) &
APP=$!
pids+=("$APP")
"$FAKE" kill-on-write "$cfg" "$APP" 60 >"$T/watch.out" &
WATCH=$!
pids+=("$WATCH")
for _ in $(seq 100); do grep -q armed "$T/watch.out" && break; sleep 0.1; done
echo go >"$T/gate"
wait "$WATCH"
check "the watcher saw the write and killed" grep -q killed "$T/watch.out"
wait "$APP"
check "the program died by SIGKILL" test $? = 137
check "state.json still reads" sh -c "[ ! -e '$mgmt/state.json' ] || jq -e . '$mgmt/state.json' >/dev/null"
live=$(invoke check_launch_live_state '{"platform":"steam"}')
check "after the restart the written options are reported" test "$(jq -r .current_options <<<"$live")" = "-high +fps_max 190 -novid"
check "…as not changed outside" test "$(jq -r .externally_modified <<<"$live")" = false
check "no temporary file left beside the target" test -z "$(ls -A "$(dirname "$cfg")" | grep -v '^localconfig.vdf$')"
newest=$(invoke list_launch_snapshots '{"platform":"steam"}' | jq -r '.[0].id')
invoke restore_launch_snapshot "{\"snapshotId\":\"$newest\"}" >/dev/null
check "restore gives the bytes from before the write" cmp -s "$cfg" "$T/before-kill.vdf"

# ---- 4. The Steam client in the way ---------------------------------------------------------------
"$steam/steam" >/dev/null &
pids+=("$!")
check "client up" wait_pidfile "$steam/steam.pid"
fp=$(inspect '["-novid"]' | jq -r .review_fingerprint)
out=$(invoke apply_launch_plan "$(request "$fp" '["-novid"]')")
check "apply refused while Steam runs" grep -q '^"Steam 客户端仍在运行（可能处于退出清理阶段）' <<<"$out"
check "…and nothing written" cmp -s "$cfg" "$T/before-kill.vdf"
cp /bin/sleep "$T/r5varo.exe"
"$T/r5varo.exe" 60 &
GAME=$!
pids+=("$GAME")
out=$(invoke quit_steam)
check "quit refused while the game runs" test "$out" = '"Varo 正在运行，不能退出 Steam（可能导致对局断开）。请结束对局后重试。"'
end_pid "$GAME"
wait "$GAME" 2>/dev/null
client=$(cat "$steam/steam.pid")
out=$(invoke quit_steam)
check "quit through steam.sh -shutdown ($out)" test "$out" = '"Steam 已退出"'
check "…and the client is gone" sh -c "! kill -0 $client 2>/dev/null"
check "steam_running false" test "$(invoke steam_running)" = false
out=$(invoke launch_steam_client)
check "client started ($out)" test "$out" = '"Steam 已启动"'
check "steam_running true" test "$(invoke steam_running)" = true
[ -s "$steam/steam.pid" ] && pids+=("$(cat "$steam/steam.pid")")
out=$(invoke quit_steam)
check "started client quit ($out)" test "$out" = '"Steam 已退出"'

# ---- 5. Two accounts marked most recent --------------------------------------------------------------
"$FAKE" tree "$T/two" --accounts 2 --most-recent 2 --home "$T/home2" >/dev/null
out=$(HOME=$T/home2 invoke inspect_launch_target '{"platform":"steam","argLines":[],"managedCfg":""}')
check "two most recent accounts refused" test "$out" = '"Steam 登录记录包含多个最近账户，无法安全选择要修改的账户"'

echo "launcher: $pass passed, $failed failed"
test "$failed" = 0

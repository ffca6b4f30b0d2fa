#!/usr/bin/env bash
# A replay buffer on a machine without a microphone, through varo-invoke: a private display and a
# private sound server with a playback device and no capture device at all. The save says that the
# microphone is not there, not that its sound failed to arrive, and the log carries no words of
# Windows interfaces for it.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
F1=
cleanup() {
  end_child "$F1"
  app_cleanup
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
app_env
export XDG_CACHE_HOME=$T/cache
export VARO_TEST_PROCESS_SCOPE=replay-no-mic-$$
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
unset PULSE_SERVER
OUT=$T/out
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"
LOGF=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-invoke.log

start_display
# Only a null sink: its monitor is the one source, and a monitor is no microphone.
start_sound
check "no capture device" bash -c "! timeout 10 pactl list short sources | grep -v '\.monitor' | grep -q ."
ffplay -hide_banner -loglevel quiet -noborder -left 0 -top 0 -window_title Red -f lavfi -i "color=c=red:size=640x360:rate=30" >/dev/null 2>&1 & F1=$!
check "test window" test -n "$(wait_for_window Red 15)"

SETTINGS='{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":10,"width":640,"height":360,"fps":30,"bitrateMbps":4,"hotkeySave":"Ctrl+Shift+F9","autoStart":false,"allowSoftwareCodec":true,"saveDir":"'$OUT'"}}'
"$BIN/varo-invoke" replay_settings_save "$SETTINGS" >/dev/null
printf '%s\n' "replay_start" "sleep 8" "replay_status" "replay_save_now" "replay_stop" "sleep 2" >"$T/main.script"
timeout 120 "$BIN/varo-invoke" --script "$T/main.script" >"$T/main.out" 2>&1
answer() { grep "^ok $1 \|^err $1 " "$T/main.out" | head -1 | cut -d' ' -f3-; }
check "ready" test "$(answer replay_status | jq -r .phase)" = ready
SAVED=$(answer replay_save_now | jq -r .)
echo "save: $SAVED"
check "saved" test -s "${SAVED%%（注意：*}"
check "the save names the missing microphone" grep -q "没有找到麦克风" <<<"$SAVED"
check "no delivery fault for it" bash -c "! grep -q '麦克风有 .* 的块未收到采集投递' <<<'$SAVED'"
check "the log names the missing microphone" grep -aq "麦克风采集已停止，后续将补静音：没有找到麦克风" "$LOGF"
check "no Windows words in the log" bash -c "! grep -aE 'Windows API|HRESULT' '$LOGF'"
LOG=$LOGF
finish

#!/usr/bin/env bash
# A full disk as a user meets it through varo-invoke, each disk a small tmpfs in a mount namespace
# of this test's own: a recording ends at once with "磁盘空间不足" (not ffmpeg's English, not only at
# the next stop) and its encoders are gone; the replay buffer says so, stops writing, and still
# saves the seconds it holds to a folder on another disk.
set -u
if [ -z "${VARO_E2E_IN_MOUNT_NS:-}" ]; then
  export VARO_E2E_IN_MOUNT_NS=1
  exec unshare -m --propagation private -- bash "$0" "$@"
fi
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
F1= FILLER=
cleanup() {
  for p in $F1 $FILLER; do kill "$p" 2>/dev/null; done
  app_cleanup
  umount "$T/videos" "$T/cache" 2>/dev/null
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
[ -z "${KEEP_T:-}" ] || echo "T=$T"
app_env
LOG=${LOG%/*}/varo-invoke.log  # varo-invoke keeps a log of its own
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop" "$T/videos" "$T/cache" "$T/out"
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)
unset PULSE_SERVER
start_display
ffplay -hide_banner -loglevel quiet -window_title "Game" -f lavfi -i testsrc2=size=640x360:rate=30 >/dev/null 2>&1 & F1=$!
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" --load="module-sine sink=game frequency=880" \
  --load="module-sine-source source_name=mic frequency=440" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink game
pactl set-default-source mic
encoders_in() { pgrep -a ffmpeg | grep -F -- "$1"; }
polls() { for _ in $(seq "$1"); do printf 'sleep 0.5\n%s\n' "$2"; done; }

# fill <folder> <marker> <test…>: once the test holds, everything but 3 MB of the folder's disk is
# taken (the start's own free-space check has passed by then), and the marker file says so.
fill() {
  local dir=$1 marker=$2; shift 2
  for _ in $(seq 600); do "$@" && break; sleep 0.1; done
  local free
  free=$(df --output=avail -B1 "$dir" | tail -1)
  fallocate -l $((free - 3 * 1024 * 1024)) "$dir/filler"
  touch "$marker"
}

# ---- 1. A recording on a disk that fills while it runs
mount -t tmpfs -o size=760m tmpfs "$T/videos"
REC="{\"source\":{\"kind\":\"display\",\"index\":0,\"label\":\"screen\"},\"width\":1280,\"height\":720,\"fps\":30,\
\"sizeAuto\":false,\"bitrateMbps\":5,\"container\":\"split\",\"codec\":\"h264\",\"allowSoftwareCodec\":true,\"saveDir\":\"$T/videos\"}"
fill "$T/videos" "$T/rec-filled" bash -c "find '$T/videos' -name '*.video.frag.mp4' -size +0 | grep -q ." & FILLER=$!
{ echo "recorder_start {\"settings\":$REC}"; echo "wait-file $T/rec-filled 60"; polls 60 recorder_status; echo recorder_stop; } >"$T/rec.script"
"$BIN/varo-invoke" --script "$T/rec.script" >"$T/rec.out" 2>"$T/stderr.txt"
check "the disk was filled" grep -q "^file $T/rec-filled" "$T/rec.out"
FAILED=$(grep '^ok recorder_status .*"phase":"failed"' "$T/rec.out" | head -1 | cut -d' ' -f3-)
check "the recording ended by itself, before the stop" test -n "$FAILED"
ERR=$(jq -r .error <<<"${FAILED:-null}")
check "it says 磁盘空间不足 first ($ERR)" test "${ERR%%，*}" = "磁盘空间不足"
check "its encoders are gone" bash -c "! pgrep -a ffmpeg | grep -qF -- '$T/videos'"
check "it had recorded a while" jq -e '.framesPushed > 10' <<<"${FAILED:-null}" >/dev/null
check "in its own words ($ERR)" bash -c "! grep -q 'No space left' <<<'$ERR'"
# What reached the disk is kept, whole, for the next start to finish (or was finished already).
rm -f "$T/videos/filler"
KEPT=$(ls "$T/videos" | grep -vE '\.audio\.frag\.mp4$' | grep -E '\.mp4$' | head -1)
KD=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$T/videos/$KEPT" 2>/dev/null)
check "the picture written is kept ($KEPT: ${KD:-no} s)" jq -n --argjson d "${KD:-0}" -e '$d >= 1'
check "and plays through" test -z "$(ffmpeg -v error -i "$T/videos/$KEPT" -f null - 2>&1)"
umount "$T/videos"

# ---- 2. The replay buffer on a disk that fills while it runs
# The buffer's start wants 512 MiB free; three segments in, all but 3 MB go.
mount -t tmpfs -o size=520m tmpfs "$T/cache"
export XDG_CACHE_HOME=$T/cache
BUF=$XDG_CACHE_HOME/com.varotoolkit.desktop/varo-replay
"$BIN/varo-invoke" replay_settings_save '{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":15,
"width":1280,"height":720,"fps":30,"bitrateMbps":8,"hotkeySave":"Ctrl+Shift+F10","autoStart":false,
"allowSoftwareCodec":true,"saveDir":"'"$T/out"'"}}' >/dev/null
fill "$T/cache" "$T/filled" bash -c "[ \$(find '$BUF' -name 'seg_*.ts' 2>/dev/null | wc -l) -ge 3 ]" & FILLER=$!
{ echo replay_start; echo "wait-file $T/filled 90"; polls 40 replay_status; echo replay_save_now; echo replay_stop; } >"$T/replay.script"
"$BIN/varo-invoke" --script "$T/replay.script" >"$T/replay.out" 2>>"$T/stderr.txt"
check "the disk was filled" grep -q "^file $T/filled" "$T/replay.out"
FULL=$(grep '^ok replay_status ' "$T/replay.out" | grep '磁盘空间不足' | head -1 | cut -d' ' -f3-)
rm -f "$T/cache/filler"
check "the buffer says 磁盘空间不足 ($(jq -r .error <<<"${FULL:-null}"))" \
  bash -c "jq -r .error <<<'${FULL:-null}' | grep -q '^磁盘空间不足：回放缓冲已停止录入'"
check "no segment writer runs on the full disk" bash -c "! pgrep -a ffmpeg | grep -qF -- '$BUF'"
SAVED_ANSWER=$(grep '^ok replay_save_now ' "$T/replay.out" | cut -d' ' -f3- | jq -r . 2>/dev/null)
SAVED=${SAVED_ANSWER%%（注意：*}
check "the held seconds are saved ($(grep replay_save_now "$T/replay.out"))" test -s "$SAVED"
check "no gaps blamed on the sound" bash -c "! grep -q '存在缺失' <<<'$SAVED_ANSWER'"
D=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$SAVED" 2>/dev/null)
check "the save's own copies are gone" bash -c "! ls -A '$T/out' | grep -q varo-replay-export"
check "with the seconds written before the disk filled (${D:-none} s)" jq -n --argjson d "${D:-0}" -e '$d >= 2'
finish

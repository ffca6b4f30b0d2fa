#!/usr/bin/env bash
# The replay buffer as a user meets it through varo-invoke, on a private display with two solid
# windows at one place and a private sound server with sine sources: the ring on disk, saves by
# command and by hotkey, the key held by another program, a buffer folder with "'" and "%" in it,
# the stop, and the process watch that follows a program named like the game.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
F1= F2= G= BG= GAME= KILLER=
# ffplay can deadlock in its own exit on SIGTERM: every child gets SIGKILL after a bounded wait.
end_child() {  # end_child <pid>
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
cleanup() {
  for p in $F1 $F2 $G $BG $GAME $KILLER; do end_child "$p"; done
  app_cleanup
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
app_env
export XDG_CACHE_HOME="$T/ca'ch%e"
# Stand-in games of tests running at the same time do not count as the game here.
export VARO_TEST_PROCESS_SCOPE=replay-e2e-$$
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
unset PULSE_SERVER
CFG=$APPDATA/com.varotoolkit.desktop
BUF=$XDG_CACHE_HOME/com.varotoolkit.desktop/varo-replay
OUT=$T/out
mkdir -p "$HOME" "$CFG"
script() {  # script <name> <lines...>: runs them in one process; answers in $T/<name>.out
  local name=$1; shift
  printf '%s\n' "$@" >"$T/$name.script"
  "$BIN/varo-invoke" --script "$T/$name.script" >"$T/$name.out" 2>&1
}
answers() { grep "^ok $2 \|^err $2 " "$T/$1.out" | sed -n "${3}p" | cut -d' ' -f3-; }
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !((a - b) <= d && (b - a) <= d) }'; }

start_display
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" --load="module-sine sink=game frequency=880" \
  --load="module-null-sink sink_name=micsink" --load="module-sine sink=micsink frequency=440" \
  --load="module-remap-source source_name=micsrc master=micsink.monitor" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink game
pactl set-default-source micsrc
ffplay -hide_banner -loglevel quiet -noborder -left 0 -top 0 -window_title Red -f lavfi -i "color=c=red:size=1280x720:rate=30" >/dev/null 2>&1 & F1=$!
ffplay -hide_banner -loglevel quiet -noborder -left 0 -top 0 -window_title Blue -f lavfi -i "color=c=blue:size=1280x720:rate=30" >/dev/null 2>&1 & F2=$!
W1=$(wait_for_window Red 15)
W2=$(wait_for_window Blue 15)
check "test windows" test -n "$W1" -a -n "$W2"
xdotool windowraise "$W1"

SETTINGS='{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":15,"width":1280,"height":720,"fps":30,"bitrateMbps":8,"hotkeySave":"Ctrl+Shift+F10","autoStart":false,"allowSoftwareCodec":true,"saveDir":"'$OUT'"}}'
"$BIN/varo-invoke" replay_settings_save "$SETTINGS" >/dev/null

# Ctrl+Alt+F-keys switch consoles in the X server itself, so the save key here is Ctrl+Shift+F10.
# ---- 1-3. The ring, saves against the wall clock, the hotkey, a held key, the stop
( # the segment count, sampled while the buffer runs
  max=0
  for _ in $(seq 330); do
    n=$(find "$BUF" -mindepth 2 -maxdepth 2 -name 'seg_*.ts' 2>/dev/null | wc -l); [ "$n" -gt "$max" ] && max=$n; echo "$max" >"$T/maxseg"; sleep 0.1
  done
) & BG=$!
# The blue window's moment is when the screen shows it, not when it was asked up: a loaded
# machine can take a second or more to raise and paint it.
blue_on_screen() {  # the pixel at the windows' middle, 16 bits a channel: "0,0: (r,g,b) …"
  timeout 10 import -window root -crop 1x1+640+360 txt:- 2>/dev/null |
    awk -F'[(),]' '/^0,0:/ { exit !($3 < 8000 && $5 > 50000) } END { if (NR < 2) exit 1 }'
}
( sleep 21; xdotool windowraise "$W2"
  for _ in $(seq 100); do t=$(date +%s.%N); blue_on_screen && break; sleep 0.05; done
  echo "$t" >"$T/raised"
  sleep 7; xdotool key ctrl+shift+F10; sleep 3; xdotool key ctrl+shift+F10 ) & G=$!
# A second program holding the same key while this buffer runs (its own cache folder, so its start
# does not clean this one's folder).
( sleep 8; XDG_CACHE_HOME=$T/other script held "replay_start" "sleep 5" "replay_status" "replay_stop" "sleep 3" ) & HELDP=$!
script main "replay_start" "sleep 6" "replay_status" "replay_save_now" "sleep 18" "replay_save_now" \
  "sleep 12" "replay_recent" "replay_stop" "replay_status" "sleep 3"
wait "$G" "$HELDP" "$BG" 2>/dev/null; G= BG=
check "start answered" test "$(answers main replay_start 1 | jq -r .phase)" = starting
check "ready" test "$(answers main replay_status 1 | jq -r .phase)" = ready
check "hotkey ready" test "$(answers main replay_status 1 | jq -r .hotkeyReady)" = true
check "ring bounded" test "$(cat "$T/maxseg")" -le 18
check "ring written" test "$(cat "$T/maxseg")" -ge 10
# A save answers with the path, followed by "（注意：…）" when the export has warnings (the first
# seconds of a buffer hold the silence before the sound helpers deliver).
EARLY=$(answers main replay_save_now 1 | jq -r . | sed 's/（注意：.*//')
SAVED=$(answers main replay_save_now 2 | jq -r .)
check "early save file" test -s "$EARLY"
check "save name" bash -c "[[ '$(basename "$SAVED")' == VT回放_*.mp4 ]]"
check "save is a plain path" test -s "$SAVED"
early_len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$EARLY")
check "early save about 5 s ($early_len)" near "$early_len" 5 1
len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$SAVED")
check "save holds the last 15 s ($len)" near "$len" 15 1
check "streams" test "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$SAVED" | tr '\n' ' ')" = "h264 aac aac "
check "track names" test "$(ffprobe -v error -show_entries stream_tags=handler_name -of csv=p=0 "$SAVED" | tr '\n' ' ')" = "VideoHandler 游戏声音 麦克风 "
# Only the frames' own lines: the first picture of each encoder run carries the encoder's side
# data, which prints as a line of its own.
keys=$(ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 "$SAVED" | grep -E '^[01]' |
  awk -F, '{ if ($1 == 1) print NR - 1 }')
# A step down to a faster preset (still 30 fps) ends the old encoder where it stood: the picture
# group before the new encoder's first key frame may be cut short, once for each step the log names.
LOGF=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-invoke.log
steps=$(grep -ac '编码跟不上，换用更快的设置重新开始分段编码' "$LOGF" || true)
echo "key frames at: $(tr '\n' ' ' <<<"$keys")"
check "a key frame every 30 (a group cut short only at one of $steps steps down)" \
  awk -v steps="$steps" '{ if (NR > 1) { g = $1 - prev; if (g > 30 || g < 1) bad = 1; else if (g < 30) short++ } prev = $1 }
    END { exit bad || short > steps || NR < 14 }' <<<"$keys"
check "DTS increasing" bash -c "ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 '$SAVED' | awk '{ if (NR > 1 && \$1 <= p) exit 1; p = \$1 }'"
# The blue window came up about 5 s before the save: about 10 s into the 15 s file, later by what
# the software encoder holds back.
# Two solid colours score about 0.2 as a scene change, so the threshold is 0.1.
scene=$(ffmpeg -hide_banner -nostdin -i "$SAVED" -an -vf "select='gt(scene,0.1)',showinfo" -f null - 2>&1 |
  grep -o 'pts_time:[0-9.]*' | head -1 | cut -d: -f2)
# The moment of the save request, from the log line the export writes when it begins.
saved_at=$(date -d "$(grep -a '导出开始' "$LOGF" | sed -n 2p | cut -c2-24)" +%s.%N)
expect=$(awk -v s="$saved_at" -v r="$(cat "$T/raised")" -v l="$len" 'BEGIN { print l - (s - r) }')
check "scene change at the wall-clock moment ($scene vs $expect)" awk -v s="${scene:-99}" -v e="$expect" 'BEGIN { exit !(s >= e - 1 && s <= e + 4) }'
RECENT=$(answers main replay_recent 1)
check "hotkey saves listed newest first" test "$(jq -r 'length' <<<"$RECENT")" = 4
check "newest first" test "$(jq -r '.[0]' <<<"$RECENT")" -nt "$(jq -r '.[1]' <<<"$RECENT")"
check "stop answered off" test "$(answers main replay_stop 1 | jq -r .phase)" = off
HELD=$(answers held replay_status 1)
check "held key: still ready" test "$(jq -r .phase <<<"$HELD")" = ready
check "held key: hotkey not ready" test "$(jq -r .hotkeyReady <<<"$HELD")" = false
check "held key: error text" test "$(jq -r .error <<<"$HELD")" = "热键注册失败（可能被其他软件占用，错误码 1409）（可在界面点「保存回放」代替）"
check "buffer folder gone" test -z "$(ls -A "$BUF")"
no_ffmpeg() { ! pgrep -f "^[^ ]*ffmpeg .*$T/" >/dev/null; }
check "no ffmpeg left" no_ffmpeg
check "no pipes left" bash -c "! find '$XDG_RUNTIME_DIR' -type p | grep -q ."

# ---- 5. The process watch follows a program named like the game
mkdir -p "$BUF/999999999-1" "$BUF/abc-1"
cp "$(command -v ffplay)" "$T/r5varo.exe"
"$T/r5varo.exe" -hide_banner -loglevel quiet -window_title Game -f lavfi -i "color=c=green:size=640x360:rate=30" >/dev/null 2>&1 & GAME=$!
wait_for_window Game 15 >/dev/null
( sleep 14; end_child "$GAME" ) & KILLER=$!
WATCH='{"settings":{"source":{"kind":"process","executable":" R5VARO.EXE ","label":"g"},"seconds":15,"width":640,"height":360,"fps":30,"bitrateMbps":5,"hotkeySave":"Ctrl+Shift+F11","autoStart":true,"allowSoftwareCodec":true,"saveDir":"'$OUT'"}}'
UNWATCH=${WATCH/\"autoStart\":true/\"autoStart\":false}
script watch "replay_settings_save $WATCH" "sleep 11" "replay_status" "sleep 9" "replay_status" "sleep 6" "replay_status" \
  "sleep 6" "replay_status" "replay_settings_save $UNWATCH" "sleep 3"
wait "$KILLER" 2>/dev/null
check "watch: ready while the game runs" test "$(answers watch replay_status 1 | jq -r .phase)" = ready
# Off by the next poll after the program ends (6 s); a loaded machine gets two more polls.
check "watch: off once it is gone" bash -c "[ '$(answers watch replay_status 2 | jq -r .phase)' = off ] || [ '$(answers watch replay_status 3 | jq -r .phase)' = off ] || [ '$(answers watch replay_status 4 | jq -r .phase)' = off ]"
check "dead run's folder removed" test ! -e "$BUF/999999999-1"
check "other folder kept" test -d "$BUF/abc-1"
check "watch started" grep -q "进程守护已启动（绑定进程 + 自动开启）" "$LOGF"
check "watch stopped" grep -q "进程守护已停止" "$LOGF"
LOG=$LOGF
finish

#!/usr/bin/env bash
# The recorder view while nothing records, as a user meets it through varo-invoke: settings files,
# the source lists on a private display with two test windows, the microphone test on a private
# sound server, the live preview of a window, the recent recordings and the folder opener.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
F1= F2= PPID_PULSE=
cleanup() {
  for p in $F1 $F2 $PPID_PULSE; do kill "$p" 2>/dev/null; done
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT
app_env
LOG=${LOG%/*}/varo-invoke.log  # varo-invoke keeps a log of its own
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"
CFG=$APPDATA/com.varotoolkit.desktop
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
unset PULSE_SERVER
inv() { "$BIN/varo-invoke" "$@"; }
script() {  # script <name> <lines...>: runs them in one process; stdout and events in $T/<name>.out
  local name=$1; shift
  printf '%s\n' "$@" >"$T/$name.script"
  "$BIN/varo-invoke" --events --script "$T/$name.script" >"$T/$name.out" 2>&1
}
answer() { grep "^ok $2 " "$T/$1.out" | head -1 | cut -d' ' -f3-; }

# ---- 1. Settings files
printf '%s' '{"width":1921,"codec":" H265 ","container":"Split","fileNameTemplate":"{name}_{date}"}' >"$CFG/recorder.json"
s=$(inv recorder_settings)
check "settings width" test "$(jq -r .width <<<"$s")" = 1921
check "settings codec" test "$(jq -r .codec <<<"$s")" = hevc
check "settings container" test "$(jq -r .container <<<"$s")" = split
check "settings template" test "$(jq -r .fileNameTemplate <<<"$s")" = "{产品名}_{日期}"
check "save answers null" test "$(inv recorder_save_settings "{\"settings\":$s}")" = null
check "save writes 1920" grep -q '"width": 1920,' "$CFG/recorder.json"
check "bad settings argument" bash -c "! '$BIN/varo-invoke' recorder_save_settings '{\"settings\":{\"width\":1.5}}' >/dev/null"
printf '%s' '{"width":"1920"}' >"$CFG/recorder.json"
inv recorder_settings >/dev/null
check "corrupt backup" bash -c "ls '$CFG' | grep -qE '^recorder\.corrupt-[0-9]+\.json$'"
check "corrupt warn line" grep -q "录制设置文件损坏（invalid type: string \"1920\", expected u32 at line 1 column 15），已备份到 $CFG/recorder.corrupt-" "$LOG"

# ---- 6. Recent recordings and the folder opener
REC=$T/videos
mkdir -p "$REC"
n=0
for f in VT_1.mp4 VT_2.MP4 VT_3.video.frag.mp4 VT回放_4.mp4 Varo_5.mp4 clip.mp4; do
  : >"$REC/$f"; n=$((n + 1)); touch -d "2026-01-01 00:00:0$n" "$REC/$f"
done
inv recorder_save_settings "{\"settings\":{\"saveDir\":\"  $REC \"}}" >/dev/null
check "resolved dir" test "$(inv recorder_resolved_dir)" = "\"$REC\""
check "recent" test "$(inv recorder_recent)" = "[\"$REC/Varo_5.mp4\",\"$REC/VT_1.mp4\"]"
mkdir -p "$T/fakebin"
printf '#!/bin/sh\nprintf "%%s\\n" "$#" "$@" > "%s/opened.txt"\n' "$T" >"$T/fakebin/xdg-open"
chmod +x "$T/fakebin/xdg-open"
check "open dir" test "$(PATH=$T/fakebin:$PATH inv recorder_open_dir)" = null
for _ in $(seq 50); do [ -s "$T/opened.txt" ] && break; sleep 0.1; done
check "opener got the folder as one argument" test "$(cat "$T/opened.txt" 2>/dev/null)" = "1
$REC"
check "disk info" test "$(inv recorder_disk_info "{\"saveDir\":\"$REC\"}" | jq -r '.freeBytes | type')" = number
check "disk info missing folder" test "$(inv recorder_disk_info "{\"saveDir\":\"$REC/none\"}")" = '{"freeBytes":null}'

# ---- 3. Source lists on a private display with two test windows
start_display
ffplay -hide_banner -loglevel quiet -window_title "Alpha Window" -f lavfi -i testsrc2=size=320x240:rate=15 >/dev/null 2>&1 & F1=$!
ffplay -hide_banner -loglevel quiet -window_title "Beta Window" -f lavfi -i testsrc2=size=320x240:rate=15 >/dev/null 2>&1 & F2=$!
W1=$(wait_for_window "Alpha Window" 15)
W2=$(wait_for_window "Beta Window" 15)
check "test windows" test -n "$W1" -a -n "$W2"
script lists "recorder_sources" "recorder_process_sources" \
  'recorder_process_running {"executable":" FFPLAY "}' 'recorder_process_running {"executable":"no-such-program"}' \
  "recorder_display_defaults"
SRC=$(answer lists recorder_sources)
check "first entry is display 0" bash -c "jq -e '.[0].label | startswith(\"显示器0 · \")' <<<'$SRC' >/dev/null"
check "display source" test "$(jq -c '.[0].source | [.kind, .index]' <<<"$SRC")" = '["display",0]'
check "window hwnd is the X11 id" test "$(jq -r '.[] | select(.label == "Alpha Window") | .source.hwnd' <<<"$SRC")" = "$W1"
check "window thumb" test "$(jq -r '.[] | select(.label == "Beta Window") | .thumb.kind' <<<"$SRC")" = window
PROCS=$(answer lists recorder_process_sources)
check "one entry per ffplay" test "$(jq '[.[] | select(.executable == "ffplay")] | length' <<<"$PROCS")" = 2
check "process label" test "$(jq -r ".[] | select(.pid == $F1) | .label" <<<"$PROCS")" = "Alpha Window（ffplay）"
check "process running" grep -q '^ok recorder_process_running true$' "$T/lists.out"
check "process not running" grep -q '^ok recorder_process_running false$' "$T/lists.out"
DEF=$(answer lists recorder_display_defaults)
check "display defaults size" test "$(jq -c '[.width, .height]' <<<"$DEF")" = '[1920,1080]'
check "display defaults rate" bash -c "jq -e '.fps >= 1 and .fps <= 240' <<<'$DEF' >/dev/null"

# ---- 5. Live preview of a window
THUMB=$(jq -c '.[] | select(.label == "Beta Window") | .thumb' <<<"$SRC")
req() { jq -c --argjson w "$1" --argjson h "$2" '. + {width: $w, height: $h, fps: 8}' <<<"$THUMB"; }
script preview "start_recorder_preview_stream $(req 960 540)" "sleep 1.2" "stop_recorder_preview_stream"
frames=$(grep -c '^event \* recorder:preview-frame ' "$T/preview.out")
check "at least 6 frames in a second" test "$frames" -ge 6
check "frame keys in order" test "$(grep -m1 '^event \* recorder:preview-frame ' "$T/preview.out" | cut -d' ' -f4- | jq -c 'keys_unsorted')" = '["image","width","height"]'
grep -m1 '^event \* recorder:preview-frame ' "$T/preview.out" | cut -d' ' -f4- | jq -r .image | sed 's/^data:image\/jpeg;base64,//' | base64 -d >"$T/frame.jpg"
check "frame decodes to 960x540" test "$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$T/frame.jpg")" = "960,540"
check "no end after a stop" bash -c "! grep -q 'recorder:preview-ended' '$T/preview.out'"
script twice "start_recorder_preview_stream $(req 320 180)" "sleep 0.6" "start_recorder_preview_stream $(req 640 360)" "sleep 0.8" "stop_recorder_preview_stream"
after=$(awk '/^ok start_recorder_preview_stream/{n++; next} n==2 && /recorder:preview-frame/' "$T/twice.out")
check "frames after the second start" test -n "$after"
check "only the second stream after it" test -z "$(grep -v '"width":640' <<<"$after" | grep .)"
check "no end on replacement" bash -c "! grep -q 'recorder:preview-ended' '$T/twice.out'"
# The window closes once its stream runs (a loaded machine may take a while to start it).
( for _ in $(seq 200); do grep -q '^ok start_recorder_preview_stream' "$T/closed.out" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5; kill "$F2" ) & K=$!
script closed "start_recorder_preview_stream $(req 960 540)" "wait-event recorder:preview-ended 10" "sleep 0.5" "stop_recorder_preview_stream"
wait "$K"
F2=
check "closing the window ends the stream once" test "$(grep -c '^event \* recorder:preview-ended null$' "$T/closed.out")" = 1
check "stop afterwards answers null" grep -q '^ok stop_recorder_preview_stream null$' "$T/closed.out"
check "bad kind" bash -c "'$BIN/varo-invoke' start_recorder_preview_stream '{\"kind\":\"screen\",\"sourceId\":\"1\",\"pid\":0,\"creationTime\":\"\"}' | grep -q 未知的源类型"
check "bad rate" bash -c "'$BIN/varo-invoke' start_recorder_preview_stream '{\"kind\":\"window\",\"sourceId\":\"1\",\"pid\":0,\"creationTime\":\"\",\"fps\":31}' | grep -q 预览帧率超出允许范围"

# ---- 4. Microphone test on a private sound server
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" \
  --load="module-sine-source source_name=sine rate=48000 frequency=440" >"$T/pulse.txt" 2>&1 & PPID_PULSE=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source sine
# The sine source hands out its sound in blocks of about 2 seconds: events come every ~50 ms, and
# the windows that received a block carry the sine's levels.
bg_script() {  # bg_script <name> <lines...>: like script, in the background; V is its pid
  local name=$1; shift
  printf '%s\n' "$@" >"$T/$name.script"
  "$BIN/varo-invoke" --events --script "$T/$name.script" >"$T/$name.out" 2>&1 & V=$!
}
helper_of() {  # helper_of <pid>: the microphone helper that process started
  local h=
  for _ in $(seq 50); do h=$(pgrep -P "$1" -f -- --capture-microphone | head -1); [ -n "$h" ] && break; sleep 0.1; done
  echo "$h"
}
bg_script mic "recorder_mic_test_start" "sleep 3" "recorder_mic_test_stop"
H=$(helper_of "$V")
wait "$V"
check "helper ended with the test" test -n "$H" -a ! -d "/proc/$H"
levels=$(grep '^event \* recorder:mic-level ' "$T/mic.out" | cut -d' ' -f4-)
running=$(jq -c 'select(.running)' <<<"$levels")
check "level events every ~50 ms" test "$(wc -l <<<"$running")" -ge 30
check "sound reached the meter" test "$(jq -c 'select(.audible)' <<<"$running" | wc -l)" -ge 1
check "sine levels" test "$(jq -s '[.[] | select(.audible) | select((.peakDbfs + 6.0 | fabs) > 0.3 or (.rmsDbfs + 9.0 | fabs) > 0.3)] | length' <<<"$running")" = 0
check "silence between blocks" test "$(jq -s '[.[] | select(.audible | not) | select(.peakDbfs != -90 or .rmsDbfs != -90)] | length' <<<"$running")" = 0
check "one final event after a stop" test "$(jq -c 'select(.running | not)' <<<"$levels" | wc -l)" = 1
check "final event last, keys in order" test "$(tail -1 <<<"$levels")" = '{"rmsDbfs":-90.0,"peakDbfs":-90.0,"audible":false,"running":false}'
bg_script micdie "recorder_mic_test_start" "sleep 2" "recorder_mic_test_start" "sleep 0.6" "recorder_mic_test_stop"
H=$(helper_of "$V")
sleep 0.5
[ -n "$H" ] && kill "$H"
wait "$V"
check "helper exit gives two final events" test "$(awk '/^ok recorder_mic_test_start/{n++; next} n==1' "$T/micdie.out" | grep -c '"running":false')" = 2
check "helper exit warn line" grep -q "麦克风测试：采集进程已退出" "$LOG"
check "a new start runs again" test "$(awk '/^ok recorder_mic_test_start/{n++; next} n==2' "$T/micdie.out" | grep -c '"running":true')" -ge 3
mics=$(inv recorder_microphones)
check "microphone list" bash -c "jq -e 'map(.id) | index(\"sine\") != null' <<<'$mics' >/dev/null"

finish

#!/usr/bin/env bash
# Window capture takes the window, not what covers it: on a private display with openbox and no
# compositing manager, a red "Varo Legends" window with a blue window laid over part of it. The
# share's window thumbnail, the share's own capture, a recording in both layouts, the replay
# buffer and the recorder's live preview must each show red where the blue window lies. Then a
# display server without Composite: the source lists say that only the screen area can be had.
#   window_capture.sh <folder of varo-invoke, lumo-capture and owncap>
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
GAME= COVER=
end_child() {  # end_child <pid>
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
cleanup() {
  for p in $GAME $COVER; do end_child "$p"; done
  app_cleanup
  [ -n "${KEEP_T:-}" ] && echo "kept $T" || rm -rf "$T"
}
trap cleanup EXIT
app_env
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)
unset PULSE_SERVER

pixel() {  # pixel <image> <x> <y> -> "r,g,b"
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info: 2>/dev/null
}
reddish() {  # reddish <image>: the game's red at the picture's centre, not the cover's blue
  local w h p
  read -r w h < <(identify -format '%w %h\n' "$1" 2>/dev/null | head -1)
  p=$(pixel "$1" $((${w:-0} / 2)) $((${h:-0} / 2)))
  echo "  $(basename "$1") (${w}x${h}) at its centre: $p"
  awk -F, -v p="$p" 'BEGIN { split(p, c, ","); exit !(c[1] >= 180 && c[2] <= 70 && c[3] <= 70) }'
}
frame_at() {  # frame_at <video> <seconds> <png>
  case $1 in
    *.h264) ffmpeg -nostdin -loglevel error -y -f h264 -i "$1" -vf "select=gte(t\\,$2)" -frames:v 1 "$3" 2>/dev/null ;;
    *) ffmpeg -nostdin -loglevel error -y -ss "$2" -i "$1" -frames:v 1 "$3" 2>/dev/null ;;
  esac
}
# Game and cover, both drawing 30 times a second; the cover lies over the game's middle, so the
# centre of every picture of the game is where the cover is.
setup_windows() {
  ffplay -hide_banner -loglevel quiet -an -left 0 -top 0 -window_title "Varo Legends" \
    -f lavfi -i color=c=red:size=640x360:rate=30 >/dev/null 2>&1 & GAME=$!
  GW=$(wait_for_window '^Varo Legends$' 60)
  ffplay -hide_banner -loglevel quiet -an -window_title cover \
    -f lavfi -i color=c=blue:size=320x200:rate=30 >/dev/null 2>&1 & COVER=$!
  CW=$(wait_for_window '^cover$' 60)
  local geo; geo=$(xwininfo -id "$GW")
  CX=$(($(awk '/Absolute upper-left X/ {print $4}' <<<"$geo") + 320))
  CY=$(($(awk '/Absolute upper-left Y/ {print $4}' <<<"$geo") + 180))
  xdotool windowmove "$CW" $((CX - 160)) $((CY - 100)) windowraise "$CW" 2>/dev/null
  # The screen itself shows the cover there: what a screen-area grab would take.
  for _ in $(seq 100); do
    import -window root "$T/screen.png" 2>/dev/null
    [ "$(pixel "$T/screen.png" "$CX" "$CY")" = "0,0,255" ] && break
    sleep 0.1
  done
}

start_display
start_sound
setup_windows
check "the windows are up" test -n "$GW" -a -n "$CW"
check "the screen shows the cover over the game's centre" test "$(pixel "$T/screen.png" "$CX" "$CY")" = "0,0,255"

# ---- the share's source list and window thumbnail
"$BIN/varo-invoke" share_sources '{}' >"$T/sources.json" 2>"$T/sources.err"
SRC=$(jq -c '.[] | select(.title == "Varo Legends")' "$T/sources.json")
check "the game is in the share's source list" test -n "$SRC"
check "…without a screen-area note (the server has Composite)" test "$(jq -r '.note // "none"' <<<"$SRC")" = none
THUMB=$("$BIN/varo-invoke" share_source_thumbnail "$(jq -c '{kind, sourceId, pid, creationTime, width: 640, height: 360}' <<<"$SRC")" 2>"$T/thumb.err")
jq -r . <<<"$THUMB" | sed 's/^data:image\/bmp;base64,//' | base64 -d >"$T/thumb.bmp" 2>/dev/null
check "the share's window thumbnail shows the game under the cover" reddish "$T/thumb.bmp"

# ---- the share's own capture of the window
"$BIN/owncap" --window "$GW" --width 640 --height 360 --fps 30 --seconds 2 --output "$T/share.h264" >"$T/owncap.txt" 2>&1
frame_at "$T/share.h264" 0 "$T/share-first.png"
check "the share's first frame shows the game under the cover" reddish "$T/share-first.png"
check "…and says it takes the window's own contents" grep -q "窗口采集（X11 Composite）" "$T/owncap.txt"

# ---- recordings in both layouts
record_window() {  # record_window <layout> <seconds>: OUT is the recording, or empty
  S="{\"source\":{\"kind\":\"window\",\"hwnd\":$GW,\"title\":\"Varo Legends\"},\"width\":640,\"height\":360,\"fps\":30,\
\"sizeAuto\":false,\"bitrateMbps\":4,\"container\":\"$1\",\"codec\":\"h264\",\"allowSoftwareCodec\":true,\"saveDir\":\"$T/videos-$1-$2\"}"
  printf 'recorder_start {"settings":%s}\nsleep %s\nrecorder_stop\nwait-event recorder:finalized 90\n' "$S" "$2" >"$T/rec.script"
  "$BIN/varo-invoke" --events --script "$T/rec.script" >"$T/rec-$1-$2.out" 2>>"$T/stderr.txt"
  FINAL=$(grep -E '^event (\* )?recorder:finalized ' "$T/rec-$1-$2.out" | head -1 | sed 's/^[^{]*//')
  OUT=$(jq -r '.outputPath // empty' <<<"$FINAL")
}
for layout in split hybrid; do
  record_window "$layout" 4
  check "a $layout recording of the window is written" test -s "$OUT"
  frame_at "$OUT" 0 "$T/rec-$layout-first.png"
  # The picture starts once the game sound has too, some of the 4 s after the press: the later
  # frame is taken from the recording's own end.
  LATE=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$OUT" 2>/dev/null | awk '{t = $1 - 0.3; print (t > 0 ? t : 0)}')
  frame_at "$OUT" "${LATE:-0}" "$T/rec-$layout-late.png"
  check "…its first frame shows the game under the cover" reddish "$T/rec-$layout-first.png"
  check "…and so does a later one" reddish "$T/rec-$layout-late.png"
done
# Two seconds of a window showing one colour encode to less than 4 KB; such a recording is kept.
for layout in split hybrid; do
  record_window "$layout" 2
  check "a 2-s $layout recording of the window is kept ($(jq -r '.error // "no error"' <<<"$FINAL"))" test -s "$OUT"
  frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$OUT" 2>/dev/null)
  check "…and holds the pictures it was sent ($frames of $(jq -r .framesPushed <<<"$FINAL"))" \
    test "${frames:-0}" -ge "$(jq -r '.framesPushed // 1' <<<"$FINAL")" -a "${frames:-0}" -gt 0
  frame_at "$OUT" 0 "$T/rec-$layout-short.png"
  check "…the game's own" reddish "$T/rec-$layout-short.png"
done

# ---- the replay buffer
RS="{\"settings\":{\"source\":{\"kind\":\"window\",\"hwnd\":$GW,\"title\":\"Varo Legends\"},\"seconds\":15,\"width\":640,\"height\":360,\
\"fps\":30,\"bitrateMbps\":4,\"hotkeySave\":\"Ctrl+Shift+F10\",\"autoStart\":false,\"allowSoftwareCodec\":true,\"saveDir\":\"$T/replays\"}}"
"$BIN/varo-invoke" replay_settings_save "$RS" >/dev/null
printf '%s\n' replay_start "sleep 6" replay_save_now "sleep 4" replay_stop >"$T/replay.script"
"$BIN/varo-invoke" --script "$T/replay.script" >"$T/replay.out" 2>&1
SAVED=$(ls "$T"/replays/*.mp4 2>/dev/null | head -1)
check "the replay buffer saves a clip of the window" test -s "$SAVED"
frame_at "$SAVED" 0 "$T/replay-first.png"
check "…whose first frame shows the game under the cover" reddish "$T/replay-first.png"

# ---- the recorder's live preview of the window
"$BIN/varo-invoke" recorder_sources '{}' >"$T/rec-sources.json" 2>>"$T/stderr.txt"
PREV=$(jq -c --argjson w "$GW" '.[] | select(.source.hwnd == $w) | .thumb + {width: 640, height: 360, fps: 8}' "$T/rec-sources.json")
printf 'start_recorder_preview_stream %s\nsleep 1.5\nstop_recorder_preview_stream\n' "$PREV" >"$T/preview.script"
"$BIN/varo-invoke" --events --script "$T/preview.script" >"$T/preview.out" 2>&1
grep -m1 '^event \* recorder:preview-frame ' "$T/preview.out" | cut -d' ' -f4- | jq -r .image |
  sed 's/^data:image\/jpeg;base64,//' | base64 -d >"$T/preview.jpg" 2>/dev/null
check "the live preview's first frame shows the game under the cover" reddish "$T/preview.jpg"

# ---- a display server without Composite: the lists say only the screen area can be had
end_child "$COVER"; end_child "$GAME"; COVER= GAME=
kill "$OPID" 2>/dev/null; kill "$XPID" 2>/dev/null; wait "$OPID" "$XPID" 2>/dev/null; OPID= XPID=
start_xvfb "$T/display.number" -screen 0 1280x720x24 -nolisten tcp -noreset -extension Composite || exit 1
export DISPLAY=:$DNUM
start_window_manager
setup_windows
"$BIN/varo-invoke" share_sources '{}' >"$T/sources2.json" 2>>"$T/stderr.txt"
NOTE=$(jq -r '.[] | select(.title == "Varo Legends") | .note' "$T/sources2.json")
check "without Composite the share's list says only the screen area can be had ($NOTE)" \
  bash -c "grep -q '只能采集窗口所在的屏幕区域' <<<'$NOTE'"
check "…for windows only" test "$(jq '[.[] | select(.kind == "display" and has("note"))] | length' "$T/sources2.json")" = 0
"$BIN/varo-invoke" recorder_sources '{}' >"$T/rec-sources2.json" 2>>"$T/stderr.txt"
LABEL=$(jq -r --argjson w "$GW" '.[] | select(.source.hwnd == $w) | .label' "$T/rec-sources2.json")
check "…and so does the recorder's ($LABEL)" bash -c "grep -q '^Varo Legends（只能采集窗口所在的屏幕区域' <<<'$LABEL'"
"$BIN/owncap" --window "$GW" --width 640 --height 360 --fps 30 --seconds 1 --output "$T/area.h264" >"$T/owncap2.txt" 2>&1
check "the own capture still records the window's screen area" test -s "$T/area.h264"
check "…and says so" grep -q "窗口采集（仅屏幕区域" "$T/owncap2.txt"
finish

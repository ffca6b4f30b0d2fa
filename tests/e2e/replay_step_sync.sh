#!/usr/bin/env bash
# Picture and sound stay together across a step down of a writer that was behind: the writer stalls
# two seconds just before the buffer steps down (as a starved one does), so the pictures it owes
# wait in the queue while their sound is written. Before the step and some seconds after it, a blue
# window comes up over the red one and the game's tone stops (it sounds again across the step). In
# the saved file each mark reaches picture and sound as far apart as the other, less the time the
# mark itself took between its two commands. A private display and sound server.
. "$(dirname "$0")/replay_lib.sh" "$@"

SETTINGS='{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":15,"width":1280,"height":720,"fps":30,"bitrateMbps":8,"hotkeySave":"Ctrl+Shift+F10","autoStart":false,"allowSoftwareCodec":true,"saveDir":"'$OUT'"}}'
"$BIN/varo-invoke" replay_settings_save "$SETTINGS" >/dev/null
mkfifo "$T/main.script"
VARO_TEST_REPLAY_STEP_DOWN_AFTER=8 VARO_TEST_REPLAY_STALL_BEFORE_STEP=2 "$BIN/varo-invoke" --script "$T/main.script" >"$T/main.out" 2>&1 & MAIN=$!
exec 3>"$T/main.script"
echo replay_start >&3

in_log() { grep -aq "$1" "$LOG" 2>/dev/null; }
# A mark: blue goes up, then the tone stops. On a busy machine the second command can start tens of
# milliseconds after the first has taken effect, and not by the same amount each time: how much
# later the second one ended than the first is the mark's own lag, taken out of the lag measured in
# the file.
mark() {  # mark <variable for the mark's own lag>
  local a b
  xdotool windowraise "$BLUE"; a=$(date +%s.%N)
  timeout 10 pactl unload-module "$TONE"; b=$(date +%s.%N)
  printf -v "$1" '%s' "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b - a }')"
}
# The first mark, in the first writer's pictures: blue goes up and the tone stops; a moment later
# red and the tone come back, so that the tone sounds across the step down.
first_segment() { in_log '首片已落盘'; }
check "the first segment is on disk" wait_until 60 first_segment
mark own1
sleep 1
xdotool windowraise "$RED"; TONE=$(timeout 10 pactl load-module module-sine sink=game frequency=880)
check "the tone sounds again before the writer stalls" sh -c "! grep -aq '测试：写帧线程停顿' '$LOG'"
check "the writer stalled" wait_until 60 in_log '测试：写帧线程停顿'
check "the buffer stepped down" wait_until 60 in_log '分段编码已接续'
# The second, some seconds into the next writer's pictures, alike.
sleep 4
mark own2
sleep 2
echo replay_save_now >&3
saved() { in_log '导出完成' && ls "$OUT"/VT回放_*.mp4 >/dev/null 2>&1; }
check "the save finished" wait_until 90 saved
SAVED=$(ls "$OUT"/VT回放_*.mp4 2>/dev/null | head -1); SAVED=${SAVED:-$T/no-save.mp4}

# When the picture turns blue, on the file's own time line: a top-left corner's mean colour.
blues=$(ffmpeg -hide_banner -nostdin -copyts -i "$SAVED" -an -vf "crop=iw/4:ih/4:0:0,scale=2:2,showinfo" -f null - 2>&1 |
  sed -n 's/.*pts_time:\([0-9.]*\).*mean:\[[0-9]* \([0-9]*\) \([0-9]*\)\].*/\1 \2 \3/p' |
  awk '{ c = $2 > $3 + 40 ? "b" : $3 > $2 + 40 ? "r" : "m"; if (c == "b" && p != "b") print $1; p = c }' | paste -sd' ')
# When the game track falls silent (the sound server may begin with a moment of silence of its
# own: it ends before the first mark).
quiets=$(ffmpeg -hide_banner -nostdin -copyts -i "$SAVED" -map 0:a:0 -af silencedetect=noise=-50dB:d=0.3 -f null - 2>&1 |
  sed -n 's/.*silence_start: \([0-9.]*\).*/\1/p' | paste -sd' ')
echo "blue at: ${blues:-none}; silent from: ${quiets:-none}"
read -r blue1 blue2 _ <<<"$blues"
quiet1= quiet2=
for q in $quiets; do
  awk -v q="$q" -v b="${blue1:-0}" 'BEGIN { exit !(q > b - 1) }' || continue
  if [ -z "$quiet1" ]; then quiet1=$q; elif [ -z "$quiet2" ]; then quiet2=$q; fi
done
check "both marks are in the save" test -n "${blue1:-}" -a -n "${blue2:-}" -a -n "$quiet1" -a -n "$quiet2"
# Each mark comes to the picture a little later than to the sound (a window is raised and drawn,
# then grabbed at the next tick); across the step down that lag stays as it was.
check "picture and sound stay together across the step down" \
  awk -v b1="${blue1:-0}" -v q1="${quiet1:-0}" -v b2="${blue2:-0}" -v q2="${quiet2:-99}" -v o1="$own1" -v o2="$own2" \
  'BEGIN { d = (q2 - b2 - o2) - (q1 - b1 - o1); printf "the lag moved by %+.3f s (the marks took %.3f and %.3f s themselves)\n", d, o1, o2
           exit !(d <= 0.1 && d >= -0.1) }'
check "the save names no gap between picture and sound" sh -c "! grep -aq '音画时长分叉' '$LOG'"
printf '%s\n' replay_stop "sleep 1" >&3
exec 3>&-
wait_job "$MAIN" 30; MAIN=
finish

#!/usr/bin/env bash
# A replay saved by its hotkey holds the moment of the press: on a private display a blue window
# comes up over a red one, and the save key goes down as soon as the segment the buffer is still
# writing shows blue. The buffer steps down to a faster preset once before the press (as when its
# encoder falls behind), so the save joins two writers. The saved file holds every blue picture
# that was on disk at the press, each stream runs on evenly across every join, and it decodes
# without a word. A private sound server gives both tracks their sound.
. "$(dirname "$0")/replay_lib.sh" "$@"

SETTINGS='{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":15,"width":1280,"height":720,"fps":30,"bitrateMbps":8,"hotkeySave":"Ctrl+Shift+F10","autoStart":false,"allowSoftwareCodec":true,"saveDir":"'$OUT'"}}'
"$BIN/varo-invoke" replay_settings_save "$SETTINGS" >/dev/null
# The script's steps come through a pipe, so the stop goes in once the checks are done.
mkfifo "$T/main.script"
VARO_TEST_REPLAY_STEP_DOWN_AFTER=14 "$BIN/varo-invoke" --script "$T/main.script" >"$T/main.out" 2>&1 & MAIN=$!
exec 3>"$T/main.script"
echo replay_start >&3

# The current writer's list: after the one step down, the writer that took over keeps its own
# "list-1.csv" (the first writer's "list.csv" stays as it was). Found once: the press below looks
# at it many times, and on a busy machine each look that starts programs delays the press.
LIST=
list() { echo "$LIST"; }
last_listed() { local l; l=$(list); [ -n "$l" ] && tail -1 "$l" | cut -d, -f1; }
listed_count() { local l; l=$(list); [ -n "$l" ] && wc -l <"$l" || echo 0; }
open_segment() {  # the file after the last listed one, as the writer names it
  local n; n=$(last_listed | sed -n 's/^seg_0*\([0-9][0-9]*\)\.ts$/\1/p'); n=${n:-x}
  [ "$n" = x ] && return 1
  local dir; dir=$(dirname "$(list)")
  [ -f "$dir/$(printf 'seg_%04d.ts' $((n + 1)))" ] && { echo "$dir/$(printf 'seg_%04d.ts' $((n + 1)))"; return 0; }
  [ -f "$dir/seg_0000.ts" ] && echo "$dir/seg_0000.ts"
}
# The colour of a file's last picture: "blue", "red" or "none" (a cut file decodes what it holds).
last_colour() {
  ffmpeg -hide_banner -v quiet -nostdin -i "$1" -an -vf "crop=iw/4:ih/4:0:0,scale=4:4" -f rawvideo -pix_fmt rgb24 - 2>/dev/null | tail -c 48 |
    od -An -v -tu1 | awk '{ for (i = 1; i <= NF; i++) { if (k % 3 == 0) { r += $i; n++ } else if (k % 3 == 2) b += $i; k++ } }
      END { if (!n) print "none"; else if (b > r * 2) print "blue"; else if (r > b * 2) print "red"; else print "mixed" }'
}
# One letter per picture of a file: "b" blue, "r" red, "m" anything else.
frame_colours() {
  ffmpeg -hide_banner -v quiet -nostdin -i "$1" -an -vf "crop=iw/4:ih/4:0:0,scale=1:1" -f rawvideo -pix_fmt rgb24 - 2>/dev/null |
    od -An -v -tu1 | awk '{ for (i = 1; i <= NF; i++) { v[k % 3] = $i; if (k % 3 == 2) printf "%s", (v[2] > 2 * v[0] ? "b" : v[0] > 2 * v[2] ? "r" : "m"); k++ } }'
}
at_least_listed() { [ "$(listed_count)" -ge "$1" ]; }
# The step down, then a full ring: the new writer lists its own segments only, the ring holds both
# writers' files (fifteen closed seconds and more, so the save holds its whole length).
stepped() { grep -aq '分段编码已接续' "$LOG" 2>/dev/null; }
ring_files() { [ "$(find "$BUF" -mindepth 2 -maxdepth 2 -name 'seg_*.ts' 2>/dev/null | wc -l)" -ge "$1" ]; }
check "the buffer stepped down once" wait_until 90 stepped
full_after_step() {
  [ -n "$LIST" ] || LIST=$(find "$BUF" -mindepth 2 -maxdepth 2 -name list-1.csv 2>/dev/null | head -1)
  at_least_listed 2 && ring_files 17
}
check "the new writer lists two segments and the ring is full" wait_until 60 full_after_step

# Blue goes up; the key goes down as soon as the segment still being written holds five pictures
# of it. What was on disk at that moment, the closed segments and the open one's blue pictures, is
# the least the save must hold: a save of the closed segments alone comes out short of blue.
# Decoding a segment can take longer than the writer takes to close it on a loaded machine, so
# nothing is decoded between looking and pressing: once a closed segment is blue through and
# through, every picture written after it is blue, and the open segment's pictures are counted
# without decoding (its packets, a demuxer's count); the copies are decoded after the press.
pressed= open_blue=0
# The presser stands in for the player's hand: on a loaded machine a starved look finds the open
# segment long after it began, and with every look that misses the press comes later, until the
# step down has fallen out of what a save takes. It looks at the game's priority (the program keeps
# its own) until the key went down.
renice -n -10 -p $$ >/dev/null
xdotool windowraise "$BLUE"
all_blue() { local c; c=$(frame_colours "$1"); [ -n "$c" ] && [ -z "$(tr -d b <<<"$c")" ]; }
newest_blue() { local l; l=$(last_listed) && [ -n "$l" ] && all_blue "$(dirname "$(list)")/$l"; }
check "a closed segment is blue through and through" wait_until 60 newest_blue
pictures() {  # the picture packets in a transport stream, read by the demuxer alone
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null |
    head -1 | tr -dc 0-9
}
end=$(($(mono_s) + 60))
while [ -z "$pressed" ] && [ "$(mono_s)" -lt "$end" ]; do
  L=$(last_listed)
  P=$(open_segment) || { sleep 0.05; continue; }
  cp "$P" "$T/open.ts" 2>/dev/null || continue
  n=$(pictures "$T/open.ts"); n=${n:-0}
  if [ "$n" -ge 5 ] && [ "$(last_listed)" = "$L" ]; then
    # What the save takes of the closed segments are the newest fifteen listed. They are copied as
    # they are now: the ring reuses names (the open segment is written over the oldest listed
    # file), so on a loaded machine counting them later would count pictures taken after the press.
    # A segment that closed while they were copied is among them and was counted open too: look
    # again then.
    rm -rf "$T/at-press"; mkdir -p "$T/at-press"
    dir=$(dirname "$(list)")
    (cd "$dir" && cp $(tail -15 "$(list)" | cut -d, -f1) "$T/at-press/")
    if [ "$(last_listed)" = "$L" ]; then
      xdotool key ctrl+shift+F10
      pressed=$L
    fi
  fi
  sleep 0.05
done
renice -n 0 -p $$ >/dev/null
# The open segment as it was at the press: every picture of it blue (a cut copy decodes what it holds).
[ -z "$pressed" ] || open_blue=$(frame_colours "$T/open.ts" | tr -cd b | wc -c)
# The save ends where its sound does: the open segment's last pictures, for which no sound of one
# track or the other had been written yet at the press, are left out.
soundless() {
  local ends
  ends=$(for s in a:0 a:1; do
    ffprobe -v error -select_streams "$s" -show_entries packet=pts_time,duration_time -of csv=p=0 "$1" | tr ',' ' ' |
      awk 'NF >= 2 { e = $1 + $2; if (e > m) m = e } END { print m + 0 }'
  done | sort -g | head -1)
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" | tr -d , | grep . |
    awk -v e="$ends" '$1 + 1 / 60 > e { n++ } END { print n + 0 }'
}
open_soundless=0
[ -z "$pressed" ] || open_soundless=$(soundless "$T/open.ts")
check "the key went down while the open segment showed blue" test -n "$pressed"
# The blue pictures of the closed segments as they were at the press.
closed_blue=0
if [ -n "$pressed" ]; then
  for seg in "$T"/at-press/*.ts; do
    closed_blue=$((closed_blue + $(frame_colours "$seg" | tr -cd b | wc -c)))
  done
fi
echo "blue pictures on disk at the press: $closed_blue closed + $open_blue in the open segment"

saved() { grep -a '导出完成' "$LOG" >/dev/null 2>&1 && ls "$OUT"/VT回放_*.mp4 >/dev/null 2>&1; }
# Without a press there is nothing to wait for: the checks below fail at once.
[ -z "$pressed" ] || check "the save finished" wait_until 90 saved
SAVED=$(ls "$OUT"/VT回放_*.mp4 2>/dev/null | head -1); SAVED=${SAVED:-$T/no-save.mp4}
check "the saved file ends blue" test "$(last_colour "$SAVED")" = blue
saved_blue=$(frame_colours "$SAVED" | tr -cd b | wc -c)
# (A save cuts the open segment before the unit it is still writing: two pictures of slack. It
# holds 15 s: where a loaded machine was slow to press, every closed segment was already blue and
# the open one makes the oldest give way, so no more than 15 s of blue can be asked.)
want=$((closed_blue + open_blue - open_soundless)); [ "$want" -le 450 ] || want=450
check "it holds the moment of the press: $saved_blue blue pictures, at least $closed_blue + $open_blue - $open_soundless without sound yet (of 450)" \
  test "$saved_blue" -ge $((want - 2)) -a "$open_blue" -ge 5
len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$SAVED")
check "about 15 s ($len)" awk -v l="${len:-0}" 'BEGIN { exit !(l >= 14 && l <= 16) }'
# Even steps: no join moved a stream. Pictures are judged by when they are shown: the first
# writer's B-frames decode ahead of their pictures and the faster preset's pictures do not, so
# across that join the decode times step by more than a picture once, and only run forward.
even() {  # even <stream> <step> [pts_time]
  ffprobe -v error -select_streams "$1" -show_entries packet="${3:-dts_time}" -of csv=p=0 "$SAVED" | grep . |
    if [ -n "${3:-}" ]; then sort -g; else cat; fi |
    awk -v s="$2" 'NR > 1 { d = $1 - p; if (d - s > 0.0015 || s - d > 0.0015) bad++ } { p = $1 } END { if (bad) print bad " uneven steps"; exit !(NR > 100 && !bad) }'
}
decode_steps() {  # the picture decode times' steps of more than a picture; fails when one runs back
  ffprobe -v error -select_streams v -show_entries packet=dts_time -of csv=p=0 "$SAVED" | grep . |
    awk 'NR > 1 { d = $1 - p; if (d <= 0) back++; else if (d > 0.035) long++ } { p = $1 } END { print long + 0; exit back > 0 }'
}
check "pictures are shown evenly across the joins" even v 0.0333333 pts_time
check "picture decode times only run forward" decode_steps
check "the save spans the step down (a decode step of more than a picture: $(decode_steps))" test "$(decode_steps)" -ge 1
check "game sound steps evenly across the joins" even a:0 0.0213333
check "microphone steps evenly across the joins" even a:1 0.0213333
check "decodes without a word" test -s "$SAVED" -a -z "$(ffmpeg -hide_banner -v error -nostdin -i "$SAVED" -f null - 2>&1)"
printf '%s\n' replay_stop "sleep 1" >&3
exec 3>&-
wait_job "$MAIN" 30; MAIN=
check "stopped" grep -q "^ok replay_stop " "$T/main.out"
finish

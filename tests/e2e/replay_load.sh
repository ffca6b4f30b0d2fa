#!/usr/bin/env bash
# The replay buffer on a busy machine, through varo-invoke, on a private display whose full-screen
# source draws a new picture (with a frame counter) every frame and a private sound server:
#  1. the program on the upper half of the CPUs this test was given, beside two busy loops per CPU
#     at normal priority there: its threads take the game stand-in's priority (nice -10) and no
#     more, and the saved file repeats at most 1 % of its pictures or the status says how far
#     behind it is;
#  2. the program on its last CPU beside busy loops that outrank it, at 60 fps: it cannot keep up, steps
#     the segment writer down (a faster preset, then 30 fps) while the buffer runs, the status says
#     so in figures instead of padding silently, and a save joins the writers' segments into one
#     file that decodes cleanly.
# Every busy loop is this script's child, ended (SIGKILL after a bounded wait) whatever happens.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
load_setup replay-load-e2e
export XDG_CACHE_HOME=$T/cache

run_buffer() {  # run_buffer <name> <cpus> [seconds]: a buffer, then its status and a save
  printf '%s\n' replay_start "sleep ${3:-24}" replay_status replay_save_now replay_stop "sleep 2" >"$T/$1.script"
  taskset -c "$2" "$BIN/varo-invoke" --script "$T/$1.script" >"$T/$1.out" 2>"$T/$1.err"
}
answer() { grep "^ok $2 " "$T/$1.out" | head -1 | cut -d' ' -f3-; }
# Decoded pictures of a file that show the same counter strip as the one before.
repeated_share() {  # repeated_share <file> -> "repeated total"
  local all kept
  all=$(ffmpeg -v error -nostdin -i "$1" -map 0:v:0 -vf crop=336:32:0:0 -f framemd5 - | grep -vc '^#')
  kept=$(ffmpeg -v error -nostdin -i "$1" -map 0:v:0 -vf crop=336:32:0:0,mpdecimate -f framemd5 - | grep -vc '^#')
  echo "$((all - kept)) $all"
}

SETTINGS='{"settings":{"source":{"kind":"display","index":0,"label":"d"},"seconds":15,"width":1280,"height":720,"fps":30,"bitrateMbps":8,"hotkeySave":"Ctrl+Shift+F10","autoStart":false,"allowSoftwareCodec":true,"saveDir":"'$T/out'","microphoneDevice":""}}'
"$BIN/varo-invoke" replay_settings_save "$SETTINGS" >/dev/null

# ---- 1. Beside two busy loops per CPU at normal priority
HALF=$(cpu_slice $((CPUS / 2)))
LAST=$(cpu_slice $((CPUS - 1)))
busy_loops "$HALF" $((2 * (CPUS - CPUS / 2))) 0
run_buffer loaded "$HALF"
end_loops
ST=$(answer loaded replay_status)
check "loaded: ready ($(jq -c '{phase, error}' <<<"$ST" 2>/dev/null))" test "$(jq -r .phase <<<"$ST")" = ready
check "loaded: the threads took the game's priority" grep -q '编码线程优先级已提高到 nice -10（不高于游戏' "$T/loaded.err"
SAVED=$(answer loaded replay_save_now | jq -r . | sed 's/（注意：.*//')
check "loaded: saved" test -s "$SAVED"
read -r REP ALL < <(repeated_share "$SAVED")
# The machine is shared with other work beside these loops: a file that repeats more than 1 % of
# its pictures must never come silently, the status says so in figures.
NOTE=$(jq -r .error <<<"$ST")
check "loaded: at most 1 % repeated ($REP of $ALL), or the status says so ($NOTE)" \
  bash -c "[ '$ALL' -gt 400 ] && { [ $((REP * 100)) -le '$ALL' ] || [[ '$NOTE' == 编码跟不上：* || '$NOTE' == 编码已跟上实时* ]]; }"
check "loaded: a note is only the pace's" bash -c "[ '$NOTE' = null ] || [[ '$NOTE' == 编码跟不上：* || '$NOTE' == 编码已跟上实时* ]]"
check "loaded: dropped at most 1 % ($(jq -r .droppedRatio <<<"$ST") %)" \
  jq -e '.droppedRatio <= 1' <<<"$ST" >/dev/null

# ---- 2. One CPU, shared with loops that outrank the buffer's threads, at 60 fps
# The loops end once the status is read: the save that follows joins the writers' segments. A save
# on a CPU this starved may outlast the command's 30 s answer, which then says the export goes
# on; that is the program's word, not the join this case checks.
"$BIN/varo-invoke" replay_settings_save "${SETTINGS/\"fps\":30/\"fps\":60}" >/dev/null
printf '%s\n' replay_start "sleep 40" replay_status "wait-file $T/starved.free 120" replay_save_now replay_stop "sleep 2" \
  >"$T/starved.script"
busy_loops "$LAST" 3 -19
taskset -c "$LAST" "$BIN/varo-invoke" --script "$T/starved.script" >"$T/starved.out" 2>"$T/starved.err" & INV=$!
until=$(($(mono_s) + 180))
inv_until "$until" grep -q '^[a-z]* replay_status ' "$T/starved.out"
end_loops
# The save waits for the last writer to finish two more segments unstarved (a segment is done when
# the next one is opened): a ring that was starved to nothing has nothing to join yet.
last_segment() {
  find "$T/cache" -name 'seg_*.ts' 2>/dev/null | sed 's/.*seg_0*\([0-9]*\)\.ts$/\1/; s/^$/0/' | sort -n | tail -1
}
two_more() { [ "$(last_segment)" -ge $((${first:--1} + 2)) ] 2>/dev/null; }
first=$(last_segment)
inv_until "$until" two_more
touch "$T/starved.free"
inv_end "$until"
ST=$(answer starved replay_status)
NOTE=$(jq -r .error <<<"$ST")
check "starved: the status says so ($NOTE)" bash -c "[[ '$NOTE' == 编码跟不上：最近*倍实时* ]]"
check "starved: the log says so" grep -q 'WARN  replay       编码跟不上' "$T/starved.err"
check "starved: a faster preset first" grep -q '换用更快的设置重新开始分段编码：预设 ultrafast、60fps' "$T/starved.err"
check "starved: then 30 fps" grep -q '换用更快的设置重新开始分段编码：预设 ultrafast、30fps' "$T/starved.err"
check "starved: the status names the steps" bash -c "[[ '$NOTE' == *已把编码预设降为\ ultrafast，已把帧率降为\ 30fps* ]]"
check "starved: each writer took over" test "$(grep -c '分段编码已接续' "$T/starved.err")" -eq 2
SAVED=$(answer starved replay_save_now | jq -r . | sed 's/（注意：.*//')
check "starved: saved" test -s "$SAVED"
# The decoders' word on the join; its times (a starved writer's picture lags its sound) are the
# save's own checks', and the status says so.
check "starved: the joined file decodes cleanly" \
  bash -c "[ -z \"\$(ffmpeg -v error -nostdin -i '$SAVED' -vf setpts=N -f null - 2>&1)\" ]"
read -r REP ALL < <(repeated_share "$SAVED")
check "starved: its repeats ($REP of $ALL) are in the status" \
  bash -c "[ '$ALL' -gt 0 ] && { [ $((REP * 100)) -le '$ALL' ] || [[ '$NOTE' == 编码跟不上：* || '$NOTE' == 编码已跟上实时* ]]; }"

finish

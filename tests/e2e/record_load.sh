#!/usr/bin/env bash
# A recording that cannot keep up, through varo-invoke, on a private display whose full-screen
# source draws a new picture every frame and a private sound server: the program on one CPU (the
# last this test was given) beside busy loops that outrank it, at 60 fps, in both layouts. The
# recording steps its encoder down while it records (a faster preset, then 30 fps), the status says
# so in figures and names the steps instead of padding silently, and the finished file is one
# recording that decodes cleanly, its pictures at 60 fps first and at 30 fps after the step, every
# sound track as long as its picture.
# Every busy loop is this script's child, ended (SIGKILL after a bounded wait) whatever happens.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
load_setup record-load-e2e
export VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)
LAST=$(cpu_slice $((CPUS - 1)))

# record <layout>: 36 s on that CPU, beside three busy loops at nice -19 from the moment the recording
# has started (the start's own look at ffmpeg is not what is measured), the status, then the stop
# three seconds after the loops have ended (nor is the finishing).
record() {
  local s="{\"source\":{\"kind\":\"display\",\"index\":0,\"label\":\"d\"},\"width\":1280,\"height\":720,\"fps\":60,\
\"sizeAuto\":false,\"bitrateMbps\":8,\"container\":\"$1\",\"codec\":\"h264\",\"allowSoftwareCodec\":true,\"saveDir\":\"$T/$1\"}"
  cat >"$T/$1.script" <<SCRIPT
recorder_start {"settings":$s}
sleep 36
recorder_status
wait-file $T/$1.ready 120
sleep 3
recorder_stop
wait-event recorder:finalized 120
SCRIPT
  taskset -c "$LAST" "$BIN/varo-invoke" --events --script "$T/$1.script" >"$T/$1.out" 2>"$T/$1.err" & INV=$!
  local until=$(($(mono_s) + 150))
  inv_until "$until" grep -q '^[a-z]* recorder_start ' "$T/$1.out"
  busy_loops "$LAST" 3 -19
  inv_until "$until" grep -q '^ok recorder_status ' "$T/$1.out"
  end_loops
  touch "$T/$1.ready"
  inv_end "$until"
}

# deltas <file>: the picture times' steps, one a line, in presentation order.
deltas() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" | sort -g |
    awk 'NR > 1 { printf "%.6f\n", $1 - p } { p = $1 }'
}

for layout in split hybrid; do
  record "$layout"
  ST=$(grep '^ok recorder_status ' "$T/$layout.out" | head -1 | cut -d' ' -f3-)
  NOTE=$(jq -r .error <<<"$ST" 2>/dev/null)
  check "$layout: the status says so ($NOTE)" bash -c "[[ '$NOTE' == 编码跟不上：最近*倍实时* ]]"
  check "$layout: the status names the steps" \
    bash -c "[[ '$NOTE' == *已把编码预设降为\ ultrafast，已把帧率降为\ 30fps* ]]"
  check "$layout: a faster preset first" grep -q '录制中换用更快的设置：预设 ultrafast、60fps' "$T/$layout.err"
  check "$layout: then 30 fps" grep -q '录制中换用更快的设置：预设 ultrafast、30fps' "$T/$layout.err"
  check "$layout: the encoder took both" test "$(grep -c '\[mf\] 编码设置已更换' "$T/$layout.err")" -eq 2
  check "$layout: the capture went to 30 fps" grep -q '\[cap\] 采集帧率改为 30fps' "$T/$layout.err"
  FIN=$(grep '^event recorder:finalized ' "$T/$layout.out" | head -1 | cut -d' ' -f3-)
  OUT=$(jq -r .outputPath <<<"$FIN" 2>/dev/null)
  check "$layout: finished ($(jq -c '{phase, error}' <<<"$FIN" 2>/dev/null))" test -s "$OUT"
  check "$layout: the file decodes cleanly" \
    bash -c "[ -z \"\$(ffmpeg -v error -nostdin -i '$OUT' -map 0:v:0 -f null - 2>&1)\" ]"
  # In step: the program tells a sound track more than 0.3 s off its picture (音视频时长差), and a
  # file it finished without saying so must hold that, every track against the picture.
  check "$layout: the program found picture and sound in step" \
    bash -c '! jq -r .error <<<"$1" | grep -q "音视频时长差\|缺最后"' _ "$FIN"
  LENS=$(ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 "$OUT" | tr '\n' ' ')
  check "$layout: every sound track within 0.3 s of the picture ($LENS)" \
    awk -v l="$LENS" 'BEGIN { n = split(l, f, /[ ,]/); for (i = 1; i < n; i += 2) if (f[i] == "video") v = f[i + 1]
                              for (i = 1; i < n; i += 2) if (f[i] == "audio") { a++; d = f[i + 1] - v; if (d < -0.3 || d > 0.3) bad++ }
                              exit !(v > 0 && a > 0 && bad == 0) }'
  deltas "$OUT" >"$T/$layout.deltas"
  FAST=$(awk '$1 > 0.015 && $1 < 0.018' "$T/$layout.deltas" | wc -l)
  check "$layout: pictures at 60 fps before the step ($FAST)" test "$FAST" -ge 60
  # After the step the capture ticks at 30 fps, and a picture is at least a tick after the last
  # (a starved capture leaves longer gaps): after the last step of 1/60 s, none shorter than 1/30.
  # How many come after it is the machine's, not the program's: the loops starve it until they end,
  # and under other load the seconds after that hold few pictures too.
  read -r AFTER SHORT < <(awk '$1 > 0.015 && $1 < 0.018 { n = 0; short = 0; next } { n++; if ($1 < 0.0332) short++ }
                               END { print n + 0, short + 0 }' "$T/$layout.deltas")
  check "$layout: then at 30 fps ($AFTER pictures, $SHORT closer than 1/30 s)" test "$AFTER" -ge 3 -a "$SHORT" -eq 0
done

finish

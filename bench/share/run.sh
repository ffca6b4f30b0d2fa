#!/usr/bin/env bash
# Screen sharing to browser viewers, measured in one run: glass to glass (from the moment a picture
# with a frame counter was complete on the host's screen to the moment the viewer presented it, the
# counter read back from the presented frame) and the part from the host's send of a frame to the
# browser's presentation of it (matched by RTP timestamp through requestVideoFrameCallback), at
# 720p30 and 1080p60, and the CPU of the host process and of its whole process tree (the capture
# helper with it) with 1, 4 and 16 viewers at 720p30. Each figure comes from a run whose viewers all
# decoded at 90 % of the source rate or more without loss; a failed run prints no figure.
# With sound (a 440 Hz tone on the host, 4 viewers, 60 s): the page's own player (data-channel Opus,
# the sound turned on in every viewer) beside the browser's RTP audio track of the same viewers,
# which carries the same sound: holes (player underruns and rebuffers against the track's
# concealment events) and the A/V offset (the page's own avSyncErrorMs against the track's jitter
# buffer plus output latency minus the picture's receive-to-decode delay and compositor), mean and
# largest absolute value over once-a-second samples of every viewer.
# With 16 viewers the browsers decode on the same machine as the host: the runs "apart1" and
# "apart16" place them apart (the host's programs on the first half of the CPUs, the measured
# viewer's browser on two of its own, the other viewers' browsers on the rest), so that their
# receive-to-present part measures the host and not the bench machine; both placements are printed.
# The runs that make a ratio (1 against 16 viewers, idle against loaded, apart 1 against 16) are
# set side by side in rounds (VARO_BENCH_ROUNDS, default 3) whose order turns round every round
# (the list forwards, then backwards), so that a machine whose load drifts weighs on both sides
# alike; each round notes the load before every run, and a ratio is the median of the rounds' own
# ratios, never a ratio of medians. A run whose viewers did not keep up with the source rate, lost
# packets or matched too few frames failed: it shows "失败" and counts in no median.
#   bench/share/run.sh [build dir]
# The app's own capture path (videoSource "self": the app grabs the screen and feeds ffmpeg, no
# capture helper) is measured beside the sidecar in the same rounds: the same clock on screen read
# back in the viewer, and the host's CPU with 1, 4 and 16 viewers at 720p30 (runs self1 self4
# self16), printed side by side with the sidecar's lat720, cpu4 and cpu16.
# Picture and sound per added viewer apart: the runs snd1 and snd16 are cpu1 and cpu16 with the
# sound on in every viewer (as sound4); each added viewer's CPU with sound less its CPU without is
# what its sound costs. Four cores cannot start 16 browsers' sound players within the page's time,
# so VARO_BENCH_SOUND_VIEWERS (2 to 16, default 16) runs snd16 with fewer; below 16 the run cpusnd,
# the picture alone with as many viewers, is added to the rounds and the sound is set against it,
# and the report names the count.
# VARO_BENCH_RUNS (blank-separated, default all: lat720 lat1080 cpu1 cpu4 cpu16 sound4 snd1 snd16
# hog1 apart1 apart16 self1 self4 self16) chooses the runs; without cpu1 its figures come from
# lat720, the same configuration.
# VARO_BENCH_JSON_DIR keeps each run's raw figures there: <run>.json with one round, else
# <run>-r<round>.json.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runner=$root/share/tests/browser/run-viewers.sh
capture=$(find "$build" -name lumo-capture -type f -perm -u+x | head -1)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
rounds=${VARO_BENCH_ROUNDS:-3}
# Every run starts with a fresh home, where GStreamer would find no plugin registry and scan its
# plugins again at every share's start; a player's machine keeps the registry from the first share
# on. The runs share one, made here before the first of them.
# gst-inspect-1.0 (gstreamer1.0-tools) loads every plugin once and writes the registry; without the
# file every share would scan again, so the bench ends here rather than charge that to each run.
export GST_REGISTRY="$out/gst-registry.bin"
gst-inspect-1.0 webrtcbin >/dev/null 2>&1 || true
if [ ! -s "$GST_REGISTRY" ]; then
  echo "GStreamer 插件注册表未写出（需要 gst-inspect-1.0，见 scripts/setup）：不测" >&2
  exit 1
fi
all="lat720 lat1080 cpu1 cpu4 cpu16 sound4 snd1 snd16 hog1 apart1 apart16 self1 self4 self16"
runs=" ${VARO_BENCH_RUNS:-$all} "
sound_viewers=${VARO_BENCH_SOUND_VIEWERS:-16}
if ! [[ "$sound_viewers" =~ ^[0-9]+$ ]] || [ "$sound_viewers" -lt 2 ] || [ "$sound_viewers" -gt 16 ]; then
  echo "VARO_BENCH_SOUND_VIEWERS 应为 2 到 16 的整数，现为 “$sound_viewers”：不测" >&2
  exit 1
fi
if [ "$sound_viewers" -lt 16 ]; then
  all="$all cpusnd"
  [[ "$runs" != *" snd16 "* ]] || runs="$runs cpusnd "
fi

run() {  # round name viewers screen fps bitrate   (environment passed on: VARO_BENCH_SOUND, VARO_BENCH_SECONDS, VARO_BENCH_APART, VARO_BENCH_SOURCE)
  local r=$1; shift
  local dir="$out/r$r"
  [[ "$runs" == *" $1 "* ]] || { echo '{"skipped":true}' >"$dir/$1.json"; return 0; }
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "round $r $1: load $load" >&2
  VARO_BENCH_VIEWERS=$2 VARO_SCREEN=$3 VARO_FPS=$4 VARO_BITRATE=$5 VARO_RESOLUTION=$([ "$3" = 1920x1080 ] && echo 1080p || echo 720p) \
    bash "$runner" "$build/bin/varo-share" "$capture" "$root/ui/web" "$out/art" bench h264 "${VARO_BENCH_SOURCE:-sidecar}" >"$dir/$1.log" 2>&1
  python3 -c 'import json,sys
try: d=json.loads(sys.argv[1])
except ValueError: d={"ok": False}
d["load"]=float(sys.argv[2])
print(json.dumps(d))' "$(grep -m1 '^BENCH ' "$dir/$1.log" | cut -c7-)" "$load" >"$dir/$1.json"
  # Which SRTP sender the program ran, by its own log line: its own sender for the counter-mode
  # suites browsers settle on, libsrtp2 for AES-GCM and wherever video stays with the stack.
  local said
  said=$(cat "$out/art/share-bench.log" "$out/art/share-bench.out" 2>/dev/null |
    grep -a -m1 -e '视频改由本程序直接发送（' -e '视频仍由 GStreamer 发送')
  case $said in
    *直接发送*[Gg][Cc][Mm]*|*仍由\ GStreamer*) echo libsrtp2 ;;
    *直接发送*) echo own ;;
  esac >"$dir/$1.sender"
  if [ -n "${VARO_BENCH_JSON_DIR:-}" ]; then
    if [ "$rounds" -eq 1 ]; then cp "$dir/$1.json" "$VARO_BENCH_JSON_DIR/$1.json"
    else cp "$dir/$1.json" "$VARO_BENCH_JSON_DIR/$1-r$r.json"; fi
  fi
}
own() {  # round name: a run of the own capture path, in the configuration of its sidecar twin
  local glass="$build/bin/capture_bench_source"
  case $2 in
    self1) VARO_BENCH_SOURCE=self VARO_GLASS_SOURCE=$glass run "$1" "$2" 1 1280x720 30 4000000 ;;
    self4) VARO_BENCH_SOURCE=self VARO_GLASS_SOURCE=$glass run "$1" "$2" 4 1280x720 30 4000000 ;;
    self16) VARO_BENCH_SOURCE=self VARO_GLASS_SOURCE=$glass run "$1" "$2" 16 1280x720 30 4000000 ;;
  esac
}
one() {  # round name: the run's configuration
  local glass="$build/bin/capture_bench_source"
  case $2 in
    lat720|cpu1) VARO_GLASS_SOURCE=$glass run "$1" "$2" 1 1280x720 30 4000000 ;;
    lat1080) VARO_GLASS_SOURCE=$glass run "$1" "$2" 1 1920x1080 60 8000000 ;;
    cpu4) VARO_GLASS_SOURCE=$glass run "$1" "$2" 4 1280x720 30 4000000 ;;
    cpu16) VARO_GLASS_SOURCE=$glass run "$1" "$2" 16 1280x720 30 4000000 ;;
    sound4) VARO_BENCH_SOUND=1 VARO_BENCH_SECONDS=60 run "$1" "$2" 4 1280x720 30 4000000 ;;
    # cpu1 and cpu16 again with the sound on in every viewer: what a viewer's sound costs is the
    # added viewer's CPU here less the added viewer's CPU there.
    snd1) VARO_BENCH_SOUND=1 VARO_GLASS_SOURCE=$glass run "$1" "$2" 1 1280x720 30 4000000 ;;
    snd16) VARO_BENCH_SOUND=1 VARO_GLASS_SOURCE=$glass run "$1" "$2" "$sound_viewers" 1280x720 30 4000000 ;;
    cpusnd) VARO_GLASS_SOURCE=$glass run "$1" "$2" "$sound_viewers" 1280x720 30 4000000 ;;
    hog1)
      # The 1-viewer run again with a busy loop on every core at normal priority, as a game keeps
      # them; each loop ends by itself, and all are ended when the run is done.
      local hogs=()
      if [[ "$runs" == *" hog1 "* ]]; then
        for _ in $(seq "$(nproc)"); do timeout 600 sh -c 'while :; do :; done' & hogs+=($!); done
      fi
      VARO_GLASS_SOURCE=$glass run "$1" hog1 1 1280x720 30 4000000
      [ ${#hogs[@]} -eq 0 ] || { kill "${hogs[@]}" 2>/dev/null; wait "${hogs[@]}" 2>/dev/null; } ;;
    apart1) VARO_BENCH_APART=1 VARO_GLASS_SOURCE=$glass run "$1" "$2" 1 1280x720 30 4000000 ;;
    apart16) VARO_BENCH_APART=1 VARO_GLASS_SOURCE=$glass run "$1" "$2" 16 1280x720 30 4000000 ;;
    self*) own "$1" "$2" ;;
  esac
}

# The floor placed as the share's viewers are (run-viewers.sh): the sender in a namespace of its
# own, joined by a veth pair to the viewers' namespace, where one receiving process per viewer
# waits on its socket; 16 viewers at the cpu16 run's 720p30 and 4 Mbit/s, for 300 frames, and the
# same with 1 viewer, so that its marginal figure (16 minus 1) is taken as the program's is.
placed_floor() {  # output file
  local tag h v net
  tag=$(printf '%x' $(( ($$ ^ RANDOM) & 0xffff )))
  h="vfh-$tag" v="vfv-$tag" net=$(( ($$ + RANDOM) % 200 + 20 ))
  (
    # Whatever still runs inside the namespaces was started here.
    trap 'for ns in "$h" "$v"; do for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
          ip netns del "$ns" 2>/dev/null; done' EXIT
    ip netns add "$h" && ip netns add "$v" &&
      ip link add "fh$tag" type veth peer name "fv$tag" &&
      ip link set "fh$tag" netns "$h" && ip link set "fv$tag" netns "$v" &&
      ip -n "$h" addr add "10.$net.18.1/24" dev "fh$tag" && ip -n "$v" addr add "10.$net.18.2/24" dev "fv$tag" &&
      ip -n "$h" link set lo up && ip -n "$v" link set lo up &&
      ip -n "$h" link set "fh$tag" up && ip -n "$v" link set "fv$tag" up &&
      ip -n "$v" route add default via "10.$net.18.1" && ip -n "$h" route add default via "10.$net.18.2" || exit 1
    timeout -k 5 300 ip netns exec "$h" "$build/bin/srtp_floor" placed 16 300 30 4000000 "10.$net.18.2" ip netns exec "$v"
  ) >"$1" 2>"$1.err"
}

for r in $(seq "$rounds"); do
  mkdir -p "$out/r$r"
  order=$all
  [ $((r % 2)) -eq 1 ] || order=$(echo "$all" | tr ' ' '\n' | tac | tr '\n' ' ')
  for name in $order; do one "$r" "$name"; done
  # The floors of the fan-out in the same round, beside the runs they are set against: the
  # program's own sender and libsrtp2, each on loopback and placed as the viewers are, and which
  # sender the program ran with 16 viewers. A floor that failed its check prints nothing.
  "$build/bin/srtp_floor" 16 20000 2>/dev/null >"$out/r$r/floors"
  awk '/^floor_us_per_packet /{print $2}' "$out/r$r/floors" >"$out/r$r/floor"
  awk '/^libsrtp2_us_per_packet /{print $2}' "$out/r$r/floors" >"$out/r$r/floor-libsrtp2"
  placed_floor "$out/r$r/placed"
  awk '/^placed_floor_us_per_packet /{print $2}' "$out/r$r/placed" >"$out/r$r/floor-placed"
  awk '/^placed_libsrtp2_us_per_packet /{print $2}' "$out/r$r/placed" >"$out/r$r/floor-placed-libsrtp2"
  awk '/^placed_marginal_floor_us_per_packet /{print $2}' "$out/r$r/placed" >"$out/r$r/floor-marginal"
  awk '/^placed_marginal_libsrtp2_us_per_packet /{print $2}' "$out/r$r/placed" >"$out/r$r/floor-marginal-libsrtp2"
  cp "$out/r$r/cpu16.sender" "$out/r$r/sender" 2>/dev/null || true
done

python3 "$root/bench/share/report.py" "$out" "$rounds" "$runs"

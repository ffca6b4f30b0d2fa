#!/usr/bin/env bash
# What the crosshair overlay costs a game: a 1080p60 ffplay window under xcompmgr on a private
# display, measured for the same time in four cases: no overlay; the overlay shown and idle; the
# window in front changing every 2 s without the overlay (what the window manager and compositor
# cost by themselves); the same with the overlay. Prints the frames ffplay showed per second, the
# CPU seconds of varo-vodorez and its web processes, and the X requests per watcher cycle. A run
# in which ffplay dropped out prints no figures.
#   bash bench/overlay.sh [seconds per case (60)]
set -uo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
if [ -z "${VARO_BENCH_IN_BUS:-}" ]; then
  export VARO_BENCH_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
BIN=build/bin
RUN=$(mktemp -d)
T=$RUN
source tests/e2e/app_lib.sh
XPID= OPID= CPID= FPID= APID= OTHER=
cleanup() {
  for p in $APID $FPID $OTHER $CPID $OPID $XPID; do kill "$p" 2>/dev/null; done
  sleep 1
  for p in $APID $FPID $OTHER $CPID $OPID $XPID; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$RUN"
}
trap cleanup EXIT
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$RUN/display" >/dev/null 2>&1 & XPID=$!
for _ in $(seq 100); do grep -q . "$RUN/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$RUN/display")
start_window_manager
xcompmgr >/dev/null 2>&1 & CPID=$!
wait_compositor 30 || { echo "the compositing manager did not take the screen" >&2; exit 1; }
mkdir -p "$RUN/run" && chmod 700 "$RUN/run"
export LOCALAPPDATA=$RUN/local APPDATA=$RUN/roaming XDG_RUNTIME_DIR=$RUN/run HOME=$RUN/home VARO_LOG_LEVEL=debug
CFGDIR=$APPDATA/com.varotoolkit.desktop
mkdir -p "$CFGDIR" "$HOME"

# CPU seconds (user + system) of a process and its children, from /proc.
cpu_of() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1"); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

ffplay_start() {
  : >"$RUN/ffplay.err"
  ffplay -stats -an -window_title bench-game -left 0 -top 0 -f lavfi -i testsrc2=size=1920x1080:rate=60 \
    >/dev/null 2>"$RUN/ffplay.err" & FPID=$!
  for _ in $(seq 100); do xdotool search --name bench-game >/dev/null 2>&1 && break; sleep 0.1; done
}
# Frames dropped so far: ffplay's status line ("fd=   N").
drops() { tr '\r' '\n' <"$RUN/ffplay.err" | grep -o 'fd= *[0-9]*' | tail -1 | tr -dc '0-9'; }

measure() {  # measure <name> <overlay: yes|no> <focus changes: yes|no>
  local name=$1 overlay=$2 focus=$3 d0 d1 c0=0 c1=0
  ffplay_start
  if [ "$overlay" = yes ]; then
    echo '{"enabled":true}' >"$CFGDIR/crosshair.json"
    "$BIN/varo-vodorez" --autostart --hidden >/dev/null 2>&1 & APID=$!
    for _ in $(seq 200); do xdotool search --onlyvisible --name 'Varo Vodorez 准星' >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 3
    c0=$(cpu_of "$APID")
  fi
  if [ "$focus" = yes ]; then
    xmessage -title bench-other -geometry +1500+50 "other window" >/dev/null 2>&1 & OTHER=$!
    sleep 1
  fi
  sleep 2
  d0=$(drops); d0=${d0:-0}
  local end=$((SECONDS + SECS)) turn=0
  while [ $SECONDS -lt $end ]; do
    if [ "$focus" = yes ]; then
      if [ $((turn % 2)) = 0 ]; then xdotool search --name bench-other windowactivate 2>/dev/null
      else xdotool search --name bench-game windowactivate 2>/dev/null; fi
      turn=$((turn + 1))
    fi
    sleep 2
  done
  d1=$(drops); d1=${d1:-0}
  local alive=1
  kill -0 "$FPID" 2>/dev/null || alive=0
  [ -n "$APID" ] && c1=$(cpu_of "$APID")
  local req=""
  if [ -n "$APID" ]; then
    req=$(grep -ho '每轮 X 请求 [0-9.]* 次' "$LOCALAPPDATA"/com.varotoolkit.desktop/logs/* 2>/dev/null | tail -1 | tr -dc '0-9.')
    kill "$APID" 2>/dev/null; wait "$APID" 2>/dev/null; APID=
    rm -f "$LOCALAPPDATA"/com.varotoolkit.desktop/logs/*
  fi
  [ -n "$OTHER" ] && { kill "$OTHER" 2>/dev/null; wait "$OTHER" 2>/dev/null; OTHER=; }
  kill "$FPID" 2>/dev/null; wait "$FPID" 2>/dev/null; FPID=
  if [ "$alive" = 0 ]; then
    printf '%-34s %s\n' "$name" "ffplay ended during the run: no figures"
    return
  fi
  printf '%-34s %10.1f %14.2f %14s\n' "$name" "$(echo "60 - ($d1 - $d0) / $SECS" | bc -l)" \
    "$(echo "($c1 - $c0) / $hz" | bc -l)" "${req:--}"
}

printf '%-34s %10s %14s %14s\n' "case (${SECS} s each)" "frames/s" "overlay CPU-s" "X req/cycle"
measure "overlay absent" no no
measure "overlay shown, idle" yes no
measure "overlay absent, focus every 2 s" no yes
measure "overlay shown, focus every 2 s" yes yes

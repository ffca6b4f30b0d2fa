#!/usr/bin/env bash
# The recorder view against the real recorder commands: `varo-vodorez --serve-ui` on loopback with
# the real capture helper and ffmpeg, a private X display with two moving test windows, a private
# sound server with game sound and a 440 Hz microphone, Debian's chromium through playwright-core.
# The phase "refused" gives the program an ffmpeg that lists no encoder; the phase "replay" drives the
# replay tab against the replay buffer; the phase "replay-step" runs the buffer with a writer that
# stalls before a test step down (the test build's hooks) and a microphone that delivers silence in
# bursts.
# Stops everything it started.
#   run-recorder-browser.sh <bin dir> <artifacts dir> [phase...]   (default: main refused)
set -euo pipefail
bin=$(cd "$1" && pwd)
artifacts=$2
shift 2
phases=${*:-main refused}
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"

T=$(mktemp -d)
SPID= W1= W2= QUIET=
source "$here/../../../tests/e2e/app_lib.sh"
cleanup() {
  for p in $SPID $W1 $W2 $QUIET; do kill "$p" 2>/dev/null || true; done
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT

app_env
unset PULSE_SERVER
# A session bus nobody listens on: without one the test windows (SDL) and the program would each
# autolaunch a bus of their own that outlives the test.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus
export XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config XDG_CACHE_HOME=$T/xdg-cache TMPDIR=$T
mkdir -p "$HOME" "$T/videos"
start_display
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" --load="module-sine sink=game frequency=880" \
  --load="module-sine-source source_name=mic frequency=440" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
for _ in $(seq 50); do timeout 5 pactl info >/dev/null 2>&1 && break; sleep 0.1; done
timeout 10 pactl set-default-sink game
timeout 10 pactl set-default-source mic
# Two moving windows; the one named after the game is listed first whatever order X gives.
ffplay -hide_banner -loglevel quiet -window_title "Game" -f lavfi -i testsrc2=size=640x360:rate=30 >/dev/null 2>&1 & W1=$!
ffplay -hide_banner -loglevel quiet -window_title "varo-test-window" -f lavfi -i testsrc2=size=640x360:rate=30 >/dev/null 2>&1 & W2=$!
wait_for_window '^varo-test-window$' 20 >/dev/null || { echo 'test window did not map' >&2; exit 1; }
wait_for_window '^Game$' 20 >/dev/null || { echo 'test window did not map' >&2; exit 1; }

export VARO_SHARE_CAPTURE_EXE=$bin/lumo-capture
start_server() { start_serve_ui env VARO_SHARE_FFMPEG_EXE="$1" "${@:2}" ${VARO_SERVE_WRAP:-} "$bin/varo-vodorez" --serve-ui; }  # <ffmpeg> [VAR=value...]
run_node() {  # run_node <phase>
  if ! VARO_RECORDER_PHASE=$1 node "$here/recorder-browser.test.mjs" "$web"; then
    echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
    echo "--- log (the account service's retries left out)"; grep -av account "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log" 2>/dev/null | tail -80 || true
    exit 1
  fi
}

export VARO_ARTIFACTS="$artifacts/recorder-view" VARO_VIDEOS=$T/videos VARO_TMP=$T
mkdir -p "$VARO_ARTIFACTS"
printf '#!/bin/sh\necho "Encoders:"\nexit 0\n' >"$T/fake-ffmpeg"
chmod +x "$T/fake-ffmpeg"
for phase in $phases; do
  case $phase in
    refused) start_server "$T/fake-ffmpeg" ;;
    # The step down once 8 s are on disk, the writer stalled 2 s before it; a microphone that is
    # there and quiet and hands out its silence in bursts, 1.5 s of it every 1.5 s (as some devices
    # do): everything is delivered, though the pacer pads between the bursts.
    replay-step)
      timeout 10 pactl load-module module-pipe-source source_name=quiet file="$T/quiet.fifo" format=s16le rate=48000 channels=2 >/dev/null
      # One writer holds the pipe open throughout: with none the source makes a steady silence of its own.
      python3 -c 'import sys, time
while True:
    time.sleep(1.5); sys.stdout.buffer.write(bytes(48000 * 4 * 3 // 2)); sys.stdout.flush()' >"$T/quiet.fifo" & QUIET=$!
      start_server "$(command -v ffmpeg)" VARO_TEST_REPLAY_STEP_DOWN_AFTER=8 VARO_TEST_REPLAY_STALL_BEFORE_STEP=2 ;;
    *) start_server "$(command -v ffmpeg)" ;;
  esac
  run_node "$phase"
done
# No helper outlives the page.
sleep 1
for p in $(pgrep -f -- "$bin/lumo-capture" || true); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "LOCALAPPDATA=$LOCALAPPDATA"; then
    echo "a capture helper outlived the tests: $(tr '\0' ' ' <"/proc/$p/cmdline")"; exit 1
  fi
done
echo "recorder view: ok"

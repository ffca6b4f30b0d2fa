# What the replay buffer's cases share (sourced with the bin dir as its argument): the program's
# private folders, a private display with a red and a blue window over it, and a private sound
# server whose game sink plays a tone (its module index in TONE) and whose microphone is a 440 Hz
# source.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
F1= F2= MAIN=
cleanup() {
  for p in $F1 $F2 $MAIN; do kill "$p" 2>/dev/null; done
  app_cleanup
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
app_env
export XDG_CACHE_HOME=$T/cache
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
unset PULSE_SERVER
BUF=$XDG_CACHE_HOME/com.varotoolkit.desktop/varo-replay
OUT=$T/out
LOG=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-invoke.log
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"

wait_until() {  # wait_until <seconds> <command...>
  local end=$(($(mono_s) + $1)); shift
  while [ "$(mono_s)" -lt "$end" ]; do "$@" && return 0; sleep 0.1; done
  return 1
}

start_display
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" \
  --load="module-sine-source source_name=mic frequency=440" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
for _ in $(seq 50); do timeout 5 pactl info >/dev/null 2>&1 && break; sleep 0.1; done
timeout 10 pactl set-default-sink game
timeout 10 pactl set-default-source mic
TONE=$(timeout 10 pactl load-module module-sine sink=game frequency=880)
check "the game's tone plays" test -n "$TONE"
ffplay -hide_banner -loglevel quiet -noborder -left 0 -top 0 -window_title Red -f lavfi -i "color=c=red:size=1280x720:rate=30" >/dev/null 2>&1 & F1=$!
ffplay -hide_banner -loglevel quiet -noborder -left 0 -top 0 -window_title Blue -f lavfi -i "color=c=blue:size=1280x720:rate=30" >/dev/null 2>&1 & F2=$!
RED=$(wait_for_window Red 15)
BLUE=$(wait_for_window Blue 15)
check "test windows" test -n "$RED" -a -n "$BLUE"
# The display server, the windows and the sound server stand in for the game, at the priority a
# game is given: starved by the load they would show a mark late, on one side more than the other,
# and the file would be judged by the load's doing. The program itself keeps its own.
renice -n -10 -p "$XPID" "$F1" "$F2" "$SOUND_PID" >/dev/null 2>&1 || true
xdotool windowraise "$RED"

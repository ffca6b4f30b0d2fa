#!/usr/bin/env bash
# What the colour filter costs, on a private 1920x1080 display with openbox:
#  1. apply latency: a command sent to varo-vodorez until the display's ramp reads back as the
#     filter's, beside xrandr laying a gamma ramp of its own and the same read-back, each for a run
#     of distinct values;
#  2. the automatic switching thread's CPU while the window in front changes every 2 s, beside a
#     poller that asks xprop for the window in front once a second for the same time;
#  3. X requests per switching cycle (the program's debug log).
# A run whose read-backs do not show the values asked for prints no figures.
#   bash bench/colour/colour.sh [seconds for the switching case (60)] [applies (40)]
set -uo pipefail
cd "$(dirname "$0")/../.."
SECS=${1:-60}
RUNS=${2:-40}
if [ -z "${VARO_BENCH_IN_BUS:-}" ]; then
  export VARO_BENCH_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
BIN=$(pwd)/build/bin
T=$(mktemp -d)
source tests/e2e/app_lib.sh
GAME= OTHER= POLL=
trap 'exec 7>&- 2>/dev/null; for p in $GAME $OTHER $POLL; do kill "$p" 2>/dev/null; done; app_cleanup; rm -rf "$T"' EXIT
app_env
export VARO_LOG_LEVEL=debug
WATCHDOG_ON=1  # no process listings in the figures
start_display || { echo "no display"; exit 1; }
mkfifo "$T/hold.in"
"$BIN/gamma-dump" --set identity --hold <"$T/hold.in" >"$T/hold.out" 2>&1 &
exec 7>"$T/hold.in"
for _ in $(seq 100); do grep -q '^set$' "$T/hold.out" && break; sleep 0.1; done
start_app || { echo "the program did not start"; exit 1; }

invoke() {
  hook "$(jq -nc --arg c "$1" --argjson a "${2:-{\}}" '{op:"invoke",cmd:$c,args:$a}')"
}
now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
gamma_entry() { python3 -c "v=round((128/255)**(2**($1/100))*65535); print(f'red={v} green={v} blue={v}')"; }

# 1. Apply latency (both sides include starting a client and one gamma-dump read-back).
ok=1
: >"$T/ours.txt"
for i in $(seq 1 "$RUNS"); do
  g=$((i * 2))
  want=$(gamma_entry "$g")
  t0=$(now_ms)
  invoke filter_apply "{\"params\":{\"gamma\":$g}}" >/dev/null
  until [ "$("$BIN/gamma-dump" --entry 128)" = "$want" ]; do
    [ $(( $(now_ms) - t0 )) -gt 10000 ] && { ok=0; break; }
  done
  echo $(( $(now_ms) - t0 )) >>"$T/ours.txt"
done
invoke filter_reset >/dev/null
# The test hook's own round trip (a command that does nothing), so the filter's share can be told.
: >"$T/floor.txt"
for i in $(seq 1 "$RUNS"); do
  t0=$(now_ms)
  invoke app_window_engaged >/dev/null
  echo $(( $(now_ms) - t0 )) >>"$T/floor.txt"
done
: >"$T/peer.txt"
prev=$("$BIN/gamma-dump" --entry 128)
for i in $(seq 1 "$RUNS"); do
  t0=$(now_ms)
  timeout 10 xrandr --output screen --gamma "1:1:$(printf '0.%02d' $((40 + i)))"
  seen=$("$BIN/gamma-dump" --entry 128)
  [ "$seen" != "$prev" ] || ok=0
  prev=$seen
  echo $(( $(now_ms) - t0 )) >>"$T/peer.txt"
done
echo "identity" >&7

# 2. Switching: the game and another window in front by turns.
cp "$(command -v xmessage)" "$T/r5varo.exe"
"$T/r5varo.exe" -title r5game -geometry 400x200+100+100 game >/dev/null 2>&1 & GAME=$!
xmessage -title desk -geometry 400x200+700+100 other >/dev/null 2>&1 & OTHER=$!
game_win=$(wait_for_window '^r5game$' 20)
other_win=$(wait_for_window '^desk$' 20)
invoke filter_autoswitch '{"config":{"enabled":true,"desktop":{},"per_game":{"r5varo.exe":{"gamma":10}}}}' >/dev/null
thread_ticks() {
  local t total=0
  for t in /proc/"$APID"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "color-filter-au" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$t/stat")))
  done
  echo "$total"
}
want_game=$(gamma_entry 10)
switches=0
c0=$(thread_ticks)
end=$(($(mono_s) + SECS))
turn=0
while [ "$(mono_s)" -lt "$end" ]; do
  if [ $((turn % 2)) = 0 ]; then win=$game_win want=$want_game; else win=$other_win want="red=32896 green=32896 blue=32896"; fi
  timeout 5 xdotool windowactivate "$win" 2>/dev/null
  sleep 2
  [ "$("$BIN/gamma-dump" --entry 128)" = "$want" ] && switches=$((switches + 1))
  turn=$((turn + 1))
done
c1=$(thread_ticks)
invoke filter_autoswitch '{"config":{"enabled":false,"desktop":{}}}' >/dev/null
[ "$switches" -ge $((turn * 3 / 4)) ] || ok=0
# The peer: a poller asking for the window in front once a second, as long.
# Its cost is its own and its children's CPU, as bash's `times` reports them at the end.
bash -c 'end=$((SECONDS + '"$SECS"')); while [ $SECONDS -lt $end ]; do xprop -root _NET_ACTIVE_WINDOW >/dev/null; sleep 1; done; times' \
  >"$T/poll.times" &
POLL=$!
wait "$POLL"
POLL=
peer_s=$(awk '{ for (i = 1; i <= NF; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } } END { printf "%.2f", t }' "$T/poll.times")
req=$(grep -ho '自动切换线程：每轮 X 请求 [0-9.]* 次' "$LOCALAPPDATA"/com.varotoolkit.desktop/logs/* 2>/dev/null | tail -1 | tr -dc '0-9.')

if [ "$ok" != 1 ]; then
  echo "a read-back did not show the value asked for (or switching missed its windows: $switches of $turn); no figures"
  exit 1
fi
hz=$(getconf CLK_TCK)
printf 'apply latency, median of %d (ms):    varo-vodorez %s (the test hook round trip alone: %s)    xrandr --gamma %s\n' \
  "$RUNS" "$(median <"$T/ours.txt")" "$(median <"$T/floor.txt")" "$(median <"$T/peer.txt")"
printf 'CPU over %d s, focus change every 2 s: color-filter-autoswitch %.2f s    xprop poller (1/s) %s s\n' "$SECS" \
  "$(echo "$((c1 - c0)) / $hz" | bc -l)" "$peer_s"
printf 'X requests per switching cycle:        %s\n' "${req:-unknown}"
printf 'focus changes followed:                %d of %d\n' "$switches" "$turn"

#!/usr/bin/env bash
# Display colour and custom resolutions as a player meets them, on a private 1920x1080 display with
# openbox: a filter read back from the display's gamma ramp and taken off again, another program's
# ramp left alone at start, a filter healed after a kill, automatic switching by the window in
# front, a custom resolution seen by a second client and kept across a restart, and the scripted
# driver's vibrance and refusals.
#   display.sh <folder of varo-vodorez and gamma-dump>
source "$(dirname "$0")/app_lib.sh"
app_script_start "$0" "$@"
BIN=$1
app_env
start_display || { echo "no display"; exit 1; }

DIR=$LOCALAPPDATA/com.varotoolkit.desktop
BASELINE=$DIR/color-filter-baseline.json
MODES=$DIR/custom-modes.json
GAME= OTHER=

invoke() {  # invoke <command> [args json] -> the answer's value (or the error object)
  local r a=${2:-}
  [ -n "$a" ] || a='{}'
  r=$(hook "$(jq -nc --arg c "$1" --argjson a "$a" '{op:"invoke",cmd:$c,args:$a}')")
  if [ "$(jq -r .ok <<<"$r")" = true ]; then jq -c .value <<<"$r"; else jq -c '{error:.error}' <<<"$r"; fi
}
ramp() { "$BIN/gamma-dump"; }
entry() { "$BIN/gamma-dump" --entry "$1"; }
# The entry of a gamma-only filter, as the ramp formula gives it.
gamma_entry() { python3 -c "import math; v=round(($1/255)**(2**($2/100))*65535); print(f'red={v} green={v} blue={v}')"; }
stop_app() {
  [ -n "$APID" ] || return 0
  kill "$APID" 2>/dev/null; wait_exit 15
  [ "$CODE" = 124 ] && { kill -9 "$APID" 2>/dev/null; wait "$APID" 2>/dev/null; APID=; }
}
wait_ramp() {  # wait_ramp <expected full dump file> <seconds>
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do
    [ "$(ramp)" = "$(cat "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_log() {  # wait_log <text> <seconds>
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do
    grep -qF "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
has_mode() { timeout 10 xrandr --verbose | grep -q "^  varo-1280x720@60 "; }
# A night-light stand-in that stays connected and lays the ramps it is told (Xvfb answers a ramp
# reliably only while the client that set it is connected).
mkfifo "$T/hold.in"
"$BIN/gamma-dump" --set identity --hold <"$T/hold.in" >"$T/hold.out" 2>&1 &
exec 7>"$T/hold.in"
lay() {  # lay <warm|identity>: until the stand-in has laid it
  local before; before=$(grep -c '^set$' "$T/hold.out")
  [ -n "$1" ] && echo "$1" >&7
  local end=$(($(mono_s) + 10))
  while [ "$(mono_s)" -lt "$end" ]; do
    [ "$(grep -c '^set$' "$T/hold.out")" -gt "$before" ] && return 0
    sleep 0.05
  done
  echo "the ramp stand-in did not lay $1: $(cat "$T/hold.out")" >&2
  return 1
}
end=$(($(mono_s) + 10))
until grep -q '^set$' "$T/hold.out" || [ "$(mono_s)" -ge "$end" ]; do sleep 0.05; done

# 1. A filter and its reset.
start_app || { echo "the program did not start"; exit 1; }
wait_log "无遗留滤镜，未改动显示" 30
ramp >"$T/before.txt"
check "gamma 100 is applied" [ "$(invoke filter_apply '{"params":{"gamma":100}}')" = '[]' ]
check "entry 128 of every channel is (128/255)^2 of full scale" [ "$(entry 128)" = "$(gamma_entry 128 100)" ]
check "the baseline is on disk while the filter is on" test -f "$BASELINE"
check "a reset answers null" [ "$(invoke filter_reset)" = null ]
check "the reset puts back the ramp from before, exactly" [ "$(ramp)" = "$(cat "$T/before.txt")" ]
check "the baseline file is gone after the reset" test ! -f "$BASELINE"
check "a fractional parameter is refused" bash -c "[[ '$(invoke filter_apply '{"params":{"gamma":1.5}}')' == *'invalid args'* ]]"
stop_app

# 2. Another program's ramp survives a start; a filter left by a kill is healed.
lay warm
ramp >"$T/warm.txt"
: >"$LOG"
start_app
check "the start-up heal leaves a ramp it did not lay" wait_log "无遗留滤镜，未改动显示" 30
check "the warm ramp is unchanged after the start" [ "$(ramp)" = "$(cat "$T/warm.txt")" ]
invoke filter_apply '{"params":{"brightness":40,"warmth":-30}}' >/dev/null
check "the filter is on" [ "$(ramp)" != "$(cat "$T/warm.txt")" ]
kill -9 "$APID"; wait "$APID" 2>/dev/null; APID=
check "the baseline outlives the kill" test -f "$BASELINE"
: >"$LOG"
start_app
check "the next start heals the left filter" wait_log "启动遗留滤镜自愈完成" 30
check "the warm ramp is back" [ "$(ramp)" = "$(cat "$T/warm.txt")" ]
check "the baseline file is gone after the heal" test ! -f "$BASELINE"

# 3. Automatic switching by the window in front.
lay identity
ramp >"$T/identity.txt"
cp "$(command -v xmessage)" "$T/r5varo.exe"
"$T/r5varo.exe" -title r5game -geometry 400x200+100+100 game >/dev/null 2>&1 & GAME=$!
xmessage -title desk -geometry 400x200+700+100 other >/dev/null 2>&1 & OTHER=$!
game_win=$(wait_for_window '^r5game$' 20)
other_win=$(wait_for_window '^desk$' 20)
check "switching is configured" [ "$(invoke filter_autoswitch '{"config":{"enabled":true,"desktop":{},"per_game":{"R5VARO":{"gamma":10}}}}')" = null ]
timeout 5 xdotool windowactivate "$game_win" 2>/dev/null
python3 - "$T/gamma10.txt" <<'PY'
import sys
rows = []
for name in ("red", "green", "blue"):
    rows.append(name + "".join(" %d" % round((i / 255) ** (2 ** 0.1) * 65535) for i in range(256)))
open(sys.argv[1], "w").write("\n".join(rows) + "\n")
PY
check "the game in front gets its gamma-10 filter" wait_ramp "$T/gamma10.txt" 15
timeout 5 xdotool windowactivate "$other_win" 2>/dev/null
check "another program in front gets the desktop's (none)" wait_ramp "$T/identity.txt" 15
timeout 5 xdotool windowactivate "$game_win" 2>/dev/null
wait_ramp "$T/gamma10.txt" 15
check "switching off answers null" [ "$(invoke filter_autoswitch '{"config":{"enabled":false,"desktop":{}}}')" = null ]
check "switching off takes the filter off at once" [ "$(ramp)" = "$(cat "$T/identity.txt")" ]
check "the window list names the game" bash -c "[[ '$(invoke filter_list_processes)' == *'\"r5varo.exe\"'* ]]"
check "the capture names the program in front" [ "$(invoke filter_capture_foreground '{"delayMs":0}')" = '"r5varo.exe"' ]
kill "$GAME" "$OTHER" 2>/dev/null; wait "$GAME" "$OTHER" 2>/dev/null; GAME= OTHER=

# 4. A custom resolution.
r=$(invoke nv_create_custom_resolution '{"width":1280,"height":720,"refresh":60}')
check "the mode is created and the display mode put back" bash -c "[[ '$r' == '\"已创建 1280×720@60Hz 选项，当前显示模式已恢复'* ]]"
check "a second client sees the mode on the output" has_mode
check "the screen is still 1920x1080" bash -c "timeout 10 xrandr | grep -q 'current 1920 x 1080'"
check "the mode is in custom-modes.json" [ "$(jq -r '.modes[0].name' "$MODES")" = "varo-1280x720@60" ]
check "too wide is refused" [ "$(invoke nv_create_custom_resolution '{"width":7681,"height":720,"refresh":60}')" = '{"error":"分辨率超出合理范围（320~7680）"}' ]
stop_app
start_app
check "after a restart the mode is there" has_mode
check "and the status lists it" [ "$(invoke nv_status | jq -c .custom_resolutions)" = '[[1280,720,60]]' ]
check "the delete answers" [ "$(invoke nv_delete_custom_resolution '{"width":1280,"height":720,"refresh":60}')" = '"已删除 1280×720"' ]
check "the mode is gone from the output" bash -c '! timeout 10 xrandr --verbose | grep -q "^  varo-1280x720@60 "'
check "and from the file" [ "$(jq '.modes | length' "$MODES")" = 0 ]
stop_app

# 5. The scripted driver: vibrance to its maximum, a timing the display refuses, a failed revert.
printf '%s' '{"displays":[{"name":"screen","dvc":[0,0,63,0]}],"mode_displays":[{"id":7}],"try_status":-204}' >"$T/drv1.json"
VARO_FAKE_NVDRV=$T/drv1.json start_app
invoke filter_apply '{"params":{"vibrance":100}}' >/dev/null
check "vibrance 100 reaches the driver's maximum" [ "$(invoke filter_status | jq -c .dvc_range)" = '[63,0,63,0]' ]
check "a refused timing names the reason" [ "$(invoke nv_create_custom_resolution '{"width":1280,"height":720,"refresh":60}')" = '{"error":"创建失败（驱动状态 -204）：显示器不支持该时序"}' ]
invoke filter_reset >/dev/null
check "the reset puts the captured vibrance back" [ "$(invoke filter_status | jq -c .dvc_range)" = '[0,0,63,0]' ]
stop_app
printf '%s' '{"displays":[{"name":"screen"}],"mode_displays":[{"id":7}],"revert_status":-1}' >"$T/drv2.json"
VARO_FAKE_NVDRV=$T/drv2.json start_app
check "a failed revert after a save says so" bash -c "[[ '$(invoke nv_create_custom_resolution '{"width":1280,"height":720,"refresh":60}')' == *'分辨率选项已保存，但恢复当前显示模式失败（状态 -1）'* ]]"
stop_app

exec 7>&-
finish

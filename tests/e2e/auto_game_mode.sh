#!/usr/bin/env bash
# The automatic game mode as a player meets it, in the running program on a private display: a
# stand-in game (a copy of sleep named r5varo.exe) and busy programs of this script's own (copies of
# yes); the mode is kept to this script's process tree and the power settings to a private /sys.
#   auto_game_mode.sh <folder of varo-vodorez>
source "$(dirname "$0")/app_lib.sh"
app_script_start "$0" "$@"
BIN=$1
app_env
start_display || { echo "no display"; exit 1; }

export VARO_TEST_AUTO_MODE_SCOPE=$$ VARO_TEST_SYSFS_ROOT=$T/sys VARO_TEST_LOGIND_BUS=unix:path=$T/no-logind
for n in 0 1 2 3; do
  mkdir -p "$T/sys/devices/system/cpu/cpufreq/policy$n"
  echo powersave >"$T/sys/devices/system/cpu/cpufreq/policy$n/scaling_governor"
  echo "performance powersave" >"$T/sys/devices/system/cpu/cpufreq/policy$n/scaling_available_governors"
done
mkdir -p "$T/sys/firmware/acpi"
echo balanced >"$T/sys/firmware/acpi/platform_profile"
echo "low-power balanced performance" >"$T/sys/firmware/acpi/platform_profile_choices"
cp -r "$T/sys" "$T/sys.seed"
PERF=$APPDATA/com.varotoolkit.desktop/performance
mkdir -p "$T/bin"
cp /bin/sleep "$T/bin/r5varo.exe"
for n in hog.exe hog2.exe discord.exe my.exe stuck.exe; do cp /usr/bin/yes "$T/bin/$n"; done
# The restore of this one program fails (test builds only): retried after 30 s and 60 s, then left.
export VARO_TEST_AUTO_MODE_RESTORE_FAIL=stuck.exe

invoke() {  # invoke <command> [args json] -> the answer's value (or {"error": …})
  local r a=${2:-}
  [ -n "$a" ] || a='{}'
  r=$(hook "$(jq -nc --arg c "$1" --argjson a "$a" '{op:"invoke",cmd:$c,args:$a}')")
  if [ "$(jq -r .ok <<<"$r")" = true ]; then jq -c .value <<<"$r"; else jq -c '{error:.error}' <<<"$r"; fi
}
# Every thread's nice and scheduling class, once each ("10 B" when lowered, "0 TS" when not).
threads() { ps -L -o nice=,cls= -p "$1" | awk '{print $1, $2}' | sort -u | tr '\n' ';'; }
wait_until() {  # wait_until <seconds> <command...>
  local end=$(($(mono_s) + $1)); shift
  while [ "$(mono_s)" -lt "$end" ]; do "$@" && return 0; sleep 0.5; done
  return 1
}
lowered() { [ "$(threads "$1")" = "10 B;" ]; }
normal() { [ "$(threads "$1")" = "0 TS;" ]; }
untouched() { ! journal_has "$1" && ! ps -L -o nice= -p "$1" | grep -qw 10; }
# The settings as seeded (the writer adds no line end, which the kernel does not ask for either).
sys_as_seeded() {
  local f
  for f in $(cd "$T/sys.seed" && find . -type f); do [ "$(cat "$T/sys.seed/$f")" = "$(cat "$T/sys/$f")" ] || return 1; done
}
journal_has() { jq -e --argjson p "$1" '.entries | map(.pid) | index($p) != null' "$PERF/auto-suppression.json" >/dev/null 2>&1; }
applied_lines() { grep -c '自动优化已应用：Competitive 模式 [0-9]* 项，退出游戏后自动还原' "$T/stderr.txt"; }
start_game() { "$T/bin/r5varo.exe" 600 & GAME=$!; }
busy() { "$T/bin/$1" >/dev/null & eval "$2=\$!"; }

start_app || { echo "the program did not start"; exit 1; }
start_game
busy hog.exe HOG
busy discord.exe COMPANION
busy my.exe MINE
# A busy program that owns a titled window on the display is left alone.
ffplay -loglevel quiet -window_title "Busy Window" -f lavfi -i "testsrc2=s=1280x720:r=60" & WINDOWED=$!
wait_for_window "^Busy Window$" 30 >/dev/null

# 1. Switched on: the hog is lowered on every thread, on record with its class, the plan applied once.
saved=$(invoke auto_game_mode_set_config '{"enabled":true,"whitelist":[" MY.EXE "],"optimizeMode":"competitive"}')
check "saved whitelist" test "$(jq -c .whitelist <<<"$saved")" = '["my.exe"]'
check "the hog is lowered (nice 10, batch) on every thread" wait_until 60 lowered "$HOG"
check "the journal lists it" wait_until 10 journal_has "$HOG"
check "with its original class" test "$(jq -r --argjson p "$HOG" '.entries[] | select(.pid == $p) | .originalPriority' "$PERF/auto-suppression.json")" = 32
check "the plan applied" wait_until 30 test -f "$PERF/active-transaction.json"
check "governors tuned" test "$(cat "$T/sys/devices/system/cpu/cpufreq/policy0/scaling_governor")" = performance
status=$(invoke auto_game_mode_status)
check "status active" test "$(jq -r .active <<<"$status")" = true
check "one suppressed" test "$(jq -r .suppressedCount <<<"$status")" = 1
check "a window-owning program exempt" test "$(jq -r '.visibleWindowExempt >= 1' <<<"$status")" = true
for p in "$COMPANION" "$MINE" "$WINDOWED"; do check "never lowered: $(ps -o comm= -p "$p")" untouched "$p"; done
sleep 6  # one more pass of the same game
check "the app still runs" kill -0 "$APID"
check "the success line once" test "$(applied_lines)" = 1

# 2. The game exits: after the grace period the hog is given back and the journal removed; the
# exit check restores the transaction.
kill "$GAME"; wait "$GAME" 2>/dev/null
check "exit seen on record" wait_until 20 jq -e '.exitSeenAtUnixMs != null' "$PERF/auto-suppression.json"
check "the hog given back" wait_until 40 normal "$HOG"
check "the journal removed" wait_until 10 test ! -e "$PERF/auto-suppression.json"
check "the transaction restored" wait_until 20 test ! -e "$PERF/active-transaction.json"
check "/sys as seeded" sys_as_seeded

# 4. Switched off with two hogs lowered: both given back at once, the automatic transaction too.
start_game
busy hog2.exe HOG2
check "two lowered" wait_until 60 bash -c "$(declare -f threads lowered); lowered $HOG && lowered $HOG2"
check "the plan applied again for the new game" wait_until 30 test -f "$PERF/active-transaction.json"
check "its origin is auto" wait_until 10 jq -e '.origin == "auto" and .state == "applied"' "$PERF/active-transaction.json"
saved=$(invoke auto_game_mode_set_config '{"enabled":false,"whitelist":["my.exe"],"optimizeMode":"competitive"}')
check "answered with enabled false" test "$(jq -r .enabled <<<"$saved")" = false
check "both given back at once" bash -c "$(declare -f threads normal); normal $HOG && normal $HOG2"
check "the automatic transaction restored" test ! -e "$PERF/active-transaction.json"
check "settings in key order" test "$(jq -c 'keys_unsorted' "$PERF/auto-mode.json")" = '["enabled","whitelist","optimizeMode"]'
check "/sys as seeded again" sys_as_seeded

# Bad input: nothing runs, no restore either.
for bad in '{"enabled":true,"optimizeMode":5}' '{"enabled":true,"optimizeMode":{}}' '{"enabled":true,"optimizeMode":{"competitive":1}}' '{"enabled":true,"optimizeMode":"balanced"}'; do
  r=$(invoke auto_game_mode_set_config "$bad")
  check "refused: $bad" jq -e '.error != null' <<<"$r"
done
check "settings untouched" test "$(jq -r .enabled "$PERF/auto-mode.json")" = false

# 5. A program whose restore keeps failing: three tries 30 s and 60 s apart, one line, the entry
# kept; the tray's quit tries it once more.
invoke auto_game_mode_set_config '{"enabled":true,"whitelist":[],"optimizeMode":"competitive"}' >/dev/null
busy stuck.exe STUCK
check "the stuck program is lowered" wait_until 60 lowered "$STUCK"
kill "$GAME"; wait "$GAME" 2>/dev/null
attempts() { jq -r '.restoreFailures[0].attempts // 0' "$PERF/auto-suppression.json" 2>/dev/null; }
attempts_are() { [ "$(attempts)" = "$1" ]; }
check "a first failed restore" wait_until 40 attempts_are 1
check "a second after 30 s" wait_until 50 attempts_are 2
check "a third after 60 s" wait_until 80 attempts_are 3
check "the give-up line once" test "$(grep -c "自动游戏模式：恢复进程 stuck.exe（$STUCK）连续失败 3 次，已停止自动重试" "$T/stderr.txt")" = 1
sleep 11  # two more passes: no further try
check "no fourth try without force" test "$(attempts)" = 3
status=$(invoke auto_game_mode_status)
check "status lists the failure" test "$(jq -r '.restoreFailures[0].attempts, .restoreFailures[0].exeName' <<<"$status" | tr '\n' ' ')" = "3 stuck.exe "
check "the entry is kept" journal_has "$STUCK"
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 30
check "the program quit" test "$CODE" = 0
check "quit tried once more with force" grep -q "自动游戏模式：恢复进程 stuck.exe（$STUCK）连续失败 4 次" "$T/stderr.txt"

kill "$HOG" "$HOG2" "$COMPANION" "$MINE" "$WINDOWED" "$STUCK" 2>/dev/null
finish

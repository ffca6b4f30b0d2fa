#!/usr/bin/env bash
# The foundation as a user meets it: varo-invoke against a private app folder, logging into the
# app's own log (--app-log) so the log itself is what is checked.
set -u
BIN=${1:?bin dir}
SRC=${2:?source dir}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming
unset VARO_LOG_LEVEL
LOGS=$LOCALAPPDATA/com.varotoolkit.desktop/logs
pass=0 failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}

# The log path and a size after one call; every line in the specified shape.
"$BIN/varo-invoke" --app-log watchdog_state >/dev/null
info=$("$BIN/varo-invoke" --app-log logs_info)
check "logs_info path" test "$(jq -r .path <<<"$info")" = "$LOGS/varo-vodorez.log"
check "logs_info size" test "$(jq -r .size <<<"$info")" -gt 0
check "line format" bash -c "grep -vP '^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] [A-Z]{4,5} +\S.{11,} ' '$LOGS/varo-vodorez.log' | (! grep -q .)"

# Debug level with surrounding spaces: separate debug file and the notice in the main log.
VARO_LOG_LEVEL=' Debug ' "$BIN/varo-invoke" --app-log watchdog_state '{}' >/dev/null
check "debug file" test -s "$LOGS/varo-toolkit-debug.log"
check "debug notice" grep -q "详细诊断已开启（VARO_LOG_LEVEL），写入 $LOGS/varo-toolkit-debug.log（独立轮转，不挤占主日志历史）" "$LOGS/varo-vodorez.log"
check "debug line not in main" bash -c "! grep -q 'DEBUG' '$LOGS/varo-vodorez.log'"

# Rotation of a full log on the next line.
head -c 2097152 /dev/zero | tr '\0' 'x' >"$LOGS/varo-vodorez.log"
for g in 1 2 3; do echo "generation $g" >"$LOGS/varo-vodorez.log.$g"; done
"$BIN/varo-invoke" --app-log watchdog_state >/dev/null
check "rotated .1" test "$(stat -c %s "$LOGS/varo-vodorez.log.1")" = 2097152
check "rotated .2" grep -qx "generation 1" "$LOGS/varo-vodorez.log.2"
check "rotated .3" grep -qx "generation 2" "$LOGS/varo-vodorez.log.3"
check "new main" grep -q "命令行调用：watchdog_state" "$LOGS/varo-vodorez.log"

# The tail: bounded, starting after a line feed.
"$BIN/varo-invoke" --app-log logs_info >/dev/null  # a second line in the fresh main log
"$BIN/varo-invoke" --app-log logs_tail '{"maxBytes":5000000}' | jq -j . >"$T/tail"
check "tail bounded" test "$(stat -c %s "$T/tail")" -le 2097152
check "tail starts at a line" test "$(head -c 1 "$T/tail")" = "["

# The command table.
check "golden table" diff <("$BIN/varo-invoke" --app-log --list) "$SRC/app/tests/command_table.golden"
check "213 commands" test "$("$BIN/varo-invoke" --app-log --list | wc -l)" = 213
check "73 sync" test "$("$BIN/varo-invoke" --app-log --list | cut -f2 | grep -cx sync)" = 73
out=$("$BIN/varo-invoke" --app-log Logs_info); code=$?
check "wrong case not found" test "$out|$code" = '"Command Logs_info not found"|2'
out=$("$BIN/varo-invoke" --app-log set_watchdog_enabled --raw 'xyz'); code=$?
check "bytes payload" test "$out|$code" = '"程序未能读取界面发来的参数「enabled」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志\n详情：invalid args `enabled` for command `set_watchdog_enabled`: command set_watchdog_enabled expected a value for key enabled but the IPC call used a bytes payload\n"|1'

# The watchdog switch file.
"$BIN/varo-invoke" --app-log set_watchdog_enabled '{"enabled":false}' >/dev/null
check "switch file" test "$(cat "$LOCALAPPDATA/com.varotoolkit.desktop/watchdog-state.json")" = '{"enabled":false}'
check "switch read" test "$("$BIN/varo-invoke" --app-log watchdog_state)" = '{"enabled":false}'
printf '{"enabled":fal' >"$LOCALAPPDATA/com.varotoolkit.desktop/watchdog-state.json"
check "corrupt reads on" test "$("$BIN/varo-invoke" --app-log watchdog_state)" = '{"enabled":true}'
# A cut switch is no switch: moved aside, whole, with one line, and the next save writes anew.
check "corrupt set aside" test "$(cat "$LOCALAPPDATA"/com.varotoolkit.desktop/watchdog-state.json.corrupt-* 2>/dev/null)" = '{"enabled":fal'
check "corrupt said" grep -q '心跳监测开关文件 watchdog-state.json 无法使用' "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log"
"$BIN/varo-invoke" --app-log set_watchdog_enabled '{"enabled":false}' >/dev/null
check "saved again after the set-aside" test "$("$BIN/varo-invoke" --app-log watchdog_state)" = '{"enabled":false}'

echo "foundation: $pass passed, $failed failed"
test "$failed" = 0

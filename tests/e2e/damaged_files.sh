#!/usr/bin/env bash
# The program started over a FIFO where its log is and one where its data-protection key is: a
# plain open waits on a FIFO until someone reads it, so either held the start (or the window, at
# the first protected read) for good, and SIGTERM with it. Each start must show the window, say
# what it found, and end on SIGTERM.
#   damaged_files.sh <folder of varo-vodorez>
set -u
source "$(dirname "$0")/app_lib.sh"
app_script_start "$0" "$@"
BIN=${1:?bin dir}
app_env
start_display
DIR=$LOCALAPPDATA/com.varotoolkit.desktop

# The page answers a command (the hook's socket waits 20 s at most): a window frozen on the key
# fails here instead of hanging. A window that has mapped may not have loaded its page yet (a busy
# machine takes its time): asked again until a deadline, not once.
page_answers() {
  local end=$(($(mono_s) + 30))
  while [ "$(mono_s)" -lt "$end" ]; do
    [ "$(page_eval main 'return typeof (await window.__VARO__.invoke("logs_info")).path')" = '"string"' ] && return 0
    sleep 0.2
  done
  return 1
}
ends_on_sigterm() {
  kill -TERM "$APID" 2>/dev/null
  wait_exit 20
  [ "$CODE" != 124 ]
}

# 1. A FIFO under the log's name: set aside, a new log started whose first line says so.
mkdir -p "$DIR/logs"
mkfifo "$LOG"
start_app
check "FIFO log: the app starts" test -S "$VARO_TEST_HOOK_SOCKET"
WID=$(wait_for_window '^Varo Vodorez$' 30)
check "FIFO log: the window maps" test -n "$WID"
check "FIFO log: the page answers" page_answers
check "FIFO log: a new log is a regular file" test -f "$LOG" -a ! -p "$LOG"
check "FIFO log: its first line says what was set aside" \
  bash -c "test -f '$LOG' && head -1 '$LOG' | grep -q 'WARN  applog       日志文件 varo-vodorez.log 无法使用（是一个命名管道，不是普通文件），已移至 .*varo-vodorez.log.corrupt-[0-9]*；已新建日志'"
check "FIFO log: the FIFO is kept aside" bash -c "ls '$DIR/logs'/varo-vodorez.log.corrupt-* >/dev/null && test -p \"\$(ls '$DIR/logs'/varo-vodorez.log.corrupt-* | head -1)\""
check "FIFO log: the app ends on SIGTERM" ends_on_sigterm
[ -n "$APID" ] && { kill -9 "$APID" 2>/dev/null; wait "$APID" 2>/dev/null; APID=; }

# 2. A FIFO under the key's name: the protected reads are refused with a sentence, nothing waits.
rm -rf "$DIR/logs" "$DIR/protect.key"
mkfifo "$DIR/protect.key"
start_app
check "FIFO key: the app starts" test -S "$VARO_TEST_HOOK_SOCKET"
WID=$(wait_for_window '^Varo Vodorez$' 30)
check "FIFO key: the window maps" test -n "$WID"
check "FIFO key: the page answers" page_answers
said() { for _ in $(seq 100); do grep -q '无法取得数据保护主密钥：密钥文件不可用（.*protect.key）：是一个命名管道，不是普通文件' "$LOG" && return 0; sleep 0.1; done; return 1; }
check "FIFO key: the log says what stands there" said
check "FIFO key: the FIFO is left as it is" test -p "$DIR/protect.key"
check "FIFO key: the app ends on SIGTERM" ends_on_sigterm
[ -n "$APID" ] && { kill -9 "$APID" 2>/dev/null; wait "$APID" 2>/dev/null; APID=; }
finish

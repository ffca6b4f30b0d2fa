#!/usr/bin/env bash
# The run script as a user meets it in a terminal: started without a display, then Ctrl-C, which a
# terminal sends to the whole foreground process group. Every time the app must quit through its
# normal path (the session-end line last in its log), the script must exit 0, and the private
# display and session bus it started must be gone. Also: the app alone without any display says so
# in one line and fails.
set -u
BIN=${1:?bin dir}
SRC=${2:?source dir}
T=$(mktemp -d)
source "$(dirname "$0")/app_lib.sh"
RPID=
trap run_script_cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export TMPDIR=$T
# The script writes its screenshot into the build folder it runs from: give it one of our own.
mkdir -p "$T/build" && ln -s "$BIN" "$T/build/bin"

for i in 1 2 3 4 5 6; do
  rm -rf "$T/local" "$T/roaming" "$T/run" "$T/home"
  app_env
  OUT=$T/run-$i.txt
  # setsid: the script leads a process group of its own, as the shell's foreground job would.
  VARO_BUILD_DIR=$T/build setsid bash "$SRC/scripts/run-app" >"$OUT" 2>&1 </dev/null &
  RPID=$!
  for _ in $(seq 600); do grep -q '^Ctrl-C quits.' "$OUT" && break; kill -0 $RPID 2>/dev/null || break; sleep 0.1; done
  check "run $i: the app is up" grep -q '^Ctrl-C quits.' "$OUT"
  check "run $i: screenshot written" test -s "$T/build/varo-vodorez-screenshot.png"
  # A page not painted yet is one flat rectangle on the black display: a handful of colours. The
  # painted page (text, icons, the sidebar) has hundreds.
  colours=$(convert "$T/build/varo-vodorez-screenshot.png" -format %k info: 2>/dev/null)
  check "run $i: the screenshot shows the painted page ($colours colours)" test "${colours:-0}" -gt 100
  # The helpers the script started (display, bus, window manager) are its children.
  HELPERS=$(pgrep -P "$RPID" | tr '\n' ' ')
  sleep 0.5
  kill -INT -- "-$RPID"
  code=124
  for _ in $(seq 300); do kill -0 $RPID 2>/dev/null || break; sleep 0.1; done
  if ! kill -0 $RPID 2>/dev/null; then wait $RPID; code=$?; RPID=; fi
  check "run $i: the script exits 0 after Ctrl-C (got $code)" test "$code" = 0
  check "run $i: the log ends with the session-end line" bash -c "[[ \$(grep -v '^\s*$' '$LOG' | tail -1) == *'本次会话结束（正常退出）' ]]"
  left=
  for p in $HELPERS; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
  check "run $i: the display, bus and window manager are gone (left:$left)" test -z "$left"
  check "run $i: no session bus left" test -z "$(pgrep -f "dbus-daemon.*$T/")"
  [ "$failed" = 0 ] || { cat "$OUT"; break; }
done

# Without any display: one clear line, a failing exit code, no crash report.
rm -rf "$T/local" "$T/roaming" "$T/run" "$T/home"
app_env
timeout 30 "$BIN/varo-vodorez" >"$T/nodisplay.out" 2>"$T/nodisplay.err"
code=$?
check "no display: fails (got $code)" bash -c "[ $code -ne 0 ] && [ $code -ne 124 ] && [ $code -ne 101 ]"
check "no display: one line on stderr" test "$(grep -c . "$T/nodisplay.err")" = 1
check "no display: says so" grep -q '无法打开图形显示' "$T/nodisplay.err"
check "no display: no crash wording" bash -c "! grep -qi 'panicked' '$T/nodisplay.err'"
cat "$T/nodisplay.err"
finish

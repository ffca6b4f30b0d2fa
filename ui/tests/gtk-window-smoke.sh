#!/usr/bin/env bash
# The real app window under Xvfb shows the embedded web UI: frameless window, title bar, sidebar
# sections and entries, "设置" pinned, the version line and the default view; a screenshot of the
# screen is kept. Reads the page through the program's test hook (test builds).
#   gtk-window-smoke.sh <dir with varo-vodorez> <artifacts dir>
# Registered by ui/CMakeLists.txt as e2e.webui_window whenever the build has the desktop program.
set -u
BIN=${1:?bin dir}
OUT=${2:?artifacts dir}
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
T=$(mktemp -d)
XPID= OPID= APID=
cleanup() {
  [ -n "$APID" ] && kill "$APID" 2>/dev/null && sleep 0.5 && kill -9 "$APID" 2>/dev/null
  [ -n "$OPID" ] && kill "$OPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$OUT" "$T/run" && chmod 700 "$T/run"
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_RUNTIME_DIR=$T/run HOME=$T/home
export VARO_TEST_HOOK_SOCKET=$T/hook.sock VARO_TEST_HOOK_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else failed=$((failed + 1)); echo "FAIL $what"; fi
}

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ XPID <&3
read -r DNUM <&3
export DISPLAY=:$DNUM
openbox >/dev/null 2>&1 & OPID=$!
sleep 0.5

hook() {  # hook '<json without token>' -> answer JSON
  python3 - "$1" <<'PY'
import json, os, socket, sys
req = json.loads(sys.argv[1]); req["token"] = os.environ["VARO_TEST_HOOK_TOKEN"]
s = socket.socket(socket.AF_UNIX); s.settimeout(20); s.connect(os.environ["VARO_TEST_HOOK_SOCKET"])
s.sendall((json.dumps(req) + "\n").encode())
buf = b""
while not buf.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk: break
    buf += chunk
print(buf.decode().strip())
PY
}
page() { hook "$(jq -nc --arg js "$1" '{op:"eval",window:"main",js:$js}')" | jq -c .value; }

"$BIN/varo-vodorez" >"$T/stdout.txt" 2>"$T/stderr.txt" &
APID=$!
for _ in $(seq 100); do [ -S "$VARO_TEST_HOOK_SOCKET" ] && break; sleep 0.1; done
WID=
for _ in $(seq 100); do
  WID=$(xdotool search --onlyvisible --name '^Varo Vodorez$' 2>/dev/null | head -1)
  [ -n "$WID" ] && break
  sleep 0.1
done
check "main window shown" test -n "$WID"
for _ in $(seq 100); do
  [ "$(page "return document.querySelector('[data-version]')?.textContent || ''")" = '"v0.3.43 内测版"' ] && break
  sleep 0.1
done

check "title bar" test "$(page "return document.querySelector('.titlebar__name').textContent")" = '"Varo Vodorez"'
check "window buttons" test "$(page "return [...document.querySelectorAll('.winbtn')].map(b => b.title)")" = '["最小化","最大化","关闭到托盘"]'
check "sections" test "$(page "return [...document.querySelectorAll('.sidebar__section-name')].map(e => e.textContent)")" = '["情报","配置","系统"]'
check "entries" test "$(page "return document.querySelectorAll('.sidebar__list [data-nav]').length")" = 17
check "settings pinned" test "$(page "return document.querySelector('.sidebar__pinned [data-nav]').textContent.trim()")" = '"设置"'
check "version line" test "$(page "return document.querySelector('[data-version]').textContent")" = '"v0.3.43 内测版"'
check "default view" test "$(page "return document.querySelector('[aria-current=page]').dataset.nav")" = '"data"'
check "brand mark loaded" test "$(page "return document.querySelector('.titlebar__logo').naturalWidth > 0")" = true
check "bridge transport" test "$(page "return typeof window.__VARO_TEST__")" = '"undefined"'
check "no native frame" bash -c "! xprop -id '$WID' _NET_FRAME_EXTENTS 2>/dev/null | grep -q '= [1-9]'"

sleep 0.5
import -window root "$OUT/gtk-window.png"
check "screenshot written" test -s "$OUT/gtk-window.png"
check "screenshot not blank" test "$(convert "$OUT/gtk-window.png" -format %k info:)" -gt 50
echo "screenshot: $OUT/gtk-window.png"
[ "$failed" = 0 ] || { echo "--- stderr"; tail -20 "$T/stderr.txt"; }
exit "$failed"

#!/usr/bin/env bash
# The share player window in the real program: opening a viewer link (with a screenshot), a dead
# server that comes up while the player retries, the loopback form of this machine's own LAN link,
# a link to another machine that never reaches a local port, and closing. Runs in a private network
# namespace whose loopback also carries 10.77.0.1 (this machine's "LAN" address here), on a private
# display and session bus.
#   player.sh <bin dir> <output dir>
set -u
BIN=${1:?bin dir}
OUT=${2:?output dir}
if [ -z "${VARO_E2E_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then echo "player: needs root for a private network namespace; skipped"; exit 0; fi
  exec env VARO_E2E_IN_NETNS=1 unshare -n -- bash "$0" "$@"
fi
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  ip link set lo up
  ip addr add 10.77.0.1/32 dev lo
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
T=$(mktemp -d)
source "$(dirname "$0")/app_lib.sh"
VPIDS=()
cleanup() {
  for p in "${VPIDS[@]}"; do kill "$p" 2>/dev/null; done
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$OUT"
app_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
start_display

# A stand-in viewer server: the health document and a page per room; every request is written down.
viewer() {  # viewer <port> -> starts it in the background
  python3 - "$1" "$T/viewer-requests.txt" >/dev/null 2>&1 <<'PY' &
import http.server, sys
port, log = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f: f.write(self.path + "\n")
        if self.path == "/healthz":
            body, kind = b'{"ok":true}', "application/json"
        elif self.path.startswith("/r/"):
            room = self.path[3:].split("?")[0]
            body = ('<!doctype html><meta charset="utf-8"><title>观众页</title>'
                    '<body style="background:#123;color:#fff;font:48px sans-serif">'
                    '<h1 id="room">观众页 ' + room + '</h1></body>').encode()
            kind = "text/html; charset=utf-8"
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("0.0.0.0", port), H).serve_forever()
PY
  VPIDS+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/healthz" && return 0; sleep 0.1; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
open_player() {  # open_player <url> -> the command's answer
  hook "$(jq -nc --arg u "$1" '{op:"invoke",window:"main",cmd:"share_player_open",args:{url:$u}}')"
}
player_room() { page_eval share-player "return document.querySelector('#room')?.textContent || location.href"; }

start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 10)"

# 1. A viewer link opens in the player window.
P1=$(free_port)
check "viewer server up" viewer "$P1"
answer=$(open_player "  http://127.0.0.1:$P1/r/demo?k=abc123  ")
check "opened" test "$(jq -c .value <<<"$answer")" = "{\"status\":\"opened\",\"room\":\"demo\",\"url\":\"http://127.0.0.1:$P1/r/demo?k=abc123\"}"
PWID=$(wait_for_window '^分享观看$' 10)
check "player window maps" test -n "$PWID"
wait_page share-player
check "player shows the viewer page" test "$(player_room)" = '"观众页 demo"'
check "player has no bridge" test "$(page_eval share-player "return [typeof window.__VARO__, !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varo)]")" = '["undefined",false]'
eval "$(xdotool getwindowgeometry --shell "$PWID")"
check "player is 960×540" test "${WIDTH}x${HEIGHT}" = 960x540
sleep 0.5
timeout 30 import -window root "$OUT/share-player.png"
check "screenshot written" test -s "$OUT/share-player.png"
check "screenshot not blank" test "$(convert "$OUT/share-player.png" -format %k info:)" -gt 50
echo "screenshot: $OUT/share-player.png"
check "open logged without the access code" grep -q "INFO  share_player 打开播放器 room=demo probe=reachable secureUpgrade=false url=http://127.0.0.1:$P1/r/demo?k=\*\*\*" "$LOG"
check "access code not in the log" bash -c "! grep -q abc123 '$LOG'"

# 2. A dead server: the player retries every 8 s and takes over when the server comes up.
P2=$(free_port)
answer=$(open_player "http://127.0.0.1:$P2/r/late")
check "opened unreachable" test "$(jq -r .value.status <<<"$answer")" = opened_unreachable
check "same window re-pointed" test "$(xdotool search --onlyvisible --name '^分享观看$' | wc -l)" = 1
for _ in $(seq 100); do grep -q "页面加载失败，重试看护已启动（每 8s 重载）：chrome-error://" "$LOG" && break; sleep 0.1; done
check "retry watch started" grep -q "页面加载失败，重试看护已启动（每 8s 重载）：chrome-error://" "$LOG"
check "viewer server comes up late" viewer "$P2"
for _ in $(seq 200); do grep -q "观众页已接管，重试看护停止" "$LOG" && break; sleep 0.1; done
check "viewer page took over" grep -q "观众页已接管，重试看护停止" "$LOG"
check "player shows the late room" test "$(player_room)" = '"观众页 late"'
check "retry line written once" test "$(grep -c "重试看护已启动" "$LOG")" = 1

# 3. This machine's own LAN link opens in its loopback form.
answer=$(open_player "http://10.77.0.1:$P1/r/own?k=mine42")
check "secure upgrade" test "$(jq -c .value <<<"$answer")" = "{\"status\":\"opened\",\"room\":\"own\",\"url\":\"http://127.0.0.1:$P1/r/own?k=mine42\"}"
check "upgrade logged" grep -q "secureUpgrade=true url=http://127.0.0.1:$P1/r/own?k=\*\*\*" "$LOG"

# 4. Another machine's link is never tried on this machine's port: its access code stays with it.
answer=$(open_player "http://10.77.0.2:$P1/r/theirs?k=theirs99")
check "other machine not upgraded" test "$(jq -c .value <<<"$answer")" = "{\"status\":\"opened_unreachable\",\"room\":\"theirs\",\"url\":\"http://10.77.0.2:$P1/r/theirs?k=theirs99\"}"
sleep 1
check "their access code never reached a local server" bash -c "! grep -q theirs '$T/viewer-requests.txt'"

# 5. Window commands, closing, and the event to the UI.
hook '{"op":"events"}' >/dev/null
inv() { hook "$(jq -nc --arg c "$1" --argjson a "$2" '{op:"invoke",window:"main",cmd:$c,args:$a}')"; }
check "top-most" test "$(inv share_player_set_topmost '{"enabled":true}' | jq -c .)" = '{"ok":true,"value":null}'
check "full screen" test "$(inv share_player_fullscreen '{"enabled":true}' | jq -c .)" = '{"ok":true,"value":null}'
check "reload" test "$(inv share_player_reload '{}' | jq -c .)" = '{"ok":true,"value":null}'
check "close" test "$(inv share_player_close '{}' | jq -c .)" = '{"ok":true,"value":null}'
for _ in $(seq 30); do [ -z "$(xdotool search --onlyvisible --name '^分享观看$' 2>/dev/null)" ] && break; sleep 0.1; done
check "player window gone" test -z "$(xdotool search --onlyvisible --name '^分享观看$' 2>/dev/null)"
check "one closed event to main" test "$(hook '{"op":"events"}' | jq -c '[.value[] | select(.event == "share-player-closed")]')" = '[{"target":"main","event":"share-player-closed","payload":null}]'
check "reload without a window" test "$(inv share_player_reload '{}' | jq -r .error)" = "播放器窗口未打开"
check "bad link refused" test "$(open_player "http://example.com/r/x" | jq -r .error)" = "仅支持本工具箱分享链接：host 须为局域网地址、127.0.0.1 或 *.trycloudflare.com"

hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 10
check "quit exits 0" test "$CODE" = 0
finish

#!/usr/bin/env bash
# The desktop program as a new user meets it: a private Xvfb display with openbox, a private app
# folder, a private session bus; windows are found and driven with xdotool, tray items are pressed
# through the test hook.
set -u
BIN=${1:?bin dir}
OUT=${2:?output dir}
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
T=$(mktemp -d)
source "$(dirname "$0")/app_lib.sh"
cleanup() {
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$OUT"
app_env
BOUNDS=$LOCALAPPDATA/com.varotoolkit.desktop/window-bounds.json
start_display

wait_window() { wait_for_window '^Varo Vodorez$' "$1"; }  # wait_window <seconds> -> prints the window id
last_line() { grep -v '^\s*$' "$LOG" | tail -1; }
# 1. First start: one window titled "Varo Vodorez" within 10 s, showing the web UI; a command
#    called from the page reaches the program.
start_app
WID=$(wait_window 10)
check "main window maps within 10 s" test -n "$WID"
count_windows() { xdotool search --onlyvisible --name '^Varo Vodorez$' 2>/dev/null | wc -l; }
for _ in $(seq 10); do n=$(count_windows); [ "$n" = 1 ] && break; sleep 0.1; done
[ "$n" = 1 ] || for w in $(xdotool search --onlyvisible --name '^Varo Vodorez$'); do xwininfo -id "$w" | head -12; done
check "exactly one window" test "$n" = 1
for _ in $(seq 50); do [ "$(page_eval main "return document.querySelector('[data-version]')?.textContent || ''")" = '"v0.3.43 内测版"' ] && break; sleep 0.1; done
check "page shows the web UI with the app version" test "$(page_eval main "return document.querySelector('[data-version]').textContent")" = '"v0.3.43 内测版"'
check "a command from the page names the log" bash -c "[[ \$1 == *varo-vodorez.log* ]]" _ "$(page_eval main "return (await window.__VARO__.invoke('logs_info')).path")"
check "title bar and window buttons" test "$(page_eval main "return [document.querySelector('.titlebar__name').textContent, ...[...document.querySelectorAll('.winbtn')].map(b => b.title)]")" = '["Varo Vodorez","最小化","最大化","关闭（隐藏到托盘；没有托盘图标时最小化）"]'
check "sidebar sections" test "$(page_eval main "return [...document.querySelectorAll('.sidebar__section-name')].map(e => e.textContent)")" = '["情报","配置","系统"]'
check "sidebar entries" test "$(page_eval main "return document.querySelectorAll('.sidebar__list [data-nav]').length")" = 17
check "settings pinned" test "$(page_eval main "return document.querySelector('.sidebar__pinned [data-nav]').textContent.trim()")" = '"设置"'
check "default view" test "$(page_eval main "return [document.querySelector('[aria-current=page]').dataset.nav, document.querySelector('#main-content h1').textContent]")" = '["data","地图轮换"]'
check "brand mark loaded" test "$(page_eval main "return document.querySelector('.titlebar__logo').naturalWidth > 0")" = true
timeout 30 import -window root "$OUT/shell-first-start.png"
check "screenshot written" test -s "$OUT/shell-first-start.png"
check "screenshot not blank" test "$(convert "$OUT/shell-first-start.png" -format %k info:)" -gt 50
echo "screenshot: $OUT/shell-first-start.png"
check "start line" grep -q "INFO  app          Varo Vodorez 0.3.43 启动（.*）；日志：$LOG" "$LOG"
check "environment line" grep -q "INFO  env          启动环境：版本=0.3.43 · OS=.* · 管理员=" "$LOG"
check "icon-refresh report" grep -qx "=== 本次运行 0.3.43，上次运行 (无记录) ===" "$LOCALAPPDATA/com.varotoolkit.desktop/icon-refresh.log"
check "no previous-session warning on a first start" bash -c "! grep -q 上次会话未按正常退出流程结束 '$LOG'"
# The picture codecs of match recognition (and the ninety libraries they bring) load with the first
# screenshot, never with the window.
check "picture codecs not loaded at start" bash -c "grep -q libwebkit2gtk /proc/$APID/maps && ! grep -q libopencv_imgcodecs /proc/$APID/maps"
# Nor OpenCV itself and the LAPACK, BLAS and TBB it brings: the vision module loads them.
check "OpenCV not loaded at start" bash -c "grep -q libwebkit2gtk /proc/$APID/maps && ! grep -qE 'libopencv|liblapack|libtbb|libvaro-vision' /proc/$APID/maps"
# Nor is libcurl (a dozen libraries with it) among what exec loads: the first client loads it.
check "network library loaded on first use" bash -c "! readelf -d '$BIN/varo-vodorez' | grep -q 'NEEDED.*libcurl'"
# Nor libarchive (with its ACL and compression libraries): the first archive unpacked loads it.
check "archive library loaded on first use" bash -c "grep -q libwebkit2gtk /proc/$APID/maps && ! grep -q libarchive /proc/$APID/maps"
# The tray's indicator library loads with the tray, locally: it is mapped, but exec does not load it.
check "indicator library loaded with the tray" bash -c "grep -q libayatana-appindicator /proc/$APID/maps && ! readelf -d '$BIN/varo-vodorez' | grep -q 'NEEDED.*appindicator'"

# The bridge judges a call by the frame that makes it: a frame of a foreign origin in the program's
# own page (here sandboxed, so of no origin of its own) is refused however it calls, and the log
# says so; the page's own call goes on working. The frame's code is its own page script.
hook "$(jq -nc --arg js "$(cat <<'JS'
if (window !== window.top) {
  const body = JSON.stringify({ cmd: 'logs_info', args: {} });
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varo;
  const direct = h ? h.postMessage(body).then(String, e => 'error: ' + e) : Promise.resolve('no handler');
  const relayed = new Promise(resolve => {
    document.addEventListener('varo-bridge-reply', e => resolve(JSON.parse(e.detail).text));
    document.dispatchEvent(new CustomEvent('varo-bridge-call', { detail: JSON.stringify({ id: 1, body }) }));
  });
  Promise.all([direct, relayed]).then(a => parent.postMessage(JSON.stringify({ origin: self.origin, answers: a }), '*'));
}
JS
)" '{op:"frame-script",window:"main",js:$js}')" >/dev/null
frame_answers() {  # frame_answers <sandbox attribute or "-"> -> what the frame's calls were answered
  page_eval main "return await new Promise(resolve => {
    const f = document.createElement('iframe');
    if ('$1' !== '-') f.setAttribute('sandbox', '$1');
    f.src = '/frame-probe-$RANDOM';
    window.addEventListener('message', e => { if (e.source === f.contentWindow) { f.remove(); resolve(JSON.parse(e.data)); } });
    document.body.appendChild(f);
  })"
}
refused='"{\"ok\":false,\"error\":\"Command logs_info not allowed by ACL\"}"'
# The answer's members in a fixed order: how an object's keys arrive through the eval is not fixed.
got=$(frame_answers allow-scripts | jq -cS .)
check "a frame of another origin has no handler and its relayed call is refused" \
  test "$got" = "{\"answers\":[\"no handler\",$refused],\"origin\":\"null\"}"
got=$(frame_answers - | jq -cS .)
check "a frame of the program's own origin is no page of its own either" \
  test "$got" = "{\"answers\":[\"no handler\",$refused],\"origin\":\"varo://localhost\"}"
refusal_logged() {
  for _ in $(seq 50); do grep -q "WARN  bridge       已拒绝窗口 main 中子框架（来源 $1）的命令调用：logs_info" "$LOG" && return 0; sleep 0.1; done
  return 1
}
check "the refusals are logged with the frame's origin" refusal_logged null
check "the refusal of the program's own frame is logged too" refusal_logged varo://localhost
check "the page's own call still works" bash -c "[[ \$1 == *varo-vodorez.log* ]]" _ "$(page_eval main "return (await window.__VARO__.invoke('logs_info')).path")"
check "the page's world holds no handler" test "$(page_eval main "return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varo)")" = false

# 2. A second start hands over and ends with 0 within 3 s; still one window, now active.
xdotool windowminimize "$WID"; sleep 0.3
timeout 3 "$BIN/varo-vodorez" --autostart --hidden >/dev/null 2>&1
check "second start exits 0 within 3 s" test $? = 0
sleep 0.5
env -u DISPLAY timeout 3 "$BIN/varo-vodorez" >/dev/null 2>&1
check "second start hands over even without a display" test $? = 0
check "still one window" test "$(count_windows)" = 1
# The window manager raises it in its own time on a loaded machine.
for _ in $(seq 50); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$WID" ] && break; sleep 0.1; done
check "window active after hand-over" test "$(xdotool getactivewindow 2>/dev/null)" = "$WID"

# 3. Resize: the bounds file holds the size about a second later. Close hides and announces it.
xdotool windowsize "$WID" 1000 700
# Saved about a second after the last change; a loaded machine may take longer.
for _ in $(seq 100); do [ "$(cat "$BOUNDS" 2>/dev/null)" = '{"width":1000,"height":700}' ] && break; sleep 0.1; done
check "bounds saved after resize" test "$(cat "$BOUNDS" 2>/dev/null)" = '{"width":1000,"height":700}'
hook '{"op":"events"}' >/dev/null
page_eval main "window.__seen = []; await window.__VARO__.listen('app-window-visibility', e => window.__seen.push(e.payload)); return true" >/dev/null
visible() { [ -n "$(xdotool search --onlyvisible --name '^Varo Vodorez$')" ]; }
close_main() {  # Alt+F4 on the window $WID: openbox closes the active window
  # A loaded machine may take a while to deliver the key and repaint: wait, bounded, and press once
  # more if the first key never reached the window manager.
  xdotool windowactivate --sync "$WID" 2>/dev/null; xdotool key --clearmodifiers alt+F4
  local i
  for i in $(seq 100); do
    visible || break
    [ "$i" = 50 ] && { xdotool windowactivate --sync "$WID" 2>/dev/null; xdotool key --clearmodifiers alt+F4; }
    sleep 0.1
  done
}
close_main
check "close takes the window off the screen" test -z "$(xdotool search --onlyvisible --name '^Varo Vodorez$')"
check "process lives after close" kill -0 "$APID"
# This session bus has no StatusNotifier host, so no tray shows the icon: the window is minimised
# (still in the task bar, iconic), not hidden, and the program says once why.
check "without a tray the close minimises the window" bash -c "xprop -id '$WID' WM_STATE | grep -q 'window state: Iconic'"
for _ in $(seq 50); do grep -q '桌面上没有系统托盘' "$LOG" 2>/dev/null && break; sleep 0.1; done
check "…and says why" test "$(grep -c '桌面上没有系统托盘' "$LOG")" = 1
got=
for _ in $(seq 100); do
  got=$(hook '{"op":"events"}' | jq -c '[.value[] | select(.event == "app-window-visibility") | .payload]')
  [ "$got" != "[]" ] && break
  sleep 0.1
done
check "visibility false announced" test "$got" = "[false]"
check "the page heard it" test "$(page_eval main "return window.__seen")" = "[false]"
# The page tells the player too, in the notice column beside the log-upload notice, neither over
# the other.
notice_js="const n = document.querySelector('[data-close-minimized]'); if (!n) return '';
  const r = n.getBoundingClientRect(), hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const others = [...document.querySelectorAll('.notice')].filter(o => o !== n).map(o => o.getBoundingClientRect());
  if (!n.contains(hit) || others.some(o => o.bottom > r.top && o.top < r.bottom)) return 'covered';
  return n.querySelector('[data-close-minimized-text]').textContent"
wait_js "document.querySelector('[data-close-minimized]')" 10
shown=$(page_eval main "$notice_js" | jq -r .)
check "the page shows why the window was minimised ($shown)" \
  bash -c '[[ $1 == 桌面上没有系统托盘*关闭窗口改为最小化到任务栏* ]]' _ "$shown"
check "…beside the log-upload notice" test "$(page_eval main "return document.querySelectorAll('.notice').length")" = 2
page_eval main "document.querySelector('[data-close-minimized-ok]').click(); return true" >/dev/null
wait_js "!document.querySelector('[data-close-minimized]')" 10
check "…and goes once read" test "$(page_eval main "return document.querySelectorAll('[data-close-minimized]').length")" = 0
# The close button now says where the window goes: no tray shows the icon here.
check "…and the close button says the window is minimised" test "$(page_eval main "return document.querySelector('.winbtn--close').title")" = '"关闭（没有托盘图标，窗口将最小化到任务栏）"'
# A second close minimises again and says nothing more: the event comes in the same step as the
# minimising, so once the window is iconic again it would have come.
hook '{"op":"events"}' >/dev/null
xdotool windowactivate --sync "$WID" 2>/dev/null
for _ in $(seq 100); do visible && break; sleep 0.1; done
close_main
for _ in $(seq 50); do xprop -id "$WID" WM_STATE | grep -q 'window state: Iconic' && break; sleep 0.1; done
check "a second close minimises again" bash -c "xprop -id '$WID' WM_STATE | grep -q 'window state: Iconic'"
check "…and says it no more" test "$(hook '{"op":"events"}' | jq '[.value[] | select(.event == "app-close-minimized")] | length')" = 0
check "…nor shows it again" test "$(page_eval main "return document.querySelectorAll('[data-close-minimized]').length")" = 0

# Local pictures load through "asset:" only inside the scope.
mkdir -p "$LOCALAPPDATA/com.varotoolkit.desktop/map-assets"
convert -size 4x4 xc:red "$LOCALAPPDATA/com.varotoolkit.desktop/map-assets/m.png"
cp "$LOCALAPPDATA/com.varotoolkit.desktop/map-assets/m.png" "$T/outside.png"
img_js() { echo "return await new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = 'asset://localhost$1'; })"; }
check "asset inside the scope loads" test "$(page_eval main "$(img_js "$LOCALAPPDATA/com.varotoolkit.desktop/map-assets/m.png")")" = '"loaded"'
check "asset outside the scope is refused" test "$(page_eval main "$(img_js "$T/outside.png")")" = '"refused"'

check "stream preview scheme reachable from the page" test "$(page_eval main \
  "return await fetch('streampreview://localhost/x.m3u8').then(r => r.status, e => 'blocked')")" = 404
check "internet requests refused by the policy" test "$(page_eval main \
  "return await fetch('http://127.0.0.1:9/').then(r => r.status, e => 'blocked')")" = '"blocked"'

# 6. The overlay may not use what it is not permitted; the share player has no bridge.
# The overlay window exists while the crosshair is switched on (a window opened otherwise is closed
# again by the crosshair's watcher).
hook '{"op":"invoke","cmd":"crosshair_set_enabled","args":{"enabled":true}}' >/dev/null
wait_page crosshair-overlay
check "overlay refused outside its permissions" test "$(page_eval crosshair-overlay \
  "return await window.__VARO__.invoke('plugin:window|set_size', {value: {Physical: {width: 300, height: 300}}}).then(() => 'allowed', e => e)")" \
  = '"Command plugin:window|set_size not allowed by ACL"'
check "overlay may use its own commands" test "$(page_eval crosshair-overlay \
  "return await window.__VARO__.invoke('plugin:window|is_visible').then(v => typeof v, e => e)")" = '"boolean"'
hook '{"op":"open-window","label":"share-player","url":"varo://localhost/index.html"}' >/dev/null
wait_page share-player
check "share player has no bridge" test "$(page_eval share-player \
  "return [typeof window.__VARO__, !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varo)]")" \
  = '["undefined",false]'

# 4. Tray "quit": exit 0 and the session-end line last.
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 10
check "tray quit exits 0" test "$CODE" = 0
check "log ends with the session-end line" bash -c "[[ \$1 == *'本次会话结束（正常退出）' ]]" _ "$(last_line)"

# 3 (again). After a restart the window is 1000×700, centred in the work area; no warning after a
#    clean quit.
start_app
WID=$(wait_window 10)
check "restarted window maps" test -n "$WID"
geo=$(xdotool getwindowgeometry --shell "$WID" 2>/dev/null)
eval "$geo"
check "restored size" test "${WIDTH:-0}x${HEIGHT:-0}" = "1000x700"
check "centred" test "${X:-0},${Y:-0}" = "460,190"
check "no warning after a clean quit" bash -c "! grep -q 上次会话未按正常退出流程结束 '$LOG'"

# 4 (again). Killed: the next start warns about the previous session.
kill -9 "$APID"; wait "$APID" 2>/dev/null; APID=

# 5. --autostart --hidden maps no window.
start_app --autostart --hidden
sleep 2
check "hidden autostart maps no window" test -z "$(xdotool search --onlyvisible --name '^Varo Vodorez$')"
check "previous-session warning after kill -9" grep -q "WARN  app          上次会话未按正常退出流程结束（可能崩溃、被强杀或更新重启）；其末行：" "$LOG"
hook '{"op":"tray-menu","id":"show"}' >/dev/null
check "tray show brings the window" test -n "$(wait_window 5)"
# A desktop whose tray shows the icon (a StatusNotifierWatcher with a host): closing hides the
# window, as the tray brings it back, and says nothing about minimising.
"$BIN/fake-status-notifier-watcher" --host >"$T/watcher.txt" 2>&1 & WATCHER=$!
for _ in $(seq 300); do grep -q '^ready' "$T/watcher.txt" && break; sleep 0.1; done
check "the watcher is ready" grep -q '^ready' "$T/watcher.txt"
check "a StatusNotifier watcher with a host runs" grep -q '^ready' "$T/watcher.txt"
WID=$(wait_window 5)
said=$(grep -c '桌面上没有系统托盘' "$LOG")
close_main
check "with a tray the close hides the window" bash -c "! xprop -id '$WID' WM_STATE 2>/dev/null | grep -q Iconic"
check "…off the screen" test -z "$(xdotool search --onlyvisible --name '^Varo Vodorez$')"
sleep 0.5
check "…and says nothing of minimising" test "$(grep -c '桌面上没有系统托盘' "$LOG")" = "$said"
kill "$WATCHER" 2>/dev/null; wait "$WATCHER" 2>/dev/null
kill -TERM "$APID"
wait_exit 10
check "SIGTERM quits with 0" test "$CODE" = 0
check "SIGTERM writes the session-end line" bash -c "[[ \$1 == *'本次会话结束（正常退出）' ]]" _ "$(last_line)"

# 5 (again). --hidden alone shows the window.
start_app --hidden
check "--hidden alone shows the window" test -n "$(wait_window 10)"
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 10
check "quit after --hidden" test "$CODE" = 0

# 6. The tray is made once the page's first frame has been painted, never before it: on a desktop
#    with a tray, the item registers after the page's first contentful paint (both on the wall clock).
"$BIN/fake-status-notifier-watcher" --host >"$T/watcher-paint.txt" 2>&1 & WATCHER=$!
# The watcher must own its name before the app starts, or the case tests a desktop whose panel came
# later; a loaded machine takes its time to start it.
for _ in $(seq 300); do grep -q '^ready' "$T/watcher-paint.txt" && break; sleep 0.1; done
check "the paint case's watcher is ready" grep -q '^ready' "$T/watcher-paint.txt"
start_app
check "the window maps with a tray on the desktop" test -n "$(wait_window 10)"
# The tray comes at the latest 5 s after it is asked for; the bound is the loaded machine's.
for _ in $(seq 600); do grep -q '^item ' "$T/watcher-paint.txt" && break; sleep 0.1; done
registered=$(awk '/^item /{print $3; exit}' "$T/watcher-paint.txt")
check "the tray registers its item" test -n "$registered"
[[ -n $registered ]] || { echo "--- watcher"; cat "$T/watcher-paint.txt"; echo "--- app log"; tail -n 30 "$LOG"; }
painted=$(page_eval main "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? Math.floor(performance.timeOrigin + p.startTime) : null")
check "the page reports its first contentful paint" bash -c '[[ $1 =~ ^[0-9]+$ ]]' _ "$painted"
check "…and the tray came after it" bash -c '(( $1 >= $2 ))' _ "${registered:-0}" "$painted"
kill "$WATCHER" 2>/dev/null; wait "$WATCHER" 2>/dev/null
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 10
check "quit with a tray on the desktop" test "$CODE" = 0

finish

#!/usr/bin/env bash
# The stream preview in the real program's window: the fake world serves the platforms over https
# with a test CA, in a network namespace of this test's own (as root); the page adds a live Douyu
# room, hovering its cover plays the preview through the "streampreview" scheme with hls.js and
# the web view's own decoder, and leaving the cover ends the gate.
#   streams_view.sh <bin dir> <output dir>
set -u
BIN=${1:?bin dir}
OUT=${2:?output dir}
source "$(dirname "$0")/app_lib.sh"
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then rerun_private VARO_E2E_IN_BUS unshare -n -- dbus-run-session -- bash "$0" "$@"; fi
  rerun_private VARO_E2E_IN_BUS dbus-run-session -- bash "$0" "$@"
fi
[ "$(id -u)" = 0 ] && ip link set lo up
T=$VARO_E2E_TMP
FWPID=
cleanup() {
  if [ -n "$FWPID" ]; then
    kill "$FWPID" 2>/dev/null
    for _ in $(seq 30); do kill -0 "$FWPID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$FWPID" 2>/dev/null
  fi
  app_cleanup
}
trap cleanup EXIT
mkdir -p "$OUT"
app_env
export TMPDIR=$T

fixtures="$(cd "$(dirname "$0")/../../streams/tests/fixtures" && pwd)"
hosts="open.douyucdn.cn www.douyu.com hls3-akm.douyucdn.cn apic.douyucdn.cn rpic.douyucdn.cn"
# shellcheck disable=SC2086
"$BIN/fakeworld-make-test-ca.sh" "$T/ca" $hosts
"$BIN/fakeworld" --fixtures "$fixtures" --https-port 0 --cert "$T/ca/server.pem" --key "$T/ca/server.key" >"$T/fw.out" 2>&1 &
FWPID=$!
for _ in $(seq 100); do grep -q '^fakeworld ' "$T/fw.out" && break; sleep 0.1; done
https=$(sed -n 's/^fakeworld http=[0-9]* https=\([0-9]*\)$/\1/p' "$T/fw.out")
map=
for h in $hosts; do map="${map:+$map,}$h=127.0.0.1:$https"; done
export VARO_TEST_HOST_MAP=$map VARO_TEST_CA_FILE=$T/ca/ca.pem

start_display
start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 10)"
wait_page main
js "document.querySelector('[data-nav=streams]').click(); return true" >/dev/null
check "the stream page" wait_js "document.querySelector('section.streams')" 20
js "
  const add = [...document.querySelectorAll('section.streams button')].find((b) => b.textContent.includes('添加直播间'));
  add.click();
  setTimeout(() => {
    const input = document.querySelector('[role=dialog] input');
    input.value = 'https://www.douyu.com/123';
    input.dispatchEvent(new Event('input'));
    setTimeout(() => document.querySelector('[role=dialog] button[type=submit]').click(), 100);
  }, 100);
  return true" >/dev/null
check "the room is checked live" wait_js "(document.querySelector('[data-key=\"douyu:123\"] .badge') || {}).textContent?.includes('直播中')" 30
js "document.querySelector('[data-key=\"douyu:123\"] [data-testid=cover]').dispatchEvent(new MouseEvent('mouseenter')); return true" >/dev/null
check "hls.js plays through the scheme" \
  wait_js "(() => { const v = document.querySelector('[data-testid=stream-preview]'); return v && v.src.startsWith('blob:') && v.currentTime > 2; })()" 60
timeout 30 import -window root "$OUT/streams-preview.png"
check "screenshot not blank" test "$(convert "$OUT/streams-preview.png" -format %k info:)" -gt 50
echo "screenshot: $OUT/streams-preview.png"
js "document.querySelector('[data-key=\"douyu:123\"] [data-testid=cover]').dispatchEvent(new MouseEvent('mouseleave')); return true" >/dev/null
check "leaving removes the player" wait_js "!document.querySelector('[data-testid=stream-preview]')" 10
finish

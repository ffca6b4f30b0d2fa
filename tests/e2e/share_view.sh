#!/usr/bin/env bash
# The share view in the real program's window: the sources come from the real capture helper on a
# private display, a share is started from the page, the window (with the invite QR code) is
# captured and the code read back, a friend watches the invite link in chromium, and stopping the
# share from the page ends the friend's stream. Runs in a private network namespace with one LAN adapter and on
# a private session bus.
#   share_view.sh <bin dir> <stand-in tunnel program> <output dir>
set -u
BIN=${1:?bin dir}
TUNNEL=${2:?tunnel program}
OUT=${3:?output dir}
source "$(dirname "$0")/app_lib.sh"
if [ -z "${VARO_E2E_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then echo "share_view: needs root for a private network namespace; skipped"; exit 0; fi
  rerun_private VARO_E2E_IN_NETNS unshare -n -- bash "$0" "$@"
fi
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  ip link set lo up
  ip link add lan0 type veth peer name lanpeer0
  ip addr add 10.78.0.5/24 dev lan0
  ip link set lanpeer0 up
  ip link set lan0 up
  ip route add default via 10.78.0.1 dev lan0
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
T=$VARO_E2E_TMP
WPID=
cleanup() {
  [ -n "$WPID" ] && kill "$WPID" 2>/dev/null || true
  app_cleanup
}
trap cleanup EXIT
mkdir -p "$OUT"
app_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export TMPDIR=$T
start_display
# Shares carry sound by default: give them a sound server of their own.
unset PULSE_SERVER
start_sound
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_TUNNEL_EXE=$TUNNEL
export VARO_SHARE_TUNNEL_SHA256=$(sha256sum "$TUNNEL" | cut -d' ' -f1) VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)


start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 10)"
wait_page main
# A balanced share without the public link (no tunnel service in here).
js "localStorage.setItem('varo-toolkit:share-settings:v1', JSON.stringify({quality:'balanced', publicLink:false})); location.reload(); return true" >/dev/null
sleep 1
wait_page main
check "share view opens" wait_js "document.querySelector('[data-nav=share]') && (document.querySelector('[data-nav=share]').click(), document.querySelector('[data-card=status]'))" 20
check "display listed with its preview" wait_js "document.querySelector('[data-source=display] img[data-thumb]')" 30
check "start enabled" wait_js "document.querySelector('[data-action=start]') && !document.querySelector('[data-action=start]').disabled" 30
js "const b = document.querySelector('[data-action=start]'); b.click(); b.click(); return true" >/dev/null
check "sharing" wait_js "document.querySelector('[data-link=main]')" 30
link=$(js "return document.querySelector('[data-link=main]').value" | jq -r .)
check "LAN invite link" bash -c "[[ '$link' =~ ^http://10\.78\.0\.5:[0-9]+/r/[0-9]{4}$ ]]"
check "status text" test "$(js "return document.querySelector('[data-status-text]').textContent.trim()" | jq -r .)" = "共享中 · 暂无观众"
js "document.querySelector('[data-qr]').scrollIntoView({block:'center'}); return true" >/dev/null
sleep 0.7
timeout 30 import -window root "$OUT/share-view.png"
check "screenshot written" test -s "$OUT/share-view.png"
check "screenshot not blank" test "$(convert "$OUT/share-view.png" -format %k info:)" -gt 50
check "QR code in the window reads back to the link" test "$(timeout 20 zbarimg --raw -q "$OUT/share-view.png" 2>/dev/null | head -1)" = "$link"
echo "screenshot: $OUT/share-view.png"
# A friend watches the invite link in chromium until the share is stopped from the page.
cat >"$T/watch.mjs" <<'JS'
import { createRequire } from 'node:module';
import path from 'node:path';
const { chromium } = createRequire(path.join(process.argv[2], 'package.json'))('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox',
  '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required'] });
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(process.argv[3]);
  await page.waitForFunction(() => window.__share && window.__share.frames > 0, null, { timeout: 45000 });
  console.log('watching');
  await page.waitForFunction(() => !window.__share.connected, null, { timeout: 90000 });
  console.log('ended');
} catch (e) {
  console.log('error ' + e.message);
} finally {
  await browser.close();
}
JS
web=$(cd "$(dirname "$0")/../../ui/web" && pwd)
node "$T/watch.mjs" "$web" "$link" >"$T/watch.out" 2>&1 &
WPID=$!
watch_line() { local end=$(($(mono_s) + $2)); while [ "$(mono_s)" -lt "$end" ]; do grep -q "^$1" "$T/watch.out" && return 0; sleep 0.3; done; return 1; }
check "a friend watches the invite link in chromium" watch_line watching 60
check "the page counts one viewer" wait_js "document.querySelector('[data-status-text]').textContent.includes('共享中 · 1 人在看')" 30
js "document.querySelector('[data-action=stop]').click(); return true" >/dev/null
# "已停止" shows until the next status poll answers the idle status.
check "stopped from the page" wait_js "document.querySelector('[data-card=sources]') && /已停止|未开始/.test(document.querySelector('[data-status-text]').textContent)" 30
check "the friend's stream ends" watch_line ended 40
wait_job "$WPID" 20; WPID=
check "one session only, now none" test "$(hook '{"op":"invoke","window":"main","cmd":"share_status","args":{}}' | jq -r .value.phase)" = idle
finish

#!/usr/bin/env bash
# Friends watching the real program's share in Chromium and Firefox at once: one program start,
# then one share per case, started from the share view with that case's capture path and codec
# (all else at the program's defaults, bar the public link: no tunnel service in here). In each
# share a Chromium and a Firefox viewer join together; each gets picture and sound, or, where its
# browser offers none of the share's video codecs (this Firefox has no H.264), the page's sentence
# saying so. The program must still run and share after the viewers have left. With "rejoin" in
# a case, Firefox then leaves and joins again ten times while Chromium watches throughout.
# Runs in a private network namespace with one LAN adapter and on a private session bus.
#   share_viewers.sh <bin dir> <case>...    case: <videoSource>:<codec>[:rejoin], e.g. auto:auto:rejoin sidecar:vp8
set -u
BIN=${1:?bin dir}
shift
[ $# -gt 0 ] || { echo "no cases" >&2; exit 2; }
source "$(dirname "$0")/app_lib.sh"
command -v chromium >/dev/null || { echo "chromium is not installed" >&2; exit 1; }
command -v firefox-esr >/dev/null || { echo "firefox-esr is not installed" >&2; exit 1; }
if [ -z "${VARO_E2E_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then echo "share_viewers: needs root for a private network namespace; skipped"; exit 0; fi
  rerun_private VARO_E2E_IN_NETNS unshare -n -- bash "$0" "$BIN" "$@"
fi
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  ip link set lo up
  ip link add lan0 type veth peer name lanpeer0
  ip addr add 10.78.0.5/24 dev lan0
  ip link set lanpeer0 up
  ip link set lan0 up
  ip route add default via 10.78.0.1 dev lan0
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$BIN" "$@"
fi
T=$VARO_E2E_TMP
trap app_cleanup EXIT
app_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export TMPDIR=$T
start_display 1280x720
unset PULSE_SERVER
start_sound
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)
# The game stand-in: a moving test pattern filling the display.
ffplay -loglevel quiet -window_title T -noborder -left 0 -top 0 -x 1280 -y 720 -f lavfi -i testsrc2=size=1280x720:rate=30 >/dev/null 2>&1 &
here=$(cd "$(dirname "$0")" && pwd)
web=$here/../../ui/web
viewers=$here/../../share/tests/browser/app-viewers.mjs

start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 10)"
wait_page main
status_of() { hook '{"op":"invoke","window":"main","cmd":"share_status","args":{}}' | jq -r "$1"; }
for case in "$@"; do
  IFS=: read -r source codec rejoin <<<"$case"
  case "$source:$codec" in
    auto:*) expected=H264 ;;  # the program's own capture, with the encoder component: H.264
    sidecar:h264) expected=H264 ;;
    sidecar:vp8) expected=VP8 ;;
    *) expected=any ;;
  esac
  echo "--- share with videoSource $source, codec $codec (expecting $expected)"
  settings=$(jq -nc --arg s "$source" --arg c "$codec" '{publicLink:false, videoSource:$s, sidecarCodec:$c}')
  js "localStorage.setItem('varo-toolkit:share-settings:v1', '$settings'); location.reload(); return true" >/dev/null
  sleep 1
  wait_page main
  check "$case: share view opens" wait_js "document.querySelector('[data-nav=share]') && (document.querySelector('[data-nav=share]').click(), document.querySelector('[data-card=status]'))" 20
  check "$case: start enabled" wait_js "document.querySelector('[data-action=start]') && !document.querySelector('[data-action=start]').disabled" 30
  js "document.querySelector('[data-action=start]').click(); return true" >/dev/null
  check "$case: sharing" wait_js "document.querySelector('[data-link=main]')" 30
  link=$(js "return document.querySelector('[data-link=main]').value" | jq -r .)
  VARO_REJOIN=$([ "$rejoin" = rejoin ] && echo 10 || echo 0) \
    timeout 500 node --experimental-websocket "$viewers" "$web" "$link" "$APID" "$expected" >"$T/viewers.out" 2>&1
  rc=$?
  sed 's/^/    /' "$T/viewers.out"
  check "$case: both viewers got what their browsers can play" test "$rc" = 0
  check "$case: the program still runs" kill -0 "$APID" || break
  check "$case: and still shares" test "$(status_of .value.phase)" = sharing
  # The host sees the codec its viewers get, and who was turned away and why (this Firefox has no H.264).
  want_codec=$(case "$expected" in H264) echo h264 ;; VP8) echo vp8 ;; *) echo '' ;; esac)
  [ -z "$want_codec" ] || check "$case: the status names the codec sent ($want_codec)" test "$(status_of .value.codec)" = "$want_codec"
  if [ "$expected" = H264 ]; then
    check "$case: the status names the refusal" test "$(status_of '[.value.viewerRefusals[] | select(.text | test("^浏览器不支持 H\\.264（Firefox 未装 OpenH264）"))] | length')" = 1
    check "$case: and so does the view" wait_js "[...document.querySelectorAll('[data-refusals]')].some((e) => /^[0-9]+ 位观众被拒绝：浏览器不支持 H\\.264（Firefox 未装 OpenH264）/.test(e.textContent.trim())) && /· H264/.test(document.querySelector('[data-facts]').textContent) && !/AUTO/.test(document.querySelector('[data-facts]').textContent)" 15
  fi
  js "document.querySelector('[data-action=stop]').click(); return true" >/dev/null
  check "$case: stopped from the page" wait_js "document.querySelector('[data-card=sources]') && /已停止|未开始/.test(document.querySelector('[data-status-text]').textContent)" 30
done
if kill -0 "$APID"; then check "no session left" test "$(status_of .value.phase)" = idle; fi
check "the program never crashed" kill -0 "$APID"
finish

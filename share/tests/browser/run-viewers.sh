#!/usr/bin/env bash
# Browser viewers of a real share: the host (a private X desktop with a moving test window, the
# capture helper and varo-share) in one network namespace, headless Debian chromium driven by
# playwright-core in another, joined by a veth pair. Everything started here is ended here.
# In the tunnel scenario the stand-in tunnel program relays its TLS side to the share, and the browser,
# beside it in the host's namespace, opens the public https address with the tunnel's host mapped there;
# the media still goes straight to the share over UDP.
# The sound scenarios (and the bench with VARO_BENCH_SOUND=1) share with sound: a private PulseAudio
# in the host's namespace plays a 440 Hz tone into its only sink, and the browser treats the plain-HTTP
# page as a secure one, so the page takes the worklet and WebCodecs road a https page takes.
#   run-viewers.sh <varo-share> <lumo-capture> <web dir with playwright-core> <artifacts dir> <scenario> [codec] [videoSource] [tunnel program]
set -euo pipefail
share_tool=$1 capture=$2 web=$3 artifacts=$4 scenario=$5 codec=${6:-h264} source=${7:-sidecar} tunnel=${8:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../tests/e2e/app_lib.sh"

command -v chromium >/dev/null || { echo "chromium is not installed" >&2; exit 1; }
[ "$scenario" != firefox ] || command -v firefox-esr >/dev/null || { echo "firefox-esr is not installed" >&2; exit 1; }
[ "$scenario" != tunnel ] || [ -x "$tunnel" ] || { echo "the stand-in tunnel program is missing" >&2; exit 1; }
[ -d "$web/node_modules/playwright-core" ] || { echo "playwright-core is not installed in $web" >&2; exit 1; }

tag=$(printf '%x' $(( ($$ ^ RANDOM) & 0xffff )))
host_ns="vvh-$tag" viewer_ns="vvv-$tag"
net=$(( ($$ + RANDOM) % 200 + 20 ))
host_ip="10.$net.17.1" viewer_ip="10.$net.17.2"
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  # Whatever still runs inside the namespaces was started by this run.
  for ns in "$host_ns" "$viewer_ns"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  [ -n "${VARO_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap "" PIPE

ip netns add "$host_ns"
ip netns add "$viewer_ns"
ip link add "vh$tag" type veth peer name "vv$tag"
ip link set "vh$tag" netns "$host_ns"
ip link set "vv$tag" netns "$viewer_ns"
ip -n "$host_ns" addr add "$host_ip/24" dev "vh$tag"
ip -n "$viewer_ns" addr add "$viewer_ip/24" dev "vv$tag"
for ns in "$host_ns" "$viewer_ns"; do ip -n "$ns" link set lo up; done
ip -n "$host_ns" link set "vh$tag" up
ip -n "$viewer_ns" link set "vv$tag" up
# A default route on both sides so each browser and the ICE agent gather a host candidate.
ip -n "$viewer_ns" route add default via "$host_ip"
ip -n "$host_ns" route add default via "$viewer_ip"

if [ "$scenario" = loss ]; then
  # 2 % of the UDP packets towards the viewers go to a class whose leaf holds nothing.
  bash "$here/udp-loss.sh" "$host_ns" "vh$tag" 2
fi

export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A session bus nobody listens on: without one the test window (SDL) and the browsers would each
# autolaunch a bus on the display, one the other namespace cannot reach and firefox stalls on.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus

# The bench may place host and browsers on CPUs of their own (VARO_BENCH_APART=1), among those it
# was given: the host's programs on the first half, the measured viewer's browser on the next two,
# the other viewers' browsers on the rest.
on_host=()
if [ -n "${VARO_BENCH_APART:-}" ]; then
  read -r host measured others < <(apart_cpus)
  [ -n "$host" ] || { echo "placing apart needs two CPUs of its own" >&2; exit 1; }
  on_host=(taskset -c "$host")
  export VARO_BENCH_CPUS_MEASURED=$measured VARO_BENCH_CPUS_OTHERS=$others
fi

# The host's desktop: Xvfb picks its display and reports it. It must not start over when its last
# client leaves: the listing below may be that client, and a new start gives the monitor a new id.
XVFB_PREFIX=(ip netns exec "$host_ns" "${on_host[@]}")
start_xvfb "$work/display" -screen 0 "${VARO_SCREEN:-1280x720}x24" -br -nolisten tcp -noreset || exit 1
pids+=("$XPID")
export DISPLAY=":$DNUM"
screen=${VARO_SCREEN:-1280x720}
if [ -n "${VARO_GLASS_SOURCE:-}" ]; then
  # For glass to glass: a source that draws a frame counter and stamps the moment each picture
  # was complete on the X server (CLOCK_MONOTONIC), which the viewer reads back from what it shows.
  export VARO_GLASS_STAMPS="$work/glass.stamps"
  ip netns exec "$host_ns" "${on_host[@]}" "$VARO_GLASS_SOURCE" "${screen%x*}" "${screen#*x}" "${VARO_FPS:-30}" "$VARO_GLASS_STAMPS" >/dev/null 2>&1 &
else
  ip netns exec "$host_ns" ffplay -loglevel quiet -window_title T -noborder -left 0 -top 0 -x "${screen%x*}" -y "${screen#*x}" \
    -f lavfi -i "testsrc2=size=$screen:rate=${VARO_FPS:-30}" >/dev/null 2>&1 &
fi
pids+=($!)
sleep 1

sound=false
case "$scenario" in sound|sound-track|sound-stall) sound=true ;; bench) [ -z "${VARO_BENCH_SOUND:-}" ] || sound=true ;; esac
if $sound; then
  for tool in pulseaudio pactl paplay sox; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done
  ip netns exec "$host_ns" pulseaudio --daemonize=no --exit-idle-time=-1 -n --disable-shm=yes --log-target=stderr \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=game rate=48000" 2>"$work/pulse.log" &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "the private sound server did not start" >&2; cat "$work/pulse.log" >&2; exit 1; }
  sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 180 sine 440 vol 0.3
  paplay --device=game --latency-msec=20 "$work/tone.wav" &
  pids+=($!)
  for _ in $(seq 100); do [ -n "$(pactl list short sink-inputs 2>/dev/null)" ] && break; sleep 0.1; done
  [ -n "$(pactl list short sink-inputs 2>/dev/null)" ] || { echo "the test tone does not play" >&2; exit 1; }
fi
[ "$scenario" != sound-track ] || export VARO_SHARE_NO_DC_AUDIO=1

# The LAN scenario shares with the public link on, which fails (as with no internet): its STUN
# servers are on the page's list and reach nothing.
public_link=false
[ "$scenario" != lan-ended ] || { public_link=true; export VARO_SHARE_TUNNEL_EXE=$tunnel FAKE_TUNNEL_MODE=exit-early; }
port=$(( 20000 + RANDOM % 20000 ))
ip netns exec "$host_ns" "$capture" --list >"$work/sources.json" 2>"$work/sources.err" || true
source_id=$(python3 -c 'import json,sys
print(next((e["sourceId"] for e in json.load(sys.stdin) if e.get("kind")=="display"),"0"))' <"$work/sources.json" || echo 0)
cat >"$work/request.json" <<JSON
{"kind":"display","sourceId":"$source_id","sourceTitle":"screen","resolution":"${VARO_RESOLUTION:-720p}","fps":${VARO_FPS:-30},"bitrate":${VARO_BITRATE:-4000000},
 "preference":"balanced","codec":"$codec","videoSource":"$source","bindAddress":"$host_ip","port":$port,
 "room":"room-e2e","token":"Secret_1","audio":$sound,"publicLink":$public_link}
JSON
mkfifo "$work/share-in"
VARO_SHARE_SEND_LOG="$work/sends.log" VARO_SHARE_CAPTURE_EXE="$capture" ip netns exec "$host_ns" "${on_host[@]}" ${VARO_SHARE_WRAP:-} "$share_tool" "$work/request.json" \
  <"$work/share-in" >"$work/share.out" 2>"$work/share.err" &
share_pid=$!
pids+=($share_pid)
exec 7>"$work/share-in"
for _ in $(seq 300); do
  grep -q '^started ' "$work/share.out" 2>/dev/null && break
  kill -0 "$share_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^started ' "$work/share.out"; then
  echo "varo-share did not start" >&2; cat "$work/share.out" "$work/share.err" >&2; exit 1
fi

viewer_url="http://$host_ip:$port/r/room-e2e?k=Secret_1" viewer_at=$viewer_ns browser_args='[]'
if [ "$scenario" = tunnel ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=*.trycloudflare.com" \
    -addext "subjectAltName=DNS:*.trycloudflare.com" -keyout "$work/tunnel.key" -out "$work/tunnel.pem" 2>/dev/null
  pin=$(openssl x509 -in "$work/tunnel.pem" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  printf 'metrics: 127.0.0.1:0\nno-autoupdate: true\n' >"$work/tunnel.yml"
  mkdir -p "$work/tunnel-state"
  FAKE_TUNNEL_STATE_DIR="$work/tunnel-state" FAKE_TUNNEL_CERT="$work/tunnel.pem" FAKE_TUNNEL_KEY="$work/tunnel.key" \
    ip netns exec "$host_ns" "$tunnel" tunnel --config "$work/tunnel.yml" --no-autoupdate --loglevel info --output json \
    --protocol http2 --max-edge-addr-retries 0 --url "http://$host_ip:$port" 2>"$work/tunnel.log" >/dev/null &
  tunnel_pid=$!
  pids+=($tunnel_pid)
  for _ in $(seq 300); do
    grep -q 'Registered tunnel connection' "$work/tunnel.log" 2>/dev/null && break
    kill -0 "$tunnel_pid" 2>/dev/null || break
    sleep 0.1
  done
  state="$work/tunnel-state/$tunnel_pid.json"
  if ! grep -q 'Registered tunnel connection' "$work/tunnel.log" || [ ! -s "$state" ]; then
    echo "the stand-in tunnel did not start" >&2; cat "$work/tunnel.log" >&2; exit 1
  fi
  read -r address tunnel_host https_port < <(python3 -c 'import json,sys
s=json.load(open(sys.argv[1])); print(s["address"], s["host"], s["https_port"])' "$state")
  viewer_url="$address/r/room-e2e?k=Secret_1" viewer_at=$host_ns
  browser_args=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \
    "--host-resolver-rules=MAP $tunnel_host 127.0.0.1:$https_port" "--ignore-certificate-errors-spki-list=$pin")
fi

if $sound; then
  browser_args=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "--unsafely-treat-insecure-origin-as-secure=http://$host_ip:$port")
fi

mkdir -p "$artifacts"
status=0
VARO_VIEWER_URL="$viewer_url" VARO_BROWSER_ARGS="$browser_args" VARO_ARTIFACTS="$artifacts" VARO_SCENARIO="$scenario" VARO_CODEC="$codec-$source" \
VARO_SHARE_STATUS="$work/share.out" VARO_SHARE_IN="$work/share-in" HOME="$work/home" TMPDIR="$work" \
VARO_SHARE_PID="$(pgrep -P "$share_pid" -x varo-share || echo "$share_pid")" VARO_SEND_LOG="$work/sends.log" \
VARO_HOST_NS="$host_ns" VARO_HOST_DEV="vh$tag" VARO_VIEWER_IP="$viewer_ip" \
  ip netns exec "$viewer_at" bash -c 'if [ "$VARO_SCENARIO" = firefox ]; then
      exec node --experimental-websocket "$1/firefox-viewer.mjs"
    else
      exec node "$1/viewers.mjs" "$2"
    fi' viewers "$here" "$web" || status=$?
# A host that died meanwhile reads no more: the stop finds no reader (a viewer scenario that
# stopped the share itself has left it nothing to read).
if [ "$scenario" = lan-ended ]; then
  for _ in $(seq 100); do kill -0 "$share_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$share_pid" 2>/dev/null && { echo "FAILED: the host did not end after its stop" >&2; status=1; }
else
  echo stop >&7 || { echo "FAILED: the host was gone before the stop" >&2; status=1; }
fi
exec 7>&-
for _ in $(seq 100); do kill -0 "$share_pid" 2>/dev/null || break; sleep 0.1; done
cp "$work/share.err" "$artifacts/share-$scenario.log" 2>/dev/null || true
# The host's own log lines (it writes them on its standard output, between its status lines).
grep -a -v '^status ' "$work/share.out" >"$artifacts/share-$scenario.out" 2>/dev/null || true
# Every viewer here reaches the host over direct UDP, so the host sends their video itself (a
# bench may measure an older build beside this one).
# (A Firefox viewer of an H.264 share is refused: no video goes to it.)
refused=false
[ "$scenario" != firefox ] || [ "$codec" != h264 ] || refused=true
if [ "$status" -eq 0 ] && [ "$scenario" != bench ] && ! $refused && ! grep -q '视频改由本程序直接发送' "$work/share.out"; then
  echo "FAILED: the host never sent video by its own send path" >&2
  grep -a 'webrtc' "$work/share.out" | head -5 >&2
  status=1
fi
# Sound as well, wherever the host shares it.
if [ "$status" -eq 0 ] && $sound && [ "$scenario" != bench ] && ! grep -q '音频改由本程序直接发送' "$work/share.out"; then
  echo "FAILED: the host never sent sound by its own send path" >&2
  grep -a 'webrtc' "$work/share.out" | head -5 >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  # The host's log lines without the status lines the test asked for, then its last status.
  { tail -n 40 "$work/share.err"; echo "--- host log"; grep -v '^status ' "$work/share.out" | tail -n 80
    echo "--- the sources listed before the share (display $DISPLAY)"; head -c 2000 "$work/sources.json" "$work/sources.err"; echo
    echo "--- last status"; grep '^status ' "$work/share.out" | tail -n 1; } >&2
fi
exit "$status"

#!/usr/bin/env bash
# The stream view and the stream preview against the fake world: the platforms' answers, playlists
# and segments come from streams/tests/fixtures over https with a test CA; `serve-ui` runs the real
# commands and the "/streampreview/" route; ffmpeg reads a preview through it; Debian's chromium
# (playwright-core) hovers a live card. Runs in a network namespace of its own when started as
# root, so nothing can reach past loopback. Stops everything it started.
#   run-streams-browser.sh <bin dir> <artifacts dir>
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${VARO_STREAMS_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env VARO_STREAMS_NETNS=1 unshare -n -- bash "$0" "$@"
fi
[ -n "${VARO_STREAMS_NETNS:-}" ] && ip link set lo up
bin=$(cd "$1" && pwd)
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"
fixtures="$here/../../../streams/tests/fixtures"

T=$(mktemp -d)
FWPID= SPID=
cleanup() { stop "$SPID"; stop "$FWPID"; rm -rf "$T"; }
trap cleanup EXIT

hosts="gql.twitch.tv api.live.bilibili.com live.bilibili.com open.douyucdn.cn www.huya.com live.douyin.com
ttwid.bytedance.com www.douyu.com hls3-akm.douyucdn.cn live-cdn.bilivideo.com pull-hls.douyincdn.com"
# shellcheck disable=SC2086
fakeworld_for_hosts "$bin" "$fixtures" $hosts
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$bin/serve-ui"
url=$(jq -r .url <<<"$VARO_SERVE_UI")
token=$(jq -r .token <<<"$VARO_SERVE_UI")
invoke() {  # invoke <cmd> <args json>
  curl -sf -m 30 -H "X-Varo-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"cmd\":\"$1\",\"args\":$2}" "${url}__varo/invoke"
}

# ffmpeg reads an admitted room's preview through the test server and gets the fixture's frames.
invoke stream_preview_begin '{"platform":"douyu","roomId":"123"}' | jq -e '.ok' >/dev/null
timeout 60 ffmpeg -nostdin -loglevel error -i "${url}streampreview/douyu/123/playlist.m3u8" -c copy -f mpegts -y "$T/copy.ts"
got=$(timeout 60 ffmpeg -nostdin -loglevel error -i "$T/copy.ts" -map 0:v -f framemd5 - | grep -v '^#')
want=$(cd "$fixtures/live" && timeout 60 ffmpeg -nostdin -loglevel error -i 123rM_900.m3u8 -map 0:v -f framemd5 - | grep -v '^#')
[ -n "$want" ] && [ "$got" = "$want" ] || { echo "not ok - the preview copy differs from the fixture's frames" >&2; exit 1; }
echo "ok - ffmpeg copies the admitted room's preview with the fixture's frames"
code=$(curl -s -o /dev/null -w '%{http_code}' -m 30 "${url}streampreview/douyu/124/playlist.m3u8")
[ "$code" = 403 ] || { echo "not ok - another room answered $code" >&2; exit 1; }
echo "ok - a room that is not admitted gets 403"
invoke stream_preview_end '{}' >/dev/null

# The test server moves the program's clock: a cached answer is reused at 119 s, not at 121 s.
batch() { invoke stream_status_batch '{"queries":[{"platform":"douyu","roomId":"123"}]}' | jq -r '.value[0].fromCache'; }
clock() { curl -sf -m 30 -H "X-Varo-Token: $token" -H 'Content-Type: application/json' -d "{\"advanceMs\":$1}" \
  "${url}__varo/test/clock" >/dev/null; }
first=$(batch); clock 119000; second=$(batch); clock 2000; third=$(batch)
[ "$first/$second/$third" = "false/true/false" ] || { echo "not ok - cache ages on the moved clock: $first/$second/$third" >&2; exit 1; }
echo "ok - the test server's clock ages the status cache"
curl -sf -m 30 -H "X-Varo-Token: $token" -H 'Content-Type: application/json' -d '{"wallOffsetMs":0}' "${url}__varo/test/clock" >/dev/null

export VARO_ARTIFACTS="$artifacts/streams-view" VARO_FW_HTTPS=$https VARO_FW_CERT=$T/ca/server.pem VARO_FW_PID=$FWPID
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/streams-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "streams view: ok"

#!/usr/bin/env bash
# A fetch as the features make it, through varo-invoke, against the fake world — inside a private
# network namespace where only loopback exists.
#   fetch.sh <bin dir> <fixtures dir>
set -u
if [ "${VARO_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then echo "fetch: needs root for a private network namespace; skipped"; exit 0; fi
  exec env VARO_IN_NETNS=1 unshare -n -- bash "$0" "$@"
fi
BIN=$1 FIX=$2
ip link set lo up
T=$(mktemp -d)
fw=""
cleanup() { [ -n "$fw" ] && kill "$fw" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
"$BIN/fakeworld" --fixtures "$FIX" --http-port 0 >"$T/fw.out" 2>"$T/fw.err" &
fw=$!
for _ in $(seq 100); do grep -q '^fakeworld http=' "$T/fw.out" && break; sleep 0.05; done
port=$(sed -n 's/^fakeworld http=\([0-9]*\).*/\1/p' "$T/fw.out")
pass=0 failed=0
check() { local what=$1; shift; if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi; }

export VARO_TEST_HOST_MAP="api.example.com:80=127.0.0.1:$port"
out=$("$BIN/varo-invoke" --fetch "http://api.example.com/data.json"); code=$?
check "body through the direct route" test "$code|$out" = "0|$(cat "$FIX/api.example.com/data.json")"

kill "$fw"; wait "$fw" 2>/dev/null; fw=""
out=$("$BIN/varo-invoke" --fetch "http://api.example.com/data.json?key=SECRET&b=1"); code=$?
has() { [[ "$1" == *"$2"* ]]; }
lacks() { [[ "$1" != *"$2"* ]]; }
check "server stopped: exit code" test "$code" = 1
check "server stopped: failure text" has "$out" "网络：请求失败"
check "direct route only: no route count" lacks "$out" "共尝试"
check "secret masked" has "$out" "key=***&b=1"
check "no secret" lacks "$out" "SECRET"

echo "fetch: $pass passed, $failed failed"
test "$failed" = 0

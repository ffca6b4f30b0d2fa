#!/usr/bin/env bash
# The test-mode server as a user meets it: start `serve-ui 127.0.0.1:0`, read its port and token,
# and check pages, pictures and the token guard with plain HTTP requests.
#   serve-ui-http.sh <serve-ui binary>   or   serve-ui-http.sh <varo-vodorez> --serve-ui
set -euo pipefail
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" HOME="$work"

"$@" 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q '^VARO_SERVE_UI ' "$work/out" && break; sleep 0.1; done
info=$(grep -m1 '^VARO_SERVE_UI ' "$work/out" | cut -d' ' -f2-)
url=$(jq -r .url <<<"$info")
token=$(jq -r .token <<<"$info")
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || { echo "bad url: $url"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }
header() { grep -i "^$2:" "$1" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

nonces=()
for path in "" "no/such/page" "index.html"; do
  curl -sS -D "$work/h" -o "$work/b" "$url$path"
  head -1 "$work/h" | grep -q ' 200' || fail "/$path status"
  [ "$(header "$work/h" Content-Type)" = "text/html" ] || fail "/$path content type"
  grep -q '<div id="app"></div>' "$work/b" || fail "/$path is not index.html"
  csp=$(header "$work/h" Content-Security-Policy)
  [[ "$csp" == "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-"* ]] || fail "/$path policy: $csp"
  nonces+=("$(grep -o "'nonce-[^']*'" <<<"$csp")")
done
[ "$(printf '%s\n' "${nonces[@]}" | sort -u | wc -l)" = 3 ] || fail "nonce reused: ${nonces[*]}"

curl -sS -D "$work/h" -o /dev/null "${url}img/maps/worldsedge.webp"
[ "$(header "$work/h" Content-Type)" = "image/webp" ] || fail "webp content type"

call='{"cmd":"logs_info","args":{}}'
code=$(curl -sS -o "$work/b" -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d "$call" "${url}__varo/invoke")
[ "$code" = 403 ] || fail "call without token answered $code"
code=$(curl -sS -o "$work/b" -w '%{http_code}' -X POST -H "X-Varo-Token: nope" -d "$call" "${url}__varo/invoke")
[ "$code" = 403 ] || fail "call with a wrong token answered $code"
curl -sS -o "$work/b" -X POST -H "X-Varo-Token: $token" -d "$call" "${url}__varo/invoke"
[ "$(jq -r '.value.path | endswith("varo-vodorez.log")' "$work/b")" = true ] || fail "logs_info: $(cat "$work/b")"
echo "serve-ui over HTTP: ok"

# The world of the log-upload tests with two machines: the fake log server, the local account
# service with one account (EMAIL, PASSWORD, REG_CODE set by the caller), the folders of each
# machine, and the steps a user takes there. Sourced after app_lib.sh, inside the test's network
# namespace and session bus, with ROOT the test's folder, which it removes on exit.
ASPID=
log_upload_cleanup() {
  app_cleanup
  stop "$ASPID"
  rm -rf "$ROOT"
}
trap log_upload_cleanup EXIT
unset VARO_LOG_UPLOAD_URL VARO_LOG_UPLOAD_TOKEN VARO_ACCOUNT_BASE VARO_ACCOUNT_CA_FILE

# The fake log server (and the test CA the account service shares).
mkdir -p "$ROOT/fixtures"
start_fakeworld "$BIN" "$ROOT/fixtures" logs.varotoolkit.com
[ -n "$FW_HTTPS" ] || { echo "the fake world did not start" >&2; cat "$ROOT/fw.err" >&2; exit 1; }
FW=http://127.0.0.1:$FW_HTTP
curl -s --max-time 10 "$FW/_fw/set?prefix=/logs/upload/&fw_status=200" >/dev/null
uploads_of() {  # uploads_of [client id]: how many uploads the server has had (from that machine)
  curl -s --max-time 10 "$FW/_fw/requests" |
    jq --arg p "/logs/upload/${1:+$1/}" '[.[] | select(.path | startswith($p))] | length'
}
export VARO_TEST_HOST_MAP="varotoolkit.com=127.0.0.1:9,logs.varotoolkit.com=127.0.0.1:$FW_HTTPS"
export VARO_TEST_CA_FILE=$ROOT/ca/ca.pem

# The local account service and one account on it.
"$BIN/varo-account-service" --data "$ROOT/accounts" --cert "$ROOT/ca/server.pem" --key "$ROOT/ca/server.key" \
  --port-file "$ROOT/account-port" --code "$REG_CODE" >"$ROOT/account.out" 2>&1 </dev/null &
ASPID=$!
for _ in $(seq 100); do [ -s "$ROOT/account-port" ] && break; sleep 0.1; done
export VARO_ACCOUNT_BASE="https://127.0.0.1:$(head -1 "$ROOT/account-port")/api/account"
export VARO_ACCOUNT_CA_FILE=$ROOT/ca/ca.pem
api() { curl -s --max-time 10 --cacert "$ROOT/ca/ca.pem" -H 'Content-Type: application/json' -X POST "$VARO_ACCOUNT_BASE$1" -d "$2"; }
api /verify-code/request "{\"email\":\"$EMAIL\"}" >/dev/null
check "the account is registered" test "$(api /register "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\",\"code\":\"$REG_CODE\"}" | jq -c .)" = '{"ok":true}'

# profile <name>: the folders of one machine, signed in to the account with a session of its own
# (made at its first use; later calls switch back to it).
profile() {
  T=$ROOT/$1
  local fresh=
  [ -d "$T" ] || fresh=1
  mkdir -p "$T"
  app_env
  if [ -n "$fresh" ]; then
    local session
    session=$(api /login "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}")
    jq -c --arg email "$EMAIL" '{token: .token, userId: .user_id, expiresAt: .expires_at, email: $email}' <<<"$session" \
      >"$T/session.json"
  fi
  cp "$T/session.json" "$LOCALAPPDATA/com.varotoolkit.desktop/account.json"
  STATE=$LOCALAPPDATA/com.varotoolkit.desktop/log-upload-state.json
}
invoke() {  # invoke <command> <args JSON> -> the answer's value, or its error
  hook "$(jq -nc --arg cmd "$1" --argjson args "$2" '{op:"invoke",cmd:$cmd,args:$args}')" | jq -c 'if .ok then .value else .error end'
}
quit_app() { hook '{"op":"tray-menu","id":"quit"}' >/dev/null; wait_exit 20; }
logged() {  # logged <text> <seconds>: until the log has the line
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do grep -qF "$1" "$LOG" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
NOT_SENT="启动时不上传日志：上传已关闭，或本机尚未确认匿名日志上传说明"
SENT="匿名日志上传成功"
notice_shown() { wait_js "document.querySelector('.notice button')" 30; }
answer_notice() { js "document.querySelector('.notice button').click(); return true" >/dev/null; }
SWITCH="document.querySelector('[data-switch=\"log-upload\"]')"
open_settings() {  # the settings view, once its log-upload switch can be used
  wait_js "document.querySelector('[data-nav=\"settings\"]')" 30 &&
    js "document.querySelector('[data-nav=\"settings\"]').click(); return true" >/dev/null &&
    wait_js "$SWITCH && !$SWITCH.disabled" 30
}
switch_reads() { wait_js "$SWITCH?.textContent.trim() === '$1' && !$SWITCH.disabled" 30; }
flip_switch() { js "$SWITCH.click(); return true" >/dev/null; }
push() {  # push: this machine's settings go up over the account's latest revision
  local base pushed
  base=$(invoke settings_pull "{\"applyFiles\":false,\"expectedEmail\":\"$EMAIL\"}" | jq -r .revision)
  # The page syncs by itself too (at sign-in): a push that meets a newer revision goes again on it.
  for _ in 1 2 3 4 5; do
    pushed=$(invoke settings_push "{\"local\":{},\"baseRevision\":$base,\"expectedEmail\":\"$EMAIL\"}")
    [ "$(jq -r .conflict <<<"$pushed")" = true ] || break
    base=$(jq -r .revision <<<"$pushed")
  done
  test "$(jq -c .conflict <<<"$pushed")" = false
}
pull() { invoke settings_pull "{\"applyFiles\":true,\"expectedEmail\":\"$EMAIL\"}"; }

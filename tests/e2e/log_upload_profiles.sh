#!/usr/bin/env bash
# Consent does not travel: one player on two machines (two profiles), signed in to the same account
# at the local account service. On A the player answers the log-upload notice and pushes the
# settings; B pulls them with its own notice unanswered. B shows the pulled switch, and no start of
# B sends a log: the fake log server counts every upload. A, whose notice was answered, does send
# one at its next start, so the count would see one from B.
# In a network namespace with loopback alone, on a private display and session bus.
set -u
BIN=${1:?bin dir}
if [ -z "${VARO_E2E_NETNS:-}" ]; then
  exec unshare -n env VARO_E2E_NETNS=1 bash "$0" "$@"
fi
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  ip link set lo up
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
ROOT=$(mktemp -d)
T=$ROOT
source "$(dirname "$0")/app_lib.sh"
ASPID= WPID=
cleanup() {
  app_cleanup
  stop "$ASPID"
  stop "$WPID"
  rm -rf "$ROOT"
}
trap cleanup EXIT
unset VARO_LOG_UPLOAD_URL VARO_LOG_UPLOAD_TOKEN VARO_ACCOUNT_BASE VARO_ACCOUNT_CA_FILE
EMAIL=two.machines@example.com PASSWORD='two machines 2026' REG_CODE=246810

# The fake log server (and the test CA the account service shares).
mkdir -p "$ROOT/fixtures"
start_fakeworld "$BIN" "$ROOT/fixtures" logs.varotoolkit.com
[ -n "$FW_HTTPS" ] || { echo "the fake world did not start" >&2; cat "$ROOT/fw.err" >&2; exit 1; }
FW=http://127.0.0.1:$FW_HTTP
curl -s --max-time 10 "$FW/_fw/set?prefix=/logs/upload/&fw_status=200" >/dev/null
uploads() { curl -s --max-time 10 "$FW/_fw/requests" | jq '[.[] | select(.path | startswith("/logs/upload/"))] | length'; }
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

# profile <name>: the folders of one machine, signed in to the account with a session of its own.
profile() {
  T=$ROOT/$1
  mkdir -p "$T"
  app_env
  local session
  session=$(api /login "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}")
  jq -c --arg email "$EMAIL" '{token: .token, userId: .user_id, expiresAt: .expires_at, email: $email}' <<<"$session" \
    >"$LOCALAPPDATA/com.varotoolkit.desktop/account.json"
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
notice_shown() { wait_js "document.querySelector('.notice button')" 30; }
start_display

# Machine A: the notice is answered here, then the settings go up.
profile a
start_app
check "A: the notice asks" notice_shown
js "document.querySelector('.notice button').click(); return true" >/dev/null
for _ in $(seq 100); do jq -e '.clientId | length > 0' "$STATE" >/dev/null 2>&1 && break; sleep 0.1; done
check "A: the answer is stored with this machine's identifier" jq -e '.enabled == true and (.clientId | length > 0)' "$STATE"
# The page syncs by itself too (at sign-in): a push that meets a newer revision goes again on it.
base=0
for _ in 1 2 3 4 5; do
  pushed=$(invoke settings_push "{\"local\":{},\"baseRevision\":$base,\"expectedEmail\":\"$EMAIL\"}")
  [ "$(jq -r .conflict <<<"$pushed")" = true ] || break
  base=$(jq -r .revision <<<"$pushed")
done
check "A: the settings go up" test "$(jq -c .conflict <<<"$pushed")" = false
quit_app
check "A: quits" test "$CODE" = 0

# Machine B: the settings come down; its own notice stays unanswered.
profile b
start_app
check "B: the notice asks" notice_shown
check "B: nothing was sent at its first start" logged "$NOT_SENT" 30
pulled=$(invoke settings_pull "{\"applyFiles\":true,\"expectedEmail\":\"$EMAIL\"}")
check "B: the pull restores the switch" bash -c "jq -e '.restoredFiles | index(\"sync.logUploadEnabled\")' <<<'$pulled' >/dev/null"
check "B: the pulled switch is written as a wish, with no identifier of this machine" \
  jq -e '.enabled == true and (has("clientId") | not)' "$STATE"
js "document.querySelector('[data-nav=\"settings\"]').click(); return true" >/dev/null
check "B: the settings view shows the pulled wish" \
  wait_js "document.querySelector('[data-switch=\"log-upload\"]')?.textContent.trim() === '已开启'" 30
quit_app
check "B: quits" test "$CODE" = 0
: >"$LOG"
start_app
check "B: the notice still asks after the pull" notice_shown
check "B: its next start sends no log either" logged "$NOT_SENT" 30
quit_app

# A's next start does send one: the server would have seen B's.
profile a
: >"$LOG"
start_app
for _ in $(seq 300); do [ "$(uploads)" -ge 1 ] 2>/dev/null && break; sleep 0.1; done
quit_app
check "only A's start sent a log" test "$(uploads)" = 1
finish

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
EMAIL=two.machines@example.com PASSWORD='two machines 2026' REG_CODE=246810
source "$(dirname "$0")/log_upload_lib.sh"
uploads() { uploads_of; }
start_display

# Machine A: the notice is answered here, then the settings go up.
profile a
start_app
check "A: the notice asks" notice_shown
answer_notice
for _ in $(seq 100); do jq -e '.clientId | length > 0' "$STATE" >/dev/null 2>&1 && break; sleep 0.1; done
check "A: the answer is stored with this machine's identifier" jq -e '.enabled == true and (.clientId | length > 0)' "$STATE"
check "A: the settings go up" push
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
open_settings
check "B: the settings view shows the pulled wish" switch_reads 已开启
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
# A then switches it off, and B's view follows the wish whichever way it goes.
open_settings && switch_reads 已开启
js "$SWITCH.click(); return true" >/dev/null
check "A: the switch goes off" switch_reads 已关闭
base=$(invoke settings_pull "{\"applyFiles\":false,\"expectedEmail\":\"$EMAIL\"}" | jq -r .revision)
check "A: the settings go up again" test "$(invoke settings_push "{\"local\":{},\"baseRevision\":$base,\"expectedEmail\":\"$EMAIL\"}" | jq -c .conflict)" = false
quit_app
profile b
start_app
invoke settings_pull "{\"applyFiles\":true,\"expectedEmail\":\"$EMAIL\"}" >/dev/null
open_settings
check "B: the settings view shows the pulled wish off" switch_reads 已关闭
quit_app
check "only A's start sent a log" test "$(uploads)" = 1
finish

#!/usr/bin/env bash
# This machine's answer decides: one player on two machines (two profiles), signed in to the same
# account at the local account service. A answers the log-upload notice ("on") and pushes; later B
# answers its notice and switches uploads off; then B pulls. A's older "on" must not come over B's
# newer "off", and no start of B sends a log. Then A sets "on" anew, after B's "off", and pushes:
# B's pull shows that newer wish, and B still sends nothing, since its own user said "off". The
# fake log server counts the uploads of each machine by its identifier; A's count shows that it
# would have seen B's.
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
EMAIL=answers@example.com PASSWORD='answers here 2026' REG_CODE=135790
source "$(dirname "$0")/log_upload_lib.sh"
start_display

# 1. Machine A: the notice is answered here ("on"), then the settings go up.
profile a
start_app
check "A: the notice asks" notice_shown
answer_notice
for _ in $(seq 100); do jq -e '.localAnswer == true' "$STATE" >/dev/null 2>&1 && break; sleep 0.1; done
check "A: its answer is stored" jq -e '.enabled == true and .localAnswer == true and (.changedAtMs > 0)' "$STATE"
A_ID=$(jq -r .clientId "$STATE")
check "A: the settings go up with its switch on" push
quit_app
check "A: quits" test "$CODE" = 0

# 2. Machine B, later: its user answers the notice and then switches uploads off.
profile b
start_app
check "B: the notice asks" notice_shown
answer_notice
open_settings
check "B: the switch reads on after the answer" switch_reads 已开启
flip_switch
check "B: its user switches it off" switch_reads 已关闭
check "B: its answer is stored" jq -e '.enabled == false and .localAnswer == false' "$STATE"
B_ID=$(jq -r .clientId "$STATE")
check "B has an identifier of its own" test -n "$B_ID" -a "$B_ID" != "$A_ID"

# 3. B pulls: A's older "on" stays out.
pulled=$(pull)
check "B: the pull does not restore the older switch" \
  bash -c "jq -e '.hasRemote == true and (.restoredFiles | index(\"sync.logUploadEnabled\") | not)' <<<'$pulled' >/dev/null"
check "B: its own newer off stays" jq -e '.enabled == false and .localAnswer == false' "$STATE"
check "B: the settings view still reads off" switch_reads 已关闭
quit_app
check "B: quits" test "$CODE" = 0

# 4. B's next start (its page pulls again at start) sends nothing.
: >"$LOG"
start_app
check "B: its next start sends no log" logged "$NOT_SENT" 30
open_settings
check "B: and still reads off after the start's own pull" switch_reads 已关闭
quit_app
check "B: no upload reached the server" test "$(uploads_of "$B_ID")" = 0

# 5. A sets "on" anew, after B's "off", and pushes; A's own start sends its log.
profile a
: >"$LOG"
start_app
check "A: its start sends its log, as B's would have been" logged "$SENT" 60
open_settings && switch_reads 已开启
flip_switch
check "A: off" switch_reads 已关闭
flip_switch
check "A: on again, now newer than B's off" switch_reads 已开启
check "A: the settings go up again" push
quit_app

# 6. B pulls the newer "on": it shows the wish, but its own "off" decides.
profile b
start_app
pulled=$(pull)
check "B: the newer wish comes down" jq -e '.enabled == true and .localAnswer == false' "$STATE"
open_settings
check "B: the settings view shows the pulled wish" switch_reads 已开启
quit_app
: >"$LOG"
start_app
check "B: a pulled on starts no upload where its user said off" logged "$NOT_SENT" 30
quit_app
check "A's uploads reached the server" test "$(uploads_of "$A_ID")" -ge 1
check "none of B's did" test "$(uploads_of "$B_ID")" = 0
finish

#!/usr/bin/env bash
# The game live-data receiver as a user meets it: varo-invoke runs the commands from a script fed
# step by step, liveapi-client plays the game's side. Runs in a network namespace of its own, so
# port 7777 is this test's alone.
#   liveapi.sh <bin dir> [slow]     slow: the 20-second keep-alive ping and a stop mid-connection
set -u
BIN=${1:?bin dir}
MODE=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/app_lib.sh"
if [ -z "${LIVEAPI_IN_NS:-}" ]; then rerun_private LIVEAPI_IN_NS unshare -n -- bash "$0" "$@"; fi
ip link set lo up
T=$(mktemp -d -p "$VARO_E2E_TMP")
export LOCALAPPDATA=$T/local APPDATA=$T/roaming
unset VARO_LOG_LEVEL
OUT=$T/out ERR=$T/err IPID=
LOG=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-invoke.log

cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$IPID" ] && wait_job "$IPID" 10 || true
  app_cleanup
}
trap cleanup EXIT

# The app's side: its script is a pipe, so each step goes in when the test is ready for it.
mkfifo "$T/steps"
"$BIN/varo-invoke" --events --script "$T/steps" >"$OUT" 2>"$ERR" &
IPID=$!
exec 3>"$T/steps"

jqe() { jq -e "$@" >/dev/null; }
count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }
wait_for() {  # wait_for <file> <pattern> <count> <seconds>
  local end=$(($(mono_s) + $4))
  while [ "$(count "$1" "$2")" -lt "$3" ]; do [ "$(mono_s)" -ge "$end" ] && return 1; sleep 0.05; done
}
call() {  # call <step>: its answer line ("ok <command> <json>" or "err …")
  local n; n=$(count "$OUT" '^(ok|err) ')
  echo "$1" >&3
  wait_for "$OUT" '^(ok|err) ' $((n + 1)) 20 || { echo "no answer to $1"; return 1; }
  grep -E '^(ok|err) ' "$OUT" | tail -1
}
answer() { call "$1" | cut -d' ' -f3-; }
events() { grep "^event \* $1 " "$ERR" | cut -d' ' -f4-; }  # events <name>: their payloads, in order
status_is() {  # status_is <jq filter on the current status>
  [ "$(answer liveapi_status | jq -r "$1")" = true ]
}
eventually() {  # eventually <seconds> <command...>: until the command succeeds, at most that long
  local end=$(($(mono_s) + $1)); shift
  until "$@"; do [ "$(mono_s)" -ge "$end" ] && return 1; sleep 0.1; done
}
client() {  # client <name> [options...] <<script: runs liveapi-client in the background, output in $T/<name>
  local name=$1; shift
  cat >"$T/$name.steps"
  "$BIN/liveapi-client" "$@" "$T/$name.steps" >"$T/$name" 2>&1 &
  eval "PID_$name=$!"
}
empty='{"state":"idle","port":null,"connectedAtMs":null,"session":null,"eventsReceived":0,"eventsForwarded":0,"parseErrors":0}'
listening7777='{"state":"listening","port":7777,"connectedAtMs":null,"session":null,"eventsReceived":0,"eventsForwarded":0,"parseErrors":0}'

if [ "$MODE" = slow ]; then
  watchdog 60 100
  check "start" [ "$(answer 'liveapi_start {}')" = "$listening7777" ]
  client pinged <<'S'
wait-ping 2
text {"category":"k"}
wait-ping 25
wait-close 30
S
  wait_for "$T/pinged" '^ping ' 2 30
  check "the first ping within 1 s of the handshake" \
    awk '/^ping /{n++; if (n==1) exit !($2 < 1.0)}' "$T/pinged"
  check "the next ping 20 ± 1 s later" \
    awk '/^ping /{n++; t[n]=$2} END{d=t[2]-t[1]; exit !(n>=2 && d>19 && d<21)}' "$T/pinged"
  stopped=$(answer liveapi_stop)
  check "stop mid-connection answers idle with the counters as they were" \
    jqe '.state=="idle" and .port==7777 and (.connectedAtMs|type)=="number" and .eventsForwarded==1' <<<"$stopped"
  wait_for "$T/pinged" '^closed' 1 10
  check "the connection's own closing status says idle" \
    jqe -s 'last | .state=="idle" and .connectedAtMs==null and .session==null and .eventsForwarded==1' <(events liveapi-status)
  finish
  exit
fi

watchdog 60 100 140
# 1. Start: the default port, on loopback only.
started=$(answer 'liveapi_start {}')
check "start answers listening on 7777" [ "$started" = "$listening7777" ]
check "start emits the same status" [ "$(events liveapi-status | tail -1)" = "$listening7777" ]
check "ss shows 127.0.0.1:7777 and nothing else on that port" \
  [ "$(ss -ltnH | awk '$4 ~ /:7777$/ {print $4}')" = "127.0.0.1:7777" ]

# 2. One game client's messages, in order.
client game <<'S'
text {"gameVersion":"v1"}
text {"category":"x"}
text not json
binary 10000
json-string 262144
json-string 262145
wait-ping 2
wait-close 6
S
wait_for "$T/game" '^sent text 262145' 1 20
wait_for "$ERR" '^event \* liveapi-event ' 3 20
check "status connected with connectedAtMs" \
  jqe -s '.[1] | .state=="connected" and (.connectedAtMs|type)=="number" and .session==null' <(events liveapi-status)
check "then status carrying the hello" \
  jqe -s '.[2] | .state=="connected" and .session=={"gameVersion":"v1"} and .eventsReceived==0' <(events liveapi-status)
check "event {\"category\":\"x\"}" [ "$(events liveapi-event | sed -n 1p)" = '{"category":"x"}' ]
check "the binary event with 4,096 numbers" \
  jqe -s '.[1] | .category=="_binary_frame" and .len==10000 and (.data|length)==4096 and .data[255]==255' <(events liveapi-event)
check "the 262,144-byte string forwarded" jqe -s '.[2] | type=="string" and length==262142' <(events liveapi-event)
check "final counters 5 / 2 / 3 while still connected" \
  eventually 10 status_is '.state=="connected" and .eventsReceived==5 and .eventsForwarded==2 and .parseErrors==3'
check "the first ping within 1 s of the handshake" awk '/^ping /{exit !($2 < 1.0)} END{if (!NR) exit 1}' "$T/game"

# 3. A second client is closed at once; after the first leaves the next one gets in.
"$BIN/liveapi-client" --stall 5 >"$T/second" 2>&1
check "a second client is closed at once" awk '/^closed-after /{exit !($2 < 1.0)} END{if (!NR) exit 1}' "$T/second"
check "and moves no counter" status_is '.eventsReceived==5 and .parseErrors==3'
wait_job "$PID_game" 15
check "the game's connection stayed open throughout" grep -q '^still-open' "$T/game"
wait_for "$ERR" '^event \* liveapi-status .*"listening"' 2 10
client next <<'S'
text {"category":"y"}
wait-close 1
S
wait_job "$PID_next" 10
check "the next client gets in and the counters go on" \
  eventually 10 status_is '.state=="listening" and .eventsReceived==6 and .eventsForwarded==3 and .parseErrors==3'

# 5. Safety: pages, stalled handshakes, a stop during one.
"$BIN/liveapi-client" --header 'Origin: http://example.invalid' - </dev/null >"$T/page" 2>&1
check "a page's handshake is refused with 403" grep -qx 'refused 403' "$T/page"
check "counted as a parse error, slot free" eventually 10 status_is '.state=="listening" and .parseErrors==4 and .eventsReceived==7'
"$BIN/liveapi-client" --header 'Sec-WebSocket-Version: 12' - </dev/null >"$T/old" 2>&1
check "a handshake with a bad version is refused" grep -q '^refused 4' "$T/old"
"$BIN/liveapi-client" --stall 15 >"$T/stall" 2>&1
check "a client that never sends its request is closed after 10 s" \
  awk '/^closed-after /{exit !($2 > 9.5 && $2 < 12)} END{if (!NR) exit 1}' "$T/stall"
check "and counted as a failed handshake" eventually 10 status_is '.parseErrors==6 and .state=="listening"'
"$BIN/liveapi-client" --stall 15 >"$T/stall2" 2>&1 &
STALL=$!
for _ in $(seq 100); do status_is '.state=="connected"' && break; sleep 0.05; done
stopped=$(answer liveapi_stop)
check "stop during a handshake answers idle" jqe '.state=="idle" and .port==7777' <<<"$stopped"
wait_job "$STALL" 5
check "and ends the stalled client at once" awk '/^closed-after /{exit !($2 < 3)} END{if (!NR) exit 1}' "$T/stall2"
port_closed() { [ -z "$(ss -ltnH | awk '$4 ~ /:7777$/')" ]; }
check "the port is free at once" eventually 2 port_closed

# 4. Ports.
check "port 1023 is refused" [ "$(call 'liveapi_start {"port":1023}')" = 'err liveapi_start "端口 1023 超出允许范围（1024-65535）"' ]
check "and nothing changes" [ "$(answer liveapi_status)" = "$empty" ]
python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",7788)); s.listen(); time.sleep(30)' &
HOLDER=$!
for _ in $(seq 50); do [ -n "$(ss -ltnH | awk '$4 ~ /:7788$/')" ] && break; sleep 0.1; done
check "a held port fails after one attempt" \
  [ "$(call 'liveapi_start {"port":7788}')" = 'err liveapi_start "LiveAPI 端口 7788 绑定失败：地址已被占用"' ]
kill "$HOLDER"; wait "$HOLDER" 2>/dev/null
check "status empty after it" [ "$(answer liveapi_status)" = "$empty" ]
check "start again" [ "$(answer 'liveapi_start {}')" = "$listening7777" ]
check "start on the running port listens again" [ "$(answer 'liveapi_start {}')" = "$listening7777" ]

# Bad input: the connection ends or the message is counted; the listener serves on.
client frag <<'S'
fragments 4 {"category":"frag"}
text-hex c328
wait-close 5
S
wait_job "$PID_frag" 10
check "a fragmented message with pings between its frames is forwarded" \
  [ "$(events liveapi-event | tail -1)" = '{"category":"frag"}' ]
check "invalid UTF-8 ends the connection" grep -q '^closed' "$T/frag"
client big <<'S'
binary 20971520
wait-close 10
S
wait_job "$PID_big" 15
check "a 20 MiB message ends the connection" grep -q '^closed' "$T/big"
check "with the read error line" grep -q '^\[liveapi\] 连接读取错误：' "$ERR"
"$BIN/liveapi-client" - <<<'text {"category":"after"}' >"$T/after" 2>&1
wait_for "$ERR" 'liveapi-event \{"category":"after"\}' 1 10
check "the listener serves on" [ "$(events liveapi-event | tail -1)" = '{"category":"after"}' ]

# Accept failures: with no descriptor left, 20 lines, then "error" until stop or start.
# The limit is the lowest free descriptor number, taken once the last client's connection is
# closed: a count of the open ones is off by every inherited high descriptor, and a connection
# closed later would leave a slot free; either way the starved client would get in.
check "the last client's connection closed" eventually 10 status_is '.state=="listening"'
fds=0
while [ -e "/proc/$IPID/fd/$fds" ]; do fds=$((fds + 1)); done
prlimit --pid "$IPID" --nofile="$fds":4096
# The starved client stays until the receiver has given up on it: twenty tries half a second apart
# take longer than ten seconds on a busy machine, and a client gone before the last would leave
# nothing to fail on.
"$BIN/liveapi-client" --stall 90 >"$T/starved" 2>&1 &
STARVED=$!
wait_for "$ERR" '^\[liveapi\] accept 连续失败 20 次，停止监听：' 1 60
prlimit --pid "$IPID" --nofile=4096:4096
check "19 retry lines, then the last" [ "$(count "$ERR" '^\[liveapi\] accept 失败（第 [0-9]+ 次），退避后重试：')" = 19 ]
check "state error" eventually 5 status_is '.state=="error" and .port==7777'
wait_job "$STARVED" 1
check "stop ends the error" [ "$(answer liveapi_stop | jq -r .state)" = idle ]
check "and start listens again" [ "$(answer 'liveapi_start {}' | jq -r .state)" = listening ]
check "the receiver's lines go to standard error, never to the log" \
  bash -c "! grep -q '\[liveapi\]' '$LOG' && grep -q '^\[liveapi\]' '$ERR'"
answer liveapi_stop >/dev/null
finish

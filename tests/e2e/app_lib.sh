# Shared by the end-to-end scripts that run the desktop program: checks, a private display with a
# window manager, the test hook, starting and awaiting the program, script in its pages.
# The caller sets T (its temporary folder) and BIN (the folder of varo-vodorez) first, and calls
# app_cleanup from its EXIT trap.

pass=0 failed=0
XPID= OPID= APID= SOUND_PID= DNUM=
XVFB_PREFIX=()
# Whole seconds on a clock that a wall clock set forward or back does not move; every wait here is
# measured on it (bash's SECONDS follows the wall clock).
mono_s() { local up; read -r up _ </proc/uptime; echo "${up%.*}"; }

check() {  # check <description> <command...>
  # Passing checks are told too, with the time: a test that runs out of time shows how far it got.
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); echo "ok ${SECONDS}s: $what"; else failed=$((failed + 1)); echo "FAIL ${SECONDS}s: $what"; fi
}

# watchdog <seconds>...: at each of these times after the start, whatever the script still waits
# for is listed (its processes, their state and what they block in), so a test that CTest has to
# end for taking too long says where it was stuck. Ended by app_cleanup like any other job.
watchdog() {
  local root=$$
  (
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    prev=0 me=$BASHPID
    for at in "$@"; do
      sleep $((at - prev)) & s=$!
      wait "$s"
      prev=$at
      echo "--- still running after ${at}s; its processes:"
      ps -e -o pid=,ppid=,etimes=,stat=,wchan:24=,args= | awk -v root="$root" -v me="$me" '
        { line[$1] = $0; parent[$1] = $2 }
        END { for (p in line) { q = p; while (q in parent && q != root && q != me && q != 1) q = parent[q];
                                if (q == root) print line[p] } }' | sort -n | cut -c1-220
    done
  ) &
}

# Children a test ends itself: SIGTERM, a bounded wait, then SIGKILL.
end_child() {  # end_child <pid>
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
# The load a test puts beside the program: busy loops pinned to CPUs, at most 10 minutes each, in
# LOOPS until end_loops (which the caller's cleanup calls too) ends them.
LOOPS=()
busy_loops() {  # busy_loops <cpus> <count> <nice>
  local i
  for i in $(seq "$2"); do
    nice -n "$3" taskset -c "$1" timeout 600 sh -c 'while :; do :; done' & LOOPS+=($!)
  done
}
end_loops() {
  local p
  for p in "${LOOPS[@]}"; do end_child "$p"; done
  LOOPS=()
}

# The exit status of a test that cannot run here (CTest's SKIP_RETURN_CODE for it): not a pass.
SKIPPED=77

# The CPUs this script may run on (its affinity, which taskset and cpusets narrow), one a line in
# ascending order: the standard load is per CPU, and a test pinned to some cores loads only those.
own_cpus() {
  local list part c
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$BASHPID/status")
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do echo "$c"; done
  done
}
# cpu_slice <skip> [count]: taskset's list form of own_cpus without the first <skip>, <count> of
# them (all the rest without it); empty when none is left.
cpu_slice() { own_cpus | tail -n +"$(($1 + 1))" | head -n "${2:-1000000}" | paste -sd, -; }
# apart_cpus: a bench's placement apart, within the CPUs it was given: "<host> <measured> <others>",
# the first half for the host's programs, the next two for the measured viewer's browser, the rest
# for the other viewers' (the measured viewer's two when nothing is left).
apart_cpus() {
  local n half others
  n=$(own_cpus | wc -l); half=$((n / 2))
  others=$(cpu_slice $((half + 2)))
  echo "$(cpu_slice 0 "$half") $(cpu_slice "$half" 2) ${others:-$(cpu_slice "$half" 2)}"
}

# load_setup <scope>: the start of a test of the program on a busy machine (BIN set): it needs two
# CPUs of its own (and says it was skipped without them), a private display whose full-screen
# source draws a new picture every frame (SRC) and a private sound server. The source, under the
# game's file name, and the display server that shows its pictures run at nice -10: together they
# are the game stand-in, which keeps its own rate, so what a file repeats is the program's doing (a
# display server starved by the load shows a picture late, and the capture rightly takes the
# screen it finds, still the one before, as a still screen); the program's encoding threads may
# take the game's priority and no more. On exit the busy loops, the program the test runs in the
# background (INV), the source and the rest are ended.
load_setup() {
  SRC= INV=
  trap load_cleanup EXIT
  CPUS=$(own_cpus | wc -l)
  if [ "$CPUS" -lt 2 ]; then echo "skipped: needs 2 CPUs of its own (has $CPUS)"; exit "$SKIPPED"; fi
  app_env
  export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_TEST_PROCESS_SCOPE=$1-$$
  unset PULSE_SERVER
  mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"
  start_display
  start_sound
  cp "$BIN/capture_bench_source" "$T/r5varo.exe"
  "$T/r5varo.exe" 1280 720 30 >/dev/null 2>&1 & SRC=$!
  renice -n -10 -p "$SRC" "$XPID" >/dev/null 2>&1 || true
  sleep 1
}
# inv_until <deadline> <command...>: until the command succeeds, the program the test runs in the
# background (INV) has ended, or the monotonic second <deadline> has passed.
inv_until() {
  local deadline=$1
  shift
  until "$@" || ! kill -0 "$INV" 2>/dev/null || [ "$(mono_s)" -ge "$deadline" ]; do sleep 0.5; done
}
# inv_end <deadline>: lets INV end by itself until <deadline>, then ends it.
inv_end() {
  inv_until "$1" false
  end_child "$INV"
  wait "$INV" 2>/dev/null
  INV=
}
load_cleanup() {
  end_loops
  [ -n "$INV" ] && end_child "$INV"
  [ -n "$SRC" ] && end_child "$SRC"
  app_cleanup
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
}

# rerun_private <marker> <command...>: runs this script again through <command> (such as
# `unshare -n -- bash "$0" "$@"`) with <marker>=1 and one private folder for every stage
# (VARO_E2E_TMP, with the home and XDG folders in it, so nothing the stages start sees the real
# home), removes the folder afterwards and exits with the script's code.
rerun_private() {
  local marker=$1; shift
  RERUN_T=$(mktemp -d)
  trap 'rm -rf "$RERUN_T"' EXIT
  mkdir -p "$RERUN_T/home" "$RERUN_T/xdg-cache" "$RERUN_T/xdg-config" "$RERUN_T/xdg-data"
  env HOME="$RERUN_T/home" XDG_CACHE_HOME="$RERUN_T/xdg-cache" XDG_CONFIG_HOME="$RERUN_T/xdg-config" \
    XDG_DATA_HOME="$RERUN_T/xdg-data" VARO_E2E_TMP="$RERUN_T" "$marker=1" "$@"
  exit $?
}

app_script_start() {  # app_script_start "$0" "$@": reruns the script in a session bus of its own,
  # then makes T and removes it (and what the script started) on exit
  if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
    export VARO_E2E_IN_BUS=1
    exec dbus-run-session -- bash "$@"
  fi
  T=$(mktemp -d)
  trap 'app_cleanup; rm -rf "$T"' EXIT
}

app_env() {  # private app folders, runtime folder and hook socket under $T
  mkdir -p "$T/run" && chmod 700 "$T/run"
  export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_RUNTIME_DIR=$T/run HOME=$T/home
  export VARO_TEST_HOOK_SOCKET=$T/hook.sock VARO_TEST_HOOK_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  unset VARO_LOG_LEVEL
  LOG=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log
  seed_account
  # Services the session bus starts for the app (accessibility, dconf) get the private folders too.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    timeout 10 dbus-update-activation-environment HOME XDG_RUNTIME_DIR LOCALAPPDATA APPDATA 2>/dev/null || true
  fi
}

seed_account() {  # a stored sign-in, so the account gate lets the scripts at the toolbox
  local dir=$LOCALAPPDATA/com.varotoolkit.desktop
  mkdir -p "$dir" && chmod 700 "$dir"
  printf '%s' '{"token":"e2e-session","userId":1,"expiresAt":4102444800,"email":"e2e@example.com"}' >"$dir/account.json"
  chmod 600 "$dir/account.json"
  # The program checks that sign-in with the account service; here the service is a dead loopback
  # port, so the check fails at once, the sign-in stays and nothing leaves the machine.
  export VARO_TEST_RESOLVE="varotoolkit.com=127.0.0.1:9"
  case ",${VARO_TEST_HOST_MAP:-}," in
    *,varotoolkit.com=*) ;;
    *) export VARO_TEST_HOST_MAP="${VARO_TEST_HOST_MAP:+$VARO_TEST_HOST_MAP,}varotoolkit.com=127.0.0.1:9" ;;
  esac
  # The anonymous log upload goes to the fake log server when a test maps it, else nowhere.
  case ",${VARO_TEST_HOST_MAP:-}," in
    *,logs.varotoolkit.com=*) ;;
    *) export VARO_TEST_HOST_MAP="$VARO_TEST_HOST_MAP,logs.varotoolkit.com=127.0.0.1:9" ;;
  esac
}

# start_xvfb <number file> <Xvfb args...>: a display server that picks a free number and reports
# it through the file; sets XPID and DNUM (empty when it did not start). XVFB_PREFIX, an array,
# runs it under another command (a network namespace, a CPU set). The number comes through a file:
# read from a pipe it could interleave with other lines, and a server that never gets ready would
# block the read for good. Servers started side by side on a busy machine have taken 35 s to
# report; one that is not ready in 60 s is ended and started once more.
start_xvfb() {
  local file=$1 try; shift
  DNUM=
  for try in 1 2; do
    : >"$file"
    "${XVFB_PREFIX[@]}" Xvfb -displayfd 5 "$@" 5>"$file" >/dev/null 2>"$file.err" & XPID=$!
    for _ in $(seq 600); do
      DNUM=$(head -1 "$file")
      [ -n "$DNUM" ] && return 0
      kill -0 "$XPID" 2>/dev/null || break
      sleep 0.1
    done
    echo "the display server did not start (try $try):" >&2
    tail -5 "$file.err" >&2
    kill -9 "$XPID" 2>/dev/null; wait "$XPID" 2>/dev/null; XPID=
  done
  return 1
}

start_display() {  # start_display [WxH]: a private display (the server picks a free number) and a window manager
  [ -n "${WATCHDOG_ON:-}" ] || { WATCHDOG_ON=1; watchdog 90 150 230; }
  # With -noreset the server does not start over (dropping the clients on their way and renaming
  # what it lists) each time a test's last client leaves.
  start_xvfb "$T/display.number" -screen 0 "${1:-1920x1080}x24" -nolisten tcp -noreset || return 1
  export DISPLAY=:$DNUM
  start_window_manager
}

start_window_manager() {  # openbox on $DISPLAY into OPID, once it has finished starting (bounded)
  rm -f "$T/openbox.ready"
  openbox --startup "touch $T/openbox.ready" >"$T/openbox.txt" 2>&1 & OPID=$!
  wait_window_manager 10 && return 0
  # On a loaded machine openbox may take longer, or may have ended: one that ended is started once
  # more; what it said goes with the message.
  if ! kill -0 "$OPID" 2>/dev/null; then
    echo "openbox ended ($(tr '\n' ' ' <"$T/openbox.txt")); starting it again" >&2
    openbox --startup "touch $T/openbox.ready" >"$T/openbox.txt" 2>&1 & OPID=$!
  fi
  wait_window_manager 20 ||
    echo "the window manager has not taken the display yet; going on ($(tr '\n' ' ' <"$T/openbox.txt"))" >&2
}

# Its name on the root is not enough: a window asking to be shown between that and the end of
# openbox's start is left unmapped and unmanaged for good. Its start command runs once it is done.
wait_window_manager() {  # wait_window_manager <seconds>: until openbox has started and announced itself on the root
  local end=$(($(mono_s) + $1))
  while [ "$(mono_s)" -lt "$end" ]; do
    [ -e "$T/openbox.ready" ] && timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  return 1
}

start_sound() {  # a private sound server (under XDG_RUNTIME_DIR) whose default sink is a null sink
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=game" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
  # pactl waits for an answer without limit: a server that accepted and then hangs must not hang the test.
  for _ in $(seq 200); do timeout 5 pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  timeout 10 pactl set-default-sink game || { echo "the sound server did not take its default sink:" >&2; tail -5 "$T/pulse.txt" >&2; }
}

app_cleanup() {
  # Under set -e a kill of what already ended would end the trap here and leave the display and
  # the sound server running: every step is allowed to fail.
  [ -n "$APID" ] && kill -9 "$APID" 2>/dev/null || true
  [ -n "$SOUND_PID" ] && kill "$SOUND_PID" 2>/dev/null || true
  [ -n "$OPID" ] && kill "$OPID" 2>/dev/null || true
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null || true
  # Whatever the script still has running in the background gets a few seconds, then is killed:
  # the test never outlives its time waiting for one that ignores the signal.
  # (Callers may run under set -e: a job that ended meanwhile is no failure.)
  local p
  for p in $(jobs -pr); do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$(jobs -pr)" ] && break; sleep 0.1; done
  for p in $(jobs -pr); do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null
}

run_script_cleanup() {  # the EXIT trap of a test of the run script (its process group in RPID)
  [ -n "$RPID" ] && kill -9 -- "-$RPID" 2>/dev/null || true
  for p in $(pgrep -f "$T/"); do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}

hook() {  # hook '<json without token>' -> answer JSON
  python3 - "$1" <<'PY'
import json, os, socket, sys
req = json.loads(sys.argv[1]); req["token"] = os.environ["VARO_TEST_HOOK_TOKEN"]
s = socket.socket(socket.AF_UNIX); s.settimeout(20); s.connect(os.environ["VARO_TEST_HOOK_SOCKET"])
s.sendall((json.dumps(req) + "\n").encode())
buf = b""
while not buf.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk: break
    buf += chunk
print(buf.decode().strip())
PY
}

start_app() {  # start_app [args...]
  rm -f "$VARO_TEST_HOOK_SOCKET"
  "$BIN/varo-vodorez" "$@" >>"$T/stdout.txt" 2>>"$T/stderr.txt" &
  APID=$!
  for _ in $(seq 300); do [ -S "$VARO_TEST_HOOK_SOCKET" ] && return 0; sleep 0.1; done
  return 1
}

wait_exit() {  # wait_exit <seconds>: sets CODE to the exit code, 124 on time-out
  local end=$(($(mono_s) + $1))
  while kill -0 "$APID" 2>/dev/null && [ "$(mono_s)" -lt "$end" ]; do sleep 0.1; done
  if kill -0 "$APID" 2>/dev/null; then CODE=124; return; fi
  wait "$APID"; CODE=$?; APID=
}

wait_job() {  # wait_job <pid> <seconds>: until the background job ends; killed after that long
  local end=$(($(mono_s) + $2))
  while kill -0 "$1" 2>/dev/null && [ "$(mono_s)" -lt "$end" ]; do sleep 0.2; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

page_eval() {  # page_eval <window> <js body> -> JSON value
  hook "$(jq -nc --arg w "$1" --arg js "$2" '{op:"eval",window:$w,js:$js}')" | jq -c .value
}

js() { page_eval main "$1"; }  # js <js body> -> JSON value, in the main window
wait_js() {  # wait_js <expression> <seconds>: until it is true in the main window
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do [ "$(js "return !!($1)")" = true ] && return 0; sleep 0.2; done
  return 1
}

# start_serve_ui and stop live with the browser tests' helpers.
. "$(dirname "${BASH_SOURCE[0]}")/../../ui/tests/lib/serve_lib.sh"

wait_page() {  # wait_page <window>: until the page has loaded
  for _ in $(seq 100); do
    [ "$(page_eval "$1" "return document.readyState + ' ' + location.protocol")" != "null" ] &&
      [ "$(page_eval "$1" "return document.readyState")" = '"complete"' ] && return 0
    sleep 0.1
  done
  return 1
}

wait_for_window() {  # wait_for_window <title regex> <seconds> -> prints the window id
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do
    local id
    id=$(timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

wait_compositor() {  # wait_compositor <seconds>: until a compositing manager owns the screen's selection
  local end=$(($(mono_s) + $1))
  while [ "$(mono_s)" -lt "$end" ]; do
    timeout 5 python3 - <<'PY' 2>/dev/null && return 0
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)
PY
    sleep 0.1
  done
  return 1
}

finish() {  # prints the tally (and the log on failure); the exit status of the script
  echo "passed $pass, failed $failed"
  if [ "$failed" != 0 ]; then
    [ -f "$LOG" ] && { echo "--- log"; cat "$LOG"; }
    [ -f "$T/stderr.txt" ] && { echo "--- stderr"; tail -20 "$T/stderr.txt"; }
    # A script that runs the program through varo-invoke keeps each run's answers and log apart.
    for f in "$T"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cut -c1-400 "$f"; }; done
    for f in "$T"/*.err; do [ -f "$f" ] && { echo "--- $(basename "$f") (warnings and errors)"; grep -aE ' (WARN|ERROR) ' "$f" | cut -c1-400 | tail -30; }; done
  fi
  [ "$failed" = 0 ]
}

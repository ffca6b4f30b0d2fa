# Shared by the end-to-end scripts that run the desktop program: checks, a private display with a
# window manager, the test hook, starting and awaiting the program, script in its pages.
# The caller sets T (its temporary folder) and BIN (the folder of varo-vodorez) first, and calls
# app_cleanup from its EXIT trap.

pass=0 failed=0
XPID= OPID= APID= SOUND_PID=
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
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
  # Services the session bus starts for the app (accessibility, dconf) get the private folders too.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    dbus-update-activation-environment HOME XDG_RUNTIME_DIR LOCALAPPDATA APPDATA 2>/dev/null || true
  fi
}

start_display() {  # a private display (the server picks a free number) and a window manager
  exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r _ XPID <&3
  read -r DNUM <&3
  export DISPLAY=:$DNUM
  openbox >/dev/null 2>&1 & OPID=$!
  wait_window_manager
}

wait_window_manager() {  # until openbox announces itself on the root (its keys and frames are ready)
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  echo "the window manager has not taken the display yet; going on" >&2
}

start_sound() {  # a private sound server (under XDG_RUNTIME_DIR) whose default sink is a null sink
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=game" >"$T/pulse.txt" 2>&1 & SOUND_PID=$!
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink game
}

app_cleanup() {
  [ -n "$APID" ] && kill -9 "$APID" 2>/dev/null
  [ -n "$SOUND_PID" ] && kill "$SOUND_PID" 2>/dev/null
  [ -n "$OPID" ] && kill "$OPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
  # Whatever the script still has running in the background gets a few seconds, then is killed:
  # the test never outlives its time waiting for one that ignores the signal.
  # (Callers may run under set -e: a job that ended meanwhile is no failure.)
  local p
  for p in $(jobs -pr); do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$(jobs -pr)" ] && break; sleep 0.1; done
  for p in $(jobs -pr); do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null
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
  local end=$((SECONDS + $1))
  while kill -0 "$APID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  if kill -0 "$APID" 2>/dev/null; then CODE=124; return; fi
  wait "$APID"; CODE=$?; APID=
}

page_eval() {  # page_eval <window> <js body> -> JSON value
  hook "$(jq -nc --arg w "$1" --arg js "$2" '{op:"eval",window:$w,js:$js}')" | jq -c .value
}

js() { page_eval main "$1"; }  # js <js body> -> JSON value, in the main window
wait_js() {  # wait_js <expression> <seconds>: until it is true in the main window
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do [ "$(js "return !!($1)")" = true ] && return 0; sleep 0.2; done
  return 1
}

# start_serve_ui <program> [args...]: a fresh test-mode UI server on loopback (the program gets the
# address as its last argument); sets SPID and exports VARO_SERVE_UI (the server's JSON line).
start_serve_ui() {
  [ -n "${SPID:-}" ] && { kill "$SPID" 2>/dev/null; wait "$SPID" 2>/dev/null; SPID=; }
  : >"$T/serve-ui.out"
  "$@" 127.0.0.1:0 >"$T/serve-ui.out" 2>"$T/serve-ui.err" &
  SPID=$!
  for _ in $(seq 100); do
    grep -q '^VARO_SERVE_UI ' "$T/serve-ui.out" && break
    kill -0 "$SPID" 2>/dev/null || { cat "$T/serve-ui.err" >&2; exit 1; }
    sleep 0.1
  done
  local line
  line=$(grep -m1 '^VARO_SERVE_UI ' "$T/serve-ui.out") || { echo "serve-ui did not start" >&2; exit 1; }
  export VARO_SERVE_UI="${line#VARO_SERVE_UI }"
}

wait_page() {  # wait_page <window>: until the page has loaded
  for _ in $(seq 100); do
    [ "$(page_eval "$1" "return document.readyState + ' ' + location.protocol")" != "null" ] &&
      [ "$(page_eval "$1" "return document.readyState")" = '"complete"' ] && return 0
    sleep 0.1
  done
  return 1
}

wait_for_window() {  # wait_for_window <title regex> <seconds> -> prints the window id
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    local id
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

finish() {  # prints the tally (and the log on failure); the exit status of the script
  echo "passed $pass, failed $failed"
  [ "$failed" = 0 ] || { echo "--- log"; cat "$LOG"; echo "--- stderr"; tail -20 "$T/stderr.txt"; }
  [ "$failed" = 0 ]
}

# Shell helpers for browser tests that start their own servers (source it; needs $T).
stop() {  # stop <pid>: SIGTERM, a bounded wait, then SIGKILL
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

private_user() {  # a private user under $T: app folders, home, runtime folder, caches, and no session bus
  mkdir -p "$T/run" && chmod 700 "$T/run"
  export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T/home USERPROFILE=$T/profile XDG_RUNTIME_DIR=$T/run TMPDIR=$T
  export XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config XDG_CACHE_HOME=$T/xdg-cache
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus
  mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME"
}

start_fakeworld() {  # start_fakeworld <bin dir> <fixtures> <host>…: sets WPID, FW_HTTP, FW_HTTPS
  local bin=$1 fixtures=$2
  shift 2
  sh "$bin/fakeworld-make-test-ca.sh" "$T/ca" "$@"
  "$bin/fakeworld" --fixtures "$fixtures" --https-port 0 --cert "$T/ca/server.pem" --key "$T/ca/server.key" \
    >"$T/fw.out" 2>"$T/fw.err" &
  WPID=$!
  for _ in $(seq 100); do grep -q '^fakeworld ' "$T/fw.out" && break; sleep 0.1; done
  local http= https=
  read -r _ http https <"$T/fw.out" || true
  FW_HTTP=${http#http=} FW_HTTPS=${https#https=}
}

# fakeworld_for_hosts <bin dir> <fixtures> <host>…: the fake world answering for those hosts over
# TLS with a test CA of its own; sets FWPID, https and http, and exports the host map and the CA.
fakeworld_for_hosts() {
  local h map=
  start_fakeworld "$@"
  FWPID=$WPID https=$FW_HTTPS http=$FW_HTTP
  [ -n "$https" ] || { echo "the fake world did not start" >&2; cat "$T/fw.err" >&2; exit 1; }
  shift 2
  for h in "$@"; do map="${map:+$map,}$h=127.0.0.1:$https"; done
  export VARO_TEST_HOST_MAP=$map VARO_TEST_CA_FILE=$T/ca/ca.pem
}

# start_serve_ui <program> [args...]: a fresh test-mode UI server on loopback (the program gets the
# address as its last argument); ends one started before, sets SPID and exports VARO_SERVE_UI (the
# server's JSON line).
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

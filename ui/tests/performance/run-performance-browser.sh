#!/usr/bin/env bash
# The performance page against the real performance and automatic game mode commands:
# `varo-vodorez --serve-ui` on loopback with private app folders, a private /sys tree, no logind,
# the game search kept to this script's process tree (the test starts its own stand-in game, a copy
# of sleep named r5varo.exe); Debian's chromium through playwright-core. Stops everything it started.
#   run-performance-browser.sh <varo-vodorez> <artifacts dir>
set -euo pipefail
app=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
cleanup() {
  if [ -n "$SPID" ]; then
    kill "$SPID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SPID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SPID" 2>/dev/null || true
    wait "$SPID" 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/run" && chmod 700 "$T/run"
export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T/home USERPROFILE=$T/profile XDG_RUNTIME_DIR=$T/run TMPDIR=$T
export XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config XDG_CACHE_HOME=$T/xdg-cache
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus
export VARO_TEST_AUTO_MODE_SCOPE=$$ VARO_TEST_SYSFS_ROOT=$T/sys VARO_TEST_LOGIND_BUS=unix:path=$T/no-logind
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$T/sys/devices/system/cpu/cpufreq/policy0" "$T/bin"
echo powersave >"$T/sys/devices/system/cpu/cpufreq/policy0/scaling_governor"
echo "performance powersave" >"$T/sys/devices/system/cpu/cpufreq/policy0/scaling_available_governors"
cp /bin/sleep "$T/bin/r5varo.exe"
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/performance-view" VARO_GAME="$T/bin/r5varo.exe" VARO_SYS="$T/sys"
export VARO_PERF_DIR="$APPDATA/com.varotoolkit.desktop/performance"
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/performance-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "performance view: ok"

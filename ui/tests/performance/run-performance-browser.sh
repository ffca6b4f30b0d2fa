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
  stop "$SPID"
  rm -rf "$T"
}
trap cleanup EXIT

private_user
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

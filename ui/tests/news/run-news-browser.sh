#!/usr/bin/env bash
# The map rotation panel, the news view with its article reader and patch-notes feed, and the
# limited events panel against the fake world: the statistics API, the maker's feeds, the
# publisher's pages and the map pictures come from news/tests/fixtures over https with a test CA;
# `serve-ui` runs the real commands; Debian's chromium (playwright-core) drives the pages. Runs in
# a network namespace of its own when started as root. Stops everything it started.
#   run-news-browser.sh <bin dir> <artifacts dir>
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${VARO_NEWS_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env VARO_NEWS_NETNS=1 unshare -n -- bash "$0" "$@"
fi
[ -n "${VARO_NEWS_NETNS:-}" ] && ip link set lo up
bin=$(cd "$1" && pwd)
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"
fixtures="$here/../../../news/tests/fixtures"

T=$(mktemp -d)
FWPID= SPID=
cleanup() { stop "$SPID"; stop "$FWPID"; rm -rf "$T"; }
trap cleanup EXIT

hosts="api.varostats.gg varotoolkit.com feed.varotoolkit.com api.steampowered.com store.steampowered.com www.ea.com
media.contentapi.ea.com"
# shellcheck disable=SC2086
fakeworld_for_hosts "$bin" "$fixtures" $hosts
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$bin/serve-ui"
export VARO_ARTIFACTS="$artifacts/news-views" VARO_FW_HTTPS=$https VARO_FW_HTTP=$http VARO_FW_CERT=$T/ca/server.pem
export VARO_FW_PID=$FWPID VARO_MAP_ASSETS="$LOCALAPPDATA/com.varotoolkit.desktop/map-assets"
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
# The benchmark of these views drives the same world with its own script.
if ! node "${VARO_NEWS_DRIVER:-$here/news-browser.test.mjs}" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "news views: ok"

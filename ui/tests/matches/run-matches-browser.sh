#!/usr/bin/env bash
# The match history view in Debian's chromium (playwright-core) against serve-ui, which runs the
# real match commands on a seeded store in private folders. Stops everything it started.
#   run-matches-browser.sh <bin dir> <artifacts dir>
set -euo pipefail
bin=$(cd "$1" && pwd)
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
cleanup() { stop "$SPID"; rm -rf "$T"; }
trap cleanup EXIT

export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
unset DBUS_SESSION_BUS_ADDRESS VARO_MATCH_DATA_DIR
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$here/../../../tests/e2e/app_lib.sh"
seed_account

# Three records over two days, one awaiting review, one without any value read; their evidence.
data=$LOCALAPPDATA/com.varotoolkit.desktop/matches
mkdir -p "$data/evidence"
"$bin/gen-result-screen" --placement 1 --kda 5/1/6 --damage 1500 --time 20:00 -o "$data/evidence/a1.png"
"$bin/gen-result-screen" --lobby -o "$data/evidence/b2.bmp"
"$bin/gen-result-screen" --in-match -o "$data/evidence/c3.png"
"$bin/gen-result-screen" --placement 4 --kda 2/2/3 --damage 777 --time 8:20 --seed 9 -o "$T/import.png"
python3 - "$data" <<'PY'
import json, sys, time
data = sys.argv[1]
now = int(time.time() * 1000)
# Anchored to the local days, so that the cards fall on two days whatever the hour of the run.
t = time.localtime()
today = int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 0, 0, 0, 0, 0, -1)) * 1000)
yesterday = int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday - 1, 0, 0, 0, 0, 0, -1)) * 1000)
def rec(i, created, **kw):
    r = {"id": i, "accountId": "local", "createdAt": created, "updatedAt": created, "source": "automatic",
         "playerName": None, "legend": None, "timeline": {"mode": None, "events": [], "notes": []},
         "placement": None, "kills": None, "assists": None, "knockdowns": None, "damage": None,
         "survivalSeconds": None, "revives": None, "respawns": None, "reviewNotes": [],
         "evidencePath": f"{data}/evidence/{i}.png", "editedFields": []}
    r.update(kw)
    return r
records = [
    rec("b2", yesterday + 13 * 3600000, placement=5, kills=2, damage=500, survivalSeconds=600, reviewNotes=["请核对伤害"],
        evidencePath=f"{data}/evidence/b2.bmp"),
    rec("c3", yesterday + 11 * 3600000, source="manual", playerName="player@example.com"),
    rec("a1", today + (now - today) // 2, placement=1, kills=5, assists=1, knockdowns=6, damage=1500, survivalSeconds=1200, legend="Wraith",
        timeline={"mode": None, "events": [{"atSeconds": 65, "kind": "squadsRemaining", "value": 18, "source": "hud"}], "notes": []}),
]
doc = {"schema_version": 1, "records": records, "seen_fingerprints": [r["id"] for r in records]}
open(f"{data}/matches.json", "w").write(json.dumps(doc, ensure_ascii=False, indent=2))
PY

start_serve_ui "$bin/serve-ui"
export VARO_ARTIFACTS="$artifacts/matches-view" VARO_IMPORT_PNG=$T/import.png
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/matches-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "matches view: ok"

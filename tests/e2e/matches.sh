#!/usr/bin/env bash
# Match recognition as a user meets it through varo-invoke: importing a generated summary
# screenshot, its thumbnail and corrections, then automatic recording of a match that ffplay shows
# as the game window on a private display, in private app folders.
#   matches.sh <bin dir>
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
FPID=
cleanup() {
  [ -n "$FPID" ] && { kill "$FPID" 2>/dev/null; wait_job "$FPID" 5; }
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT
# Signed out: records carry the partition key "local".
mkdir -p "$T/run" "$T/home" && chmod 700 "$T/run"
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_RUNTIME_DIR=$T/run HOME=$T/home XDG_CONFIG_HOME=$T/config XDG_DATA_HOME=$T/data
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
unset VARO_MATCH_DATA_DIR VARO_MATCH_DEBUG VARO_MATCH_OCR_DEBUG VARO_MATCH_TIMELINE_DEBUG PULSE_SERVER
DATA=$LOCALAPPDATA/com.varotoolkit.desktop/matches
inv() { timeout 200 "$BIN/varo-invoke" "$@" 2>>"$T/invoke.err"; }
script() {  # script <name> <lines...>: runs them in one process; stdout and events in $T/<name>.out
  local name=$1; shift
  printf '%s\n' "$@" >"$T/$name.script"
  timeout 240 "$BIN/varo-invoke" --events --script "$T/$name.script" >"$T/$name.out" 2>&1
}
answer() { grep "^ok $2 " "$T/$1.out" | sed -n "${3:-1}p" | cut -d' ' -f3-; }

# ---- 1. Import
"$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 --revives 2 --respawns 1 -o "$T/shot.png"
id=$(sha256sum "$T/shot.png" | cut -c1-32)
script import "matches_import_screenshot {\"path\":\"$T/shot.png\"}" "matches_import_screenshot {\"path\":\"$T/shot.png\"}" matches_list
first=$(answer import matches_import_screenshot 1)
check "import source manual" test "$(jq -r .source <<<"$first")" = manual
check "import account local" test "$(jq -r .accountId <<<"$first")" = local
check "import values" test "$(jq -c '[.placement,.kills,.assists,.knockdowns,.damage,.survivalSeconds]' <<<"$first")" = "[3,5,3,12,1234,754]"
check "evidence file" test "$(jq -r .evidencePath <<<"$first")" = "$DATA/evidence/$id.png"
check "evidence bytes unchanged" cmp -s "$T/shot.png" "$DATA/evidence/$id.png"
check "update event to main" grep -q '^event main varo-matches-updated null$' "$T/import.out"
check "again: same id" test "$(answer import matches_import_screenshot 2 | jq -r .id)" = "$id"
check "one record" test "$(answer import matches_list | jq length)" = 1
check "file: schema 1, no final newline" bash -c "jq -e '.schema_version == 1' '$DATA/matches.json' >/dev/null && test \"\$(tail -c1 '$DATA/matches.json' | od -An -c | tr -d ' ')\" = '}'"

check "relative path" test "$(inv matches_import_screenshot '{"path":"shot.png"}')" = '"请选择本地结算截图的绝对路径"'
cp "$T/shot.png" "$T/shot.gif"
check "gif refused" test "$(inv matches_import_screenshot "{\"path\":\"$T/shot.gif\"}")" = '"仅支持 PNG、BMP、JPG 结算截图"'
head -c 31457281 /dev/urandom >"$T/big.png"
/usr/bin/time -f %M -o "$T/rss-base" "$BIN/varo-invoke" matches_status >/dev/null 2>>"$T/invoke.err"
/usr/bin/time -f %M -o "$T/rss-big" "$BIN/varo-invoke" matches_import_screenshot "{\"path\":\"$T/big.png\"}" >"$T/big.out" 2>>"$T/invoke.err"
check "31,457,281 bytes refused" test "$(cat "$T/big.out")" = '"结算截图超过 30 MB，拒绝读取"'
check "refused without reading it (RSS grows < 20 MB)" test $(($(tail -1 "$T/rss-big") - $(tail -1 "$T/rss-base"))) -lt 20480

# ---- 2. Thumbnail and the evidence path check
thumb_check() {  # thumb_check <data url>: a 160 × 90 8-bit RGB PNG whose every byte is a multiple of 8
  python3 - "$1" <<'PY'
import base64, struct, sys, zlib
url = sys.argv[1]
assert url.startswith("data:image/png;base64,"), url[:40]
png = base64.b64decode(url.split(",", 1)[1])
assert png[:8] == b"\x89PNG\r\n\x1a\n"
w, h, depth, kind = struct.unpack(">IIBB", png[16:26])
assert (w, h, depth, kind) == (160, 90, 8, 2), (w, h, depth, kind)
at, idat = 8, b""
while at < len(png):
    n = struct.unpack(">I", png[at:at + 4])[0]
    if png[at + 4:at + 8] == b"IDAT": idat += png[at + 8:at + 8 + n]
    at += 12 + n
raw = zlib.decompress(idat)
assert len(raw) == 90 * (160 * 3 + 1)
assert all(raw[y * 481 + 1 + i] % 8 == 0 for y in range(90) for i in range(480))
PY
}
check "thumbnail" thumb_check "$(inv matches_evidence_thumb "{\"id\":\"$id\"}" | jq -r .)"
check "cached thumbnail" test -s "$DATA/evidence/$id-thumb160-v2.png"
: >"$DATA/evidence/$id-thumb160-v2.png"
check "empty cache rebuilt" thumb_check "$(inv matches_evidence_thumb "{\"id\":\"$id\"}" | jq -r .)"
check "rebuilt cache file" test -s "$DATA/evidence/$id-thumb160-v2.png"
check "evidence data url" bash -c "'$BIN/varo-invoke' matches_evidence '{\"id\":\"$id\"}' 2>/dev/null | jq -r . | grep -q '^data:image/png;base64,iVBORw0KGgo'"
cp "$DATA/matches.json" "$T/matches.saved"
jq '.records[0].evidencePath = "/etc/passwd"' "$T/matches.saved" >"$DATA/matches.json"
check "outside path refused" test "$(inv matches_evidence_thumb "{\"id\":\"$id\"}")" = '"证据路径不在本机逐局记录目录内"'
cp "$T/matches.saved" "$DATA/matches.json"

# ---- 3. Corrections
fixed=$(inv matches_update_record "{\"id\":\"$id\",\"patch\":{\"legend\":\"  wraith  \"}}")
check "legend canonical" test "$(jq -r .legend <<<"$fixed")" = Wraith
check "legend marked" test "$(jq -c .editedFields <<<"$fixed")" = '["legend"]'
check "review notes cleared" test "$(jq -c .reviewNotes <<<"$fixed")" = '[]'
check "placement 0" test "$(inv matches_update_record "{\"id\":\"$id\",\"patch\":{\"placement\":0}}")" = '"名次范围为 1–20"'
check "kills before damage" test "$(inv matches_update_record "{\"id\":\"$id\",\"patch\":{\"kills\":100,\"damage\":100000}}")" = '"击杀超出允许范围 0–99"'

# ---- Bad input: a damaged store is set aside whole and the next match starts a new one
printf '{"schema_version":1,' >"$DATA/matches.json"
check "damaged store: the import is recorded" test "$(inv matches_import_screenshot "{\"path\":\"$T/shot.png\"}" | jq -r .source)" = manual
aside=$(ls "$DATA"/matches.json.corrupt-* 2>/dev/null | head -1)
check "damaged store set aside whole" test -n "$aside" -a "$(cat "$aside" 2>/dev/null)" = '{"schema_version":1,'
check "the new store holds the match" test "$(jq '.records | length' "$DATA/matches.json")" = 1
rm -f "$DATA/matches.json" "$DATA"/matches.json.corrupt-*

# ---- 4. Automatic recording from the game window
start_display || { echo "no display"; exit 1; }
frames=$T/frames
mkdir -p "$frames"
: >"$T/list.txt"
add() { printf "file '%s'\nduration 5\n" "$1" >>"$T/list.txt"; }
n=0
for squads in 18 18 17 17; do
  n=$((n + 1))
  "$BIN/gen-result-screen" --in-match --squads $squads --legend Wraith --seed $n -o "$frames/in$n.png"
  add "$frames/in$n.png"
done
for s in 1 2 3 4; do
  "$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 --revives 2 --respawns 1 --noise 2 --seed $((40 + s)) -o "$frames/sum$s.png"
  add "$frames/sum$s.png"
done
"$BIN/gen-result-screen" --lobby -o "$frames/lobby.png"
add "$frames/lobby.png"
printf "file '%s'\n" "$frames/lobby.png" >>"$T/list.txt"  # the last entry's duration needs a file after it

lines=("matches_set_enabled {\"enabled\":true}" "wait-event varo-matches-updated 90")
for _ in $(seq 40); do lines+=("matches_status" "sleep 0.05"); done
lines+=(matches_list "matches_set_enabled {\"enabled\":false}" "sleep 5")
printf '%s\n' "${lines[@]}" >"$T/auto.script"
timeout 200 "$BIN/varo-invoke" --events --script "$T/auto.script" >"$T/auto.out" 2>&1 & IPID=$!
sleep 1
ffplay -hide_banner -loglevel error -noborder -left 0 -top 0 -window_title "Varo Legends" -an -f concat -safe 0 -i "$T/list.txt" \
  >"$T/ffplay.txt" 2>&1 & FPID=$!
# The mode's one capture helper (a child of varo-invoke, itself a child of timeout): killed as soon
# as it runs, a new one must take over, and none may be left once the switch is off.
helpers() {
  local v
  for v in $(ps -o pid= --ppid "$IPID"); do ps -o pid=,args= --ppid "$v"; done | awk '/ --still-service$/ {print $1}'
}
killed= after= left=
end=$(($(mono_s) + 200))
while kill -0 "$IPID" 2>/dev/null && [ "$(mono_s)" -lt "$end" ]; do
  h=$(helpers | head -1)
  if [ -n "$h" ] && [ -z "$killed" ]; then kill -9 "$h" && killed=$h
  elif [ -n "$h" ] && [ "$h" != "$killed" ]; then after=$h; fi
  grep -q '^ok matches_set_enabled {"enabled":false' "$T/auto.out" && left=$h
  sleep 0.2
done
wait_job "$IPID" 5
check "the capture helper ran and was killed" test -n "$killed"
check "a new capture helper took over" test -n "$after"
check "no capture helper left after switching off" test -z "$left"
check "the helper was started twice, no --list or --preview runs" \
  test "$(grep -c '启动侧车：.* --still-service' "$T/auto.out"):$(grep -c -E '启动侧车：.* --(list|preview)' "$T/auto.out")" = 2:0
rec=$(grep '^ok matches_list ' "$T/auto.out" | cut -d' ' -f3-)
check "one automatic record" test "$(jq '[.[] | select(.source == "automatic")] | length' <<<"${rec:-[]}")" = 1
check "placement 3" test "$(jq '.[0].placement' <<<"${rec:-[]}")" = 3
check "timeline 18, 17 from the HUD" test "$(jq -c '[.[0].timeline.events[] | [.value, .source]]' <<<"${rec:-[]}")" = '[[18,"hud"],[17,"hud"]]'
check "legend Wraith" test "$(jq -r '.[0].legend' <<<"${rec:-[]}")" = Wraith
check "status says saved" grep -q '"message":"已保存一局：第 3 名 · Wraith"' "$T/auto.out"
check "switched off" grep -q '^ok matches_set_enabled {"enabled":false,"running":false' "$T/auto.out"
[ "$failed" = 0 ] || { grep -v '^ok matches_status' "$T/auto.out" | head -20; cat "$T/ffplay.txt"; }
echo "matches: $pass passed, $failed failed"
test "$failed" = 0

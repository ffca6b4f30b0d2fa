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
  for p in $FPID; do kill "$p" 2>/dev/null; wait_job "$p" 5; done
  app_cleanup
  [ -n "${KEEP_T:-}" ] || rm -rf "$T"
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
# The game's pictures are stills, one ffplay window each, side by side on a screen that holds them
# all: the one to show is named "Varo Legends". The next is shown once the program has made two
# whole passes over the current one (each pass lists the sources first, through the mode's one
# capture helper, whose requests the wrapper below copies aside), never on a timer a loaded machine
# outruns.
start_display 5760x3240 || { echo "no display"; exit 1; }
frames=$T/frames
mkdir -p "$frames"
pictures=()
n=0
for squads in 18 18 17 17; do
  n=$((n + 1))
  "$BIN/gen-result-screen" --in-match --squads $squads --legend Wraith --seed $n -o "$frames/in$n.png"
  pictures+=("$frames/in$n.png")
done
for s in 1 2 3 4; do
  "$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 --revives 2 --respawns 1 --noise 2 --seed $((40 + s)) -o "$frames/sum$s.png"
  pictures+=("$frames/sum$s.png")
done
"$BIN/gen-result-screen" --lobby -o "$frames/lobby.png"
pictures+=("$frames/lobby.png")
: >"$T/passes.log"
cat >"$T/lumo-capture" <<SH
#!/bin/bash
case "\$1" in
--list) echo list >>"$T/passes.log" ;;
--still-service) exec "$BIN/lumo-capture" "\$@" < <(exec tee -a "$T/passes.log") ;;
esac
exec "$BIN/lumo-capture" "\$@"
SH
chmod +x "$T/lumo-capture"
export VARO_SHARE_CAPTURE_EXE=$T/lumo-capture

windows=() FPIDS=()
for i in "${!pictures[@]}"; do
  ffplay -hide_banner -loglevel error -noborder -left $((i % 3 * 1920)) -top $((i / 3 * 1080)) -window_title "picture $i" -an \
    -f image2 -loop 1 -framerate 2 -i "${pictures[$i]}" >>"$T/ffplay.txt" 2>&1 & FPIDS+=($!)
done
FPID=${FPIDS[*]}
# The mean of a picture, and of the screen where its window shows it: equal once it is painted.
mean() { convert "$@" -colorspace gray -format '%[fx:mean]' info: 2>/dev/null; }
painted() {  # painted <index>
  local i=$1 want got
  want=$(mean "${pictures[$i]}")
  got=$(timeout 20 import -window root -crop "1920x1080+$((i % 3 * 1920))+$((i / 3 * 1080))" png:- 2>/dev/null | mean png:-)
  awk -v a="${want:-0}" -v b="${got:-9}" 'BEGIN { exit !(a - b < 0.01 && b - a < 0.01) }'
}
wait_until() {  # wait_until <seconds> <command...>
  local end=$(($(mono_s) + $1)); shift
  while [ "$(mono_s)" -lt "$end" ]; do "$@" && return 0; sleep 0.1; done
  return 1
}
for i in "${!pictures[@]}"; do
  windows+=("$(wait_for_window "^picture $i\$" 60)")
  check "picture $i shown" wait_until 60 painted "$i"
done
titled() {  # titled <window> <title>: both of its names say it
  local names
  names=$(timeout 5 xprop -id "$1" WM_NAME _NET_WM_NAME 2>/dev/null)
  [ "$(grep -c "= \"$2\"\$" <<<"$names")" = 2 ]
}
passes() { grep -c '^list$' "$T/passes.log"; }
# The mode's one capture helper (a child of varo-invoke, itself a child of timeout).
helpers() {
  local v
  for v in $(ps -o pid= --ppid "$IPID"); do ps -o pid=,args= --ppid "$v"; done | awk '/ --still-service$/ {print $1}'
}
after() { [ "$(passes)" -ge "$1" ]; }

mkfifo "$T/auto.script"
timeout 280 "$BIN/varo-invoke" --events --script "$T/auto.script" >"$T/auto.out" 2>&1 & IPID=$!
exec 3>"$T/auto.script"
echo 'matches_set_enabled {"enabled":true}' >&3
last=$((${#pictures[@]} - 1))
killed=
for i in "${!pictures[@]}"; do
  w=${windows[$i]}
  [ -n "$w" ] || continue
  # The new picture takes the name before the old one gives it back: a pass never finds the game gone.
  timeout 5 xdotool set_window --name "Varo Legends" "$w"
  if [ "$i" -gt 0 ] && [ -n "${windows[$((i - 1))]}" ]; then
    timeout 5 xdotool set_window --name "picture $((i - 1))" "${windows[$((i - 1))]}"
    wait_until 20 titled "${windows[$((i - 1))]}" "picture $((i - 1))" ||
      echo "picture $((i - 1)): the window did not give its name back" >&2
  fi
  wait_until 20 titled "$w" "Varo Legends" || echo "picture $i: the window did not take its name" >&2
  [ "$i" -lt "$last" ] || break
  # A listing after this moment finds this picture alone: the third such one starts after two whole passes.
  mark=$(passes)
  wait_until 120 after $((mark + 3)) || echo "picture $i: the program made $(($(passes) - mark)) passes in 120 s" >&2
  # Killed once while the mode runs, the helper is started again: the later pictures' passes need it.
  if [ -z "$killed" ]; then
    killed=$(helpers | head -1)
    [ -z "$killed" ] || kill -9 "$killed"
  fi
done
again=$(helpers | head -1)
# The lobby ends the match: the save is awaited by its event, and the status read right after it.
lines=("wait-event varo-matches-updated 120")
for _ in $(seq 40); do lines+=("matches_status" "sleep 0.05"); done
lines+=(matches_list "matches_set_enabled {\"enabled\":false}" "sleep 5")
printf '%s\n' "${lines[@]}" >&3
exec 3>&-
# Once switched off, no capture helper may be left (varo-invoke stays a few seconds after it).
left=
end=$(($(mono_s) + 150))
while kill -0 "$IPID" 2>/dev/null && [ "$(mono_s)" -lt "$end" ]; do
  grep -q '^ok matches_set_enabled {"enabled":false' "$T/auto.out" && left=$(helpers | head -1)
  sleep 0.2
done
wait_job "$IPID" 5
check "the capture helper ran and was killed" test -n "$killed"
check "a new capture helper took over" test -n "$again" -a "$again" != "$killed"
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
[ "$failed" = 0 ] || { grep -v '^ok matches_status' "$T/auto.out" | head -20; cat "$T/ffplay.txt"; echo "passes: $(passes)"; }
echo "matches: $pass passed, $failed failed"
test "$failed" = 0

#!/usr/bin/env bash
# Headless match recognition as a user meets it: the real program started with
# VARO_MATCH_RECOGNIZE on generated screens, without a display, in private folders.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export HOME=$T/home LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_CONFIG_HOME=$T/config XDG_DATA_HOME=$T/data
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY VARO_MATCH_DEBUG VARO_MATCH_OCR_DEBUG VARO_MATCH_TRIPLE_DEBUG VARO_MATCH_ANCHOR_DEBUG
pass=0 failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
recognise() {  # recognise <image> <result file>; prints the exit code
  VARO_MATCH_RECOGNIZE=$1 VARO_MATCH_RESULT_FILE=$2 timeout 150 "$BIN/varo-vodorez" >"$T/stdout" 2>"$T/stderr"
  echo $?
}

"$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 --revives 2 --respawns 1 -o "$T/s.png"
check "summary exit 0" test "$(recognise "$T/s.png" "$T/r.json")" = 0
want_fp=$(sha256sum "$T/s.png" | cut -c1-32)
want="{\"assists\":3,\"damage\":1234,\"fingerprint\":\"$want_fp\",\"kills\":5,\"knockdowns\":12,\"legend\":null,\"notes\":[],\"placement\":3,\"respawns\":1,\"revives\":2,\"survivalSeconds\":754,\"timeline\":{\"events\":[],\"mode\":null,\"notes\":[]}}"
check "summary values" test "$(cat "$T/r.json")" = "$want"
[ "$(cat "$T/r.json")" = "$want" ] || echo "read instead: $(cat "$T/r.json")"
check "no window, log or settings file" test -z "$(find "$T/home" "$T/local" "$T/roaming" "$T/config" "$T/data" -type f 2>/dev/null)"
check "nothing printed" test ! -s "$T/stdout" -a ! -s "$T/stderr"

"$BIN/gen-result-screen" --lobby -o "$T/lobby.png"
check "lobby exit 0" test "$(recognise "$T/lobby.png" "$T/lobby.json")" = 0
check "lobby error form" test "$(cat "$T/lobby.json")" = '{"error":"未识别为比赛总结页，未创建对局记录"}'

check "missing file exit 0" test "$(recognise "$T/none.png" "$T/none.json")" = 0
check "missing file error form" test "$(cat "$T/none.json")" = '{"error":"No such file or directory (os error 2)"}'

convert -size 639x480 xc:gray "$T/small.png"
check "small exit 0" test "$(recognise "$T/small.png" "$T/small.json")" = 0
check "small error form" test "$(cat "$T/small.json")" = '{"error":"结算截图尺寸 639×480 超出支持范围"}'

# A file name that is not UTF-8 is used as it is.
odd=$T/$'\xff\xfe'.png
cp "$T/s.png" "$odd"
check "non-UTF-8 path read" test "$(recognise "$odd" "$T/odd.json")" = 0
check "non-UTF-8 path values" grep -q '"placement":3' "$T/odd.json"

# Past 4 GiB nothing is read: the error form (a sparse file, no disk used).
truncate -s 4294967297 "$T/huge.png"
check "huge file exit 0" test "$(recognise "$T/huge.png" "$T/huge.json")" = 0
check "huge file error form" test "$(cat "$T/huge.json")" = '{"error":"结算截图文件超过 4 GiB，无法解码"}'
rm -f "$T/huge.png"

# A FIFO named like a screenshot and an endless device are no files to read: answered at once,
# without waiting for a writer or reading without end (timeout bounds a program that would).
mkfifo "$T/x.png"
check "fifo exit 0" test "$(recognise "$T/x.png" "$T/fifo.json")" = 0
check "fifo error form" test "$(cat "$T/fifo.json")" = '{"error":"结算截图不是普通文件（管道、设备等），未读取"}'
check "/dev/zero exit 0" test "$(recognise /dev/zero "$T/zero.json")" = 0
check "/dev/zero error form" test "$(cat "$T/zero.json")" = '{"error":"结算截图不是普通文件（管道、设备等），未读取"}'

# The result cannot be written: said on standard error, and the exit code says so.
mkdir "$T/dir.json"
check "unwritable result exit 1" test "$(recognise "$T/s.png" "$T/dir.json")" = 1
check "unwritable result one line" test "$(wc -l <"$T/stderr")" = 1

# No result file named: nothing written, still 0.
check "no result file exit 0" test "$(cd "$T" && VARO_MATCH_RECOGNIZE=s.png timeout 150 "$BIN/varo-vodorez"; echo $?)" = 0

# The diagnostic report and its OCR trace.
VARO_MATCH_DEBUG= VARO_MATCH_OCR_DEBUG= VARO_MATCH_RECOGNIZE=$T/s.png VARO_MATCH_RESULT_FILE=$T/debug.json timeout 150 "$BIN/varo-vodorez" >"$T/ocr.txt"
check "report templates" test "$(jq .templates "$T/debug.json")" = 94
check "report has no fingerprint" test "$(jq 'has("fingerprint")' "$T/debug.json")" = false
check "OCR text printed" grep -q '小队排名' "$T/ocr.txt"
check "word boxes printed" grep -qE '^[0-9.]+ [0-9.]+ [0-9.]+ [0-9.]+$' "$T/ocr.txt"
VARO_MATCH_TRIPLE_DEBUG= VARO_MATCH_RECOGNIZE=$T/s.png timeout 150 "$BIN/varo-vodorez" >"$T/triple.txt"
check "one triple line per glyph" test "$(grep -c '^triple block=(' "$T/triple.txt")" = 6

echo "match_headless: $pass passed, $failed failed"
test "$failed" = 0

#!/usr/bin/env bash
# Autostart and user-file commands as the web UI calls them, through varo-invoke, against a
# private home (app folders and autostart folder in a temporary directory).
set -u
BIN=${1:?bin dir}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_CONFIG_HOME=$T/config HOME=$T/home
unset VARO_LOG_LEVEL
mkdir -p "$HOME"
INVOKE=$BIN/varo-invoke
pass=0 failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
answer() { "$INVOKE" "$@" 2>/dev/null; }

# Help: usage on standard output, exit 0.
help=$("$INVOKE" --help 2>/dev/null); code=$?
check "--help exits 0" test $code = 0
check "--help prints usage" bash -c "[[ \$1 == usage:*--app-log* ]]" _ "$help"
check "-h prints usage" bash -c "[[ \$1 == usage:* ]]" _ "$("$INVOKE" -h 2>/dev/null)"

# Autostart: silent start writes the exact command; the status reads it back.
# The entry starts the app, not the tool that ran the command.
expected="\"$(readlink -f "$BIN/varo-vodorez")\" --autostart --hidden"
set_out=$(answer autostart_set '{"enabled":true,"silent":true}')
check "autostart_set command" test "$(jq -r .registeredCommand <<<"$set_out")" = "$expected"
check "autostart_set flags" test "$(jq -c '[.enabled,.stale,.silent,.supported]' <<<"$set_out")" = "[true,false,true,true]"
check "entry Exec line" grep -qxF "Exec=$expected" "$XDG_CONFIG_HOME/autostart/VaroVodorez.desktop"
status_out=$(answer autostart_status)
check "autostart_status" test "$status_out" = "$set_out"
check "autostart log in the tool's own log" grep -qF "已写入开机自启文件 $XDG_CONFIG_HOME/autostart/VaroVodorez.desktop（已读回校验）：$expected" "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-invoke.log"
check "tool calls leave the app's log alone" test ! -e "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log"
off_out=$(answer autostart_set '{"enabled":false,"silent":false}')
check "autostart off" test "$(jq -c '[.enabled,.registeredCommand]' <<<"$off_out")" = '[false,""]'
check "entry removed" test ! -e "$XDG_CONFIG_HOME/autostart/VaroVodorez.desktop"
answer autostart_set '{"enabled":true}' >/dev/null
check "autostart_set needs silent" test $? -eq 1
answer --app-log autostart_status >/dev/null
check "--app-log logs into the app's log" grep -qF "命令行调用：autostart_status" "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log"

# The clipboard without any display: the tool says it cannot reach it, never blames another program.
clip=$(env -u DISPLAY -u WAYLAND_DISPLAY "$INVOKE" clipboard_write_text '{"text":"x"}' 2>/dev/null); code=$?
check "clipboard without display fails" test $code = 1
check "clipboard without display says why" test "$clip" = '"本程序无法访问剪贴板：没有可用的图形显示"'

# Text export to an upper-case .CSV: exact bytes, no temporary file left.
mkdir -p "$T/exports"
content=$'\xEF\xBB\xBF名次,击杀\r\n1,12\n'
payload=$(jq -n --arg p "$T/exports/战绩.CSV" --arg c "$content" '{path:$p, content:$c}')
check "save_text_file answer" test "$(answer save_text_file "$payload")" = "null"
check "save_text_file bytes" cmp -s "$T/exports/战绩.CSV" <(printf '%s' "$content")
check "no temp left" test -z "$(find "$T/exports" -name '*varotoolkit*')"
check "read back" jq -e --arg c "$content" '. == $c' <<<"$(answer read_text_file "$(jq -n --arg p "$T/exports/战绩.CSV" '{path:$p}')")" >/dev/null

refused() {  # refused <command> <path> <text>
  local out
  out=$(answer "$1" "$(jq -n --arg p "$2" '{path:$p, content:"x", data:[1,2]}')")
  test "$(jq -r . <<<"$out")" = "$3"
}
check "relative path" refused save_text_file "exports/a.csv" "只允许绝对路径（请通过系统文件对话框选择）"
check "system folder" refused save_text_file "/etc/varo.csv" "导出目标不能位于系统或程序目录（/bin、/etc、/usr、/opt、/proc、/sys 等），请选择其他位置。"
mkdir -p "$LOCALAPPDATA/com.varotoolkit.desktop"
echo '{"enabled":true}' >"$LOCALAPPDATA/com.varotoolkit.desktop/watchdog-state.json"
check "private folder write" refused save_text_file "$LOCALAPPDATA/com.varotoolkit.desktop/watchdog-state.json" "不能读写本程序的私有数据目录，请选择其他位置。"
check "private folder read" refused read_text_file "$LOCALAPPDATA/com.varotoolkit.desktop/watchdog-state.json" "不能读写本程序的私有数据目录，请选择其他位置。"
check "network path" refused read_text_file "//nas/share/a.csv" "不允许读写网络位置上的文件，请选择本机上的位置。"
head -c 8388609 /dev/zero | tr '\0' 'a' >"$T/exports/big.txt"
check "read over 8 MiB" refused read_text_file "$T/exports/big.txt" "文件超过 8 MB，拒绝读取。"

# A real PNG, byte for byte.
base64 -d >"$T/src.png" <<<"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
bytes=$(od -An -v -tu1 "$T/src.png" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /,/g')
check "save_binary_file answer" test "$(answer save_binary_file "{\"path\":\"$T/exports/marks.png\",\"data\":[$bytes]}")" = "null"
check "png bytes" cmp -s "$T/src.png" "$T/exports/marks.png"

# Unpadded base64 byte arguments (once a heap overflow) decode; text that is not base64 is refused.
check "unpadded base64" test "$(answer save_binary_file "{\"path\":\"$T/exports/aa.png\",\"data\":{\"__bytes_b64__\":\"AA\"}}")" = "null"
check "unpadded base64 bytes" cmp -s "$T/exports/aa.png" <(printf '\0')
b64_out=$(answer save_binary_file "{\"path\":\"$T/exports/a.png\",\"data\":{\"__bytes_b64__\":\"A\"}}")
check "not base64" test "$(jq -r . <<<"$b64_out" | sed -n 2p)" = "详情：invalid args \`data\` for command \`save_binary_file\`: invalid value: base64 text, expected a sequence of bytes"

# A FIFO or a folder answers at once instead of blocking a worker.
mkfifo "$T/exports/pipe.txt"
mkdir -p "$T/exports/folder.txt"
fifo_out=$(timeout 5 "$INVOKE" read_text_file "{\"path\":\"$T/exports/pipe.txt\"}" 2>/dev/null)
check "FIFO refused at once" test "$(jq -r . <<<"$fifo_out")" = "所选路径不是普通文件（可能是管道或设备），拒绝读写。"
check "folder refused" refused read_text_file "$T/exports/folder.txt" "所选路径是一个目录，请选择文件。"

echo "passed $pass, failed $failed"
test "$failed" -eq 0

#!/usr/bin/env bash
# The performance commands as a user meets them: the capability catalogue, and the background
# process list with a few programs of our own running under chosen names.
set -u
BIN=${1:?bin dir}
T=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming
pass=0 failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}

# The catalogue: 30 entries in catalogue order, keys in order, the same text twice.
caps=$("$BIN/varo-invoke" performance_capabilities)
check "30 entries" test "$(jq length <<<"$caps")" = 30
check "1st" test "$(jq -r '.[0].id' <<<"$caps")" = varo_process_priority
check "11th" test "$(jq -r '.[10].id' <<<"$caps")" = varo_cpu_affinity
check "21st" test "$(jq -r '.[20].id' <<<"$caps")" = background_priority
check "30th" test "$(jq -r '.[29].id' <<<"$caps")" = power_subscheme_readonly
check "key order" test "$(jq -c '[.[] | keys_unsorted] | unique' <<<"$caps")" = '[["id","title","risk","supported","writable","reason"]]'
check "probe id" test "$(jq -r '.[21].id' <<<"$caps")" = m_m_c_s_s_games_readonly_probe
check "identical twice" test "$("$BIN/varo-invoke" performance_capabilities)" = "$caps"

# The background list: b.exe, A.exe, a.exe started in that order list as A.exe, a.exe, b.exe; an
# anti-cheat name is excluded with its reason; the program's own process is not listed.
for name in b.exe A.exe a.exe EasyAntiCheat.exe; do
  cp /bin/sleep "$T/$name"
  "$T/$name" 120 &
  pids+=($!)
done
"$BIN/varo-invoke" performance_background_processes >"$T/list.json" &
self=$!
wait "$self"
list=$(cat "$T/list.json")
ours=$(jq -c --argjson p "[${pids[0]},${pids[1]},${pids[2]},${pids[3]}]" '[.[] | select(.pid as $x | $p | index($x))]' <<<"$list")
check "order" test "$(jq -r '[.[].name] | join(" ")' <<<"$ours")" = "A.exe a.exe b.exe EasyAntiCheat.exe"
check "anti-cheat excluded" test "$(jq -r '.[3].excluded, .[3].reason' <<<"$ours" | tr '\n' ' ')" = "true 反作弊/系统/安全软件/启动器，硬编码排除 "
check "others not excluded" test "$(jq -c '[.[0:3][] | [.excluded, .reason]] | unique' <<<"$ours")" = '[[false,null]]'
check "key order" test "$(jq -c '.[0] | keys_unsorted' <<<"$ours")" = '["pid","name","excluded","reason"]'
check "own pid absent" test "$(jq --argjson s "$self" '[.[] | select(.pid == $s)] | length' <<<"$list")" = 0
check "pid 0 absent" test "$(jq '[.[] | select(.pid == 0)] | length' <<<"$list")" = 0

echo "performance: $pass passed, $failed failed"
test "$failed" = 0

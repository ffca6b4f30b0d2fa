#!/usr/bin/env bash
# The CPU lists the load tests and the share bench's placement apart take from the CPUs a script
# was given (taskset, a cpuset), never from the machine's: run pinned to a few of this test's own
# CPUs, a list with a gap among them included, each case reads exactly those.
set -u
T=$(mktemp -d) LOG=
trap 'rm -rf "$T"' EXIT
. "$(dirname "$0")/app_lib.sh"
mapfile -t ALL < <(own_cpus)
if [ "${#ALL[@]}" -lt 7 ]; then echo "skipped: needs 7 CPUs of its own (has ${#ALL[@]})"; exit "$SKIPPED"; fi
lib=$(dirname "$0")/app_lib.sh
pinned() {  # pinned <cpu list> <function...>: the function's answer in a shell pinned to the list
  local list=$1; shift
  taskset -c "$list" bash -c '. "$0"; "$@"' "$lib" "$@" | paste -sd' ' -
}
a=("${ALL[@]}")
# given list | own_cpus | apart_cpus (host, measured viewer, other viewers)
cases=(
  "${a[1]},${a[3]}-${a[6]}|${a[1]} ${a[3]} ${a[4]} ${a[5]} ${a[6]}|${a[1]},${a[3]} ${a[4]},${a[5]} ${a[6]}"
  "${a[-6]}-${a[-1]}|${a[*]: -6}|${a[-6]},${a[-5]},${a[-4]} ${a[-3]},${a[-2]} ${a[-1]}"
  "${a[2]}-${a[4]}|${a[2]} ${a[3]} ${a[4]}|${a[2]} ${a[3]},${a[4]} ${a[3]},${a[4]}"
  "${a[0]},${a[5]}|${a[0]} ${a[5]}|${a[0]} ${a[5]} ${a[5]}"
)
for c in "${cases[@]}"; do
  IFS='|' read -r list want_cpus want_apart <<<"$c"
  check "pinned to $list: its CPUs ($(pinned "$list" own_cpus))" test "$(pinned "$list" own_cpus)" = "$want_cpus"
  check "pinned to $list: apart $want_apart ($(pinned "$list" apart_cpus))" test "$(pinned "$list" apart_cpus)" = "$want_apart"
done
check "the second of four: cpu_slice 1 1" test "$(pinned "${a[0]}-${a[3]}" cpu_slice 1 1)" = "${a[1]}"
check "a pinned nproc agrees" test "$(pinned "${a[0]},${a[5]}" nproc)" = 2
finish

#!/usr/bin/env bash
# share_network_addresses as a user meets it, inside a network namespace of its own: a LAN adapter
# that carries the default route, a container bridge and an adapter that is down (veth pairs: this
# kernel offers no dummy devices).
#   share_addresses.sh <bin dir>
set -u
BIN=${1:?bin dir}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T
unset VARO_LOG_LEVEL

out=$(unshare -n bash -euc '
  ip link set lo up
  ip link add lan0 type veth peer name lanpeer0
  ip addr add 192.168.50.20/24 dev lan0
  ip link set lanpeer0 up
  ip link set lan0 up
  ip route add default via 192.168.50.1 dev lan0
  ip link add docker0 type bridge forward_delay 0
  ip addr add 172.17.0.1/16 dev docker0
  ip link add ctr0 type veth peer name ctrpeer0
  ip link set ctr0 master docker0
  ip link set ctrpeer0 up
  ip link set ctr0 up
  ip link set docker0 up
  ip link add spare0 type veth peer name sparepeer0
  ip addr add 10.9.9.9/24 dev spare0
  for _ in $(seq 50); do ip -br link show docker0 | grep -q "UP " && break; sleep 0.1; done
  "$0" share_network_addresses "{}"
' "$BIN/varo-invoke" 2>"$T/err")
echo "$out"
want='[{"address":"192.168.50.20","interface":"lan0","virtualLike":false,"recommended":true},{"address":"172.17.0.1","interface":"docker0","virtualLike":true,"recommended":false}]'
if [ "$(jq -c . <<<"$out")" = "$want" ]; then
  echo "passed 1, failed 0"
else
  echo "FAIL: address list"; echo "want $want"; cat "$T/err"; exit 1
fi

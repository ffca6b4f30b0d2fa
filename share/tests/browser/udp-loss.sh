#!/usr/bin/env bash
# Drops a share of the UDP packets leaving an interface, without netem: an htb class whose leaf
# queue holds nothing, chosen by a classic-BPF filter on the kernel's random number.
#   udp-loss.sh <netns> <device> <percent>
set -euo pipefail
ns=$1 dev=$2 pct=$3
# Classic BPF over the frame (cls_bpf sees the link header): IPv4 (ethertype 0x800), protocol 17
# (UDP), then the kernel's random number below the threshold selects class 1:20; all else does
# not match and takes the default class 1:10.
threshold=$(( pct * 4294967296 / 100 ))
rand=4294963256  # SKF_AD_OFF + SKF_AD_RANDOM
bytecode="8,40 0 0 12,21 0 5 2048,48 0 0 23,21 0 3 17,32 0 0 $rand,53 1 0 $threshold,6 0 0 65568,6 0 0 0"
tc -n "$ns" qdisc add dev "$dev" root handle 1: htb default 10
tc -n "$ns" class add dev "$dev" parent 1: classid 1:10 htb rate 10gbit
tc -n "$ns" class add dev "$dev" parent 1: classid 1:20 htb rate 10gbit
tc -n "$ns" qdisc add dev "$dev" parent 1:20 handle 20: pfifo limit 0
tc -n "$ns" filter add dev "$dev" parent 1: bpf bytecode "$bytecode" flowid 1:10

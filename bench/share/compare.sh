#!/usr/bin/env bash
# Two builds of the share side by side, measured alternately in one run (A B, B A, A B, …) so that
# a machine whose load drifts weighs on both alike: each round runs bench/share/run.sh once for
# each build and notes the load beside it; at the end, per figure, every round's value and the
# median of the rounds. A round whose run failed shows "失败" and counts in no median.
#   bench/share/compare.sh <build A> <build B> [rounds]   (default 3; labels: VARO_COMPARE_LABELS="before after")
# VARO_BENCH_RUNS is passed on (default here: lat720 lat1080 cpu16 hog1 apart1 apart16).
# The floor here is the loopback one; each round's own table (printed last) also has the floor placed
# as the viewers are, by which the cost per packet is judged.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: compare.sh <build A> <build B> [rounds]" >&2; exit 2; }
a=$1 b=$2 rounds=${3:-3}
read -r la lb <<<"${VARO_COMPARE_LABELS:-before after}"
export VARO_BENCH_RUNS=${VARO_BENCH_RUNS:-lat720 lat1080 cpu16 hog1 apart1 apart16}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="A B"; else order="B A"; fi
  for side in $order; do
    build=$a label=$la
    [ "$side" = B ] && build=$b label=$lb
    dir="$out/$label-$r"
    mkdir -p "$dir"
    uptime >"$dir/uptime"
    echo "round $r $label: $(cat "$dir/uptime")" >&2
    VARO_BENCH_ROUNDS=1 VARO_BENCH_JSON_DIR=$dir bash "$here/run.sh" "$build" >"$dir/table.txt" 2>&1
    "$build/bin/srtp_floor" 16 20000 2>/dev/null | awk '/^floor_us_per_packet /{print $2}' >"$dir/floor"
  done
done

python3 - "$out" "$la" "$lb" "$rounds" <<'PY'
import json, os, statistics, sys
out, la, lb, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def load(label, r, name):
    try:
        with open(os.path.join(out, f"{label}-{r}", name + ".json")) as f:
            d = json.loads(f.read() or "{}")
    except (OSError, ValueError):
        return {}
    return d if d.get("ok") else {}
def floor(label, r):
    try:
        return float(open(os.path.join(out, f"{label}-{r}", "floor")).read())
    except (OSError, ValueError):
        return None
def first(v):
    return v[0] if isinstance(v, list) else v
def get(d, key):
    return first(d.get(key)) if d else None
def stage(d, key):
    return first((d.get("stages") or {}).get(key)) if d else None
def ratio(x, y):
    return y / x if x and y is not None else None
def per_packet(c1, c16):
    if not c1 or not c16 or c16.get("packets", 0) <= c1.get("packets", 0):
        return None
    return (c16["cpuSeconds"] - c1["cpuSeconds"]) / (c16["packets"] - c1["packets"]) * 1e6
# Each figure from one round's runs of one build.
figures = [
    ("每观众每包 CPU (µs)", lambda g, f: per_packet(g("cpu1") or g("lat720"), g("cpu16"))),
    ("下限：SRTP 加密 + sendmsg 回环 (µs)", lambda g, f: f),
    ("每包成本 / 回环下限（仅供参考，判断依据见各轮表）", lambda g, f: ratio(f, per_packet(g("cpu1") or g("lat720"), g("cpu16")))),
    ("主机 CPU 1 观众 (%)", lambda g, f: get(g("cpu1") or g("lat720"), "cpu")),
    ("主机 CPU 16 观众 (%)", lambda g, f: get(g("cpu16"), "cpu")),
    ("主机进程树 CPU 16:1 比值", lambda g, f: ratio(get(g("cpu1") or g("lat720"), "treeCpu"), get(g("cpu16"), "treeCpu"))),
    ("屏幕到画面 中位数 720p30 (ms)", lambda g, f: get(g("lat720"), "glassMedian")),
    ("屏幕到画面 p95 720p30 (ms)", lambda g, f: get(g("lat720"), "glassP95")),
    ("屏幕到画面 中位数 1080p60 (ms)", lambda g, f: get(g("lat1080"), "glassMedian")),
    ("屏幕到画面 中位数 16 观众 (ms)", lambda g, f: get(g("cpu16"), "glassMedian")),
    ("16 / 1 观众 屏幕到画面", lambda g, f: ratio(get(g("cpu1") or g("lat720"), "glassMedian"), get(g("cpu16"), "glassMedian"))),
    ("首末观众首包差 中位数 16 观众 (ms)", lambda g, f: get(g("cpu16"), "viewerSpread")),
    ("浏览器收到 → 呈现 1 观众 (ms)", lambda g, f: stage(g("cpu1") or g("lat720"), "receivedToPresented")),
    ("浏览器收到 → 呈现 16 观众 (ms)", lambda g, f: stage(g("cpu16"), "receivedToPresented")),
    ("首包 → 末包 1 观众 (ms)", lambda g, f: stage(g("cpu1") or g("lat720"), "firstToLastPacket")),
    ("末包 → 浏览器收到 16 观众 (ms)", lambda g, f: stage(g("cpu16"), "lastPacketToReceived")),
    ("分核 屏幕到画面 1 观众 (ms)", lambda g, f: get(g("apart1"), "glassMedian")),
    ("分核 屏幕到画面 16 观众 (ms)", lambda g, f: get(g("apart16"), "glassMedian")),
    ("分核 16 / 1 观众", lambda g, f: ratio(get(g("apart1"), "glassMedian"), get(g("apart16"), "glassMedian"))),
    ("分核 首末观众首包差 16 观众 (ms)", lambda g, f: get(g("apart16"), "viewerSpread")),
    ("分核 浏览器收到 → 呈现 16 观众 (ms)", lambda g, f: stage(g("apart16"), "receivedToPresented")),
    ("满载 屏幕到画面 1 观众 (ms)", lambda g, f: get(g("hog1"), "glassMedian")),
    ("满载 / 空闲 屏幕到画面", lambda g, f: ratio(get(g("lat720"), "glassMedian"), get(g("hog1"), "glassMedian"))),
    ("满载 已发帧最大帧龄 (ms)", lambda g, f: get(g("hog1"), "oldestSentMs")),
]
asked = set(os.environ.get("VARO_BENCH_RUNS", "").split())
# Without its own run, the 1-viewer CPU run is the 720p30 latency run (the same configuration).
if "lat720" in asked:
    asked.add("cpu1")
if "cpu1" in asked:
    asked.add("lat720")
def cellv(v):
    if v == "skipped":
        return "未测"
    return "失败" if v is None else ("%.2f" % v if abs(v) < 10 else "%.1f" % v)
# The runs a figure reads, found by asking it on runs that all answer "missing".
def needs(fn):
    seen = set()
    def g(n):
        seen.add(n)
        return {}
    fn(g, None)
    return seen
print("负载（每轮开始时的 uptime）")
for r in range(1, rounds + 1):
    for label in (la, lb):
        try:
            print(f"  第 {r} 轮 {label}: " + open(os.path.join(out, f"{label}-{r}", "uptime")).read().strip())
        except OSError:
            pass
print()
head = "%-36s" % "指标" + "".join("%14s" % f"{l} {r}" for r in range(1, rounds + 1) for l in (la, lb)) + "%14s%14s" % (f"{la} 中位", f"{lb} 中位")
print(head)
for name, fn in figures:
    vals = {}
    for label in (la, lb):
        wanted = needs(fn)
        # A figure of a run that was not asked for is not measured, not failed.
        if wanted - asked:
            vals[label] = ["skipped"] * rounds
            continue
        vals[label] = [fn(lambda n, label=label, r=r: load(label, r, n), floor(label, r)) for r in range(1, rounds + 1)]
    row = "%-36s" % name
    for r in range(rounds):
        for label in (la, lb):
            row += "%14s" % cellv(vals[label][r])
    for label in (la, lb):
        if vals[label][0] == "skipped":
            row += "%14s" % "未测"
            continue
        good = [v for v in vals[label] if v is not None]
        row += "%14s" % (cellv(statistics.median(good)) if good else "失败")
    print(row)
PY
for r in $(seq "$rounds"); do
  for label in "$la" "$lb"; do
    [ -s "$out/$label-$r/table.txt" ] && { echo; echo "== 第 $r 轮 $label"; cat "$out/$label-$r/table.txt"; }
  done
done

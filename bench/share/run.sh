#!/usr/bin/env bash
# Screen sharing to browser viewers, measured in one run: glass to glass (from the moment a picture
# with a frame counter was complete on the host's screen to the moment the viewer presented it, the
# counter read back from the presented frame) and the part from the host's send of a frame to the
# browser's presentation of it (matched by RTP timestamp through requestVideoFrameCallback), at
# 720p30 and 1080p60, and the host process's CPU with 1, 4 and 16 viewers at 720p30. Each figure
# comes from a run whose viewers all decoded frames without loss; a failed run prints no figure.
# With sound (a 440 Hz tone on the host, 4 viewers, 60 s): the page's own player (data-channel Opus,
# the sound turned on in every viewer) beside the browser's RTP audio track of the same viewers,
# which carries the same sound: holes (player underruns and rebuffers against the track's
# concealment events) and the A/V offset (the page's own avSyncErrorMs against the track's jitter
# buffer plus output latency minus the picture's receive-to-decode delay and compositor), mean and
# largest absolute value over once-a-second samples of every viewer.
#   bench/share/run.sh [build dir]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runner=$root/share/tests/browser/run-viewers.sh
capture=$(find "$build" -name lumo-capture -type f -perm -u+x | head -1)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {  # name viewers screen fps bitrate   (environment passed on: VARO_BENCH_SOUND, VARO_BENCH_SECONDS)
  VARO_BENCH_VIEWERS=$2 VARO_SCREEN=$3 VARO_FPS=$4 VARO_BITRATE=$5 VARO_RESOLUTION=$([ "$3" = 1920x1080 ] && echo 1080p || echo 720p) \
    bash "$runner" "$build/bin/varo-share" "$capture" "$root/ui/web" "$out/art" bench h264 sidecar >"$out/$1.log" 2>&1
  grep -m1 '^BENCH ' "$out/$1.log" | cut -c7- || true
}
field() { python3 -c 'import json,sys
d=json.loads(sys.argv[1]) if sys.argv[1] else {}
v=d.get(sys.argv[2]) if d.get("ok") else None
print("失败" if v is None else ("%.1f" % v))' "$1" "$2"; }

# The latency runs show a frame counter the viewer reads back, for glass to glass.
l720=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run lat720 1 1280x720 30 4000000)
l1080=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run lat1080 1 1920x1080 60 8000000)
c1=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu1 1 1280x720 30 4000000)
c4=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu4 4 1280x720 30 4000000)
c16=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu16 16 1280x720 30 4000000)
s4=$(VARO_BENCH_SOUND=1 VARO_BENCH_SECONDS=60 run sound4 4 1280x720 30 4000000)
# The 1-viewer run again with a busy loop on every core at normal priority, as a game keeps them;
# each loop ends by itself, and all are ended when the run is done.
hogs=()
for _ in $(seq "$(nproc)"); do timeout 600 sh -c 'while :; do :; done' & hogs+=($!); done
h1=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run hog1 1 1280x720 30 4000000)
kill "${hogs[@]}" 2>/dev/null; wait "${hogs[@]}" 2>/dev/null

printf '%-34s %12s %12s\n' "指标" "本程序" "目标"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 720p30 (ms)" "$(field "$l720" glassMedian)" "≤ 80"
printf '%-34s %12s %12s\n' "屏幕到画面 p95 720p30 (ms)" "$(field "$l720" glassP95)" "≤ 120"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 1080p60 (ms)" "$(field "$l1080" glassMedian)" "≤ 60"
printf '%-34s %12s %12s\n' "屏幕到画面 p95 1080p60 (ms)" "$(field "$l1080" glassP95)" "—"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 满载 1 观众 (ms)" "$(field "$h1" glassMedian)" "≤ 2×"
printf '%-34s %12s %12s\n' "满载 / 空闲 屏幕到画面" "$(python3 -c 'import json,sys
a,b=(json.loads(x) if x else {} for x in sys.argv[1:3])
print("%.2f" % (b["glassMedian"]/a["glassMedian"]) if a.get("ok") and b.get("ok") and a.get("glassMedian") else "失败")' "$l720" "$h1")" "≤ 2"
printf '%-34s %12s %12s\n' "满载 已发帧最大帧龄 (ms)" "$(field "$h1" oldestSentMs)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 中位数 720p30 (ms)" "$(field "$l720" median)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 p95 720p30 (ms)" "$(field "$l720" p95)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 中位数 1080p60 (ms)" "$(field "$l1080" median)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 p95 1080p60 (ms)" "$(field "$l1080" p95)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 1 观众 720p30 (%)" "$(field "$c1" cpu)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 4 观众 720p30 (%)" "$(field "$c4" cpu)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 16 观众 720p30 (%)" "$(field "$c16" cpu)" "—"
ratio=$(python3 -c 'import json,sys
a,b=(json.loads(x) if x else {} for x in sys.argv[1:3])
print("%.2f" % (b["cpu"]/a["cpu"]) if a.get("ok") and b.get("ok") and a["cpu"] else "失败")' "$c1" "$c16")
printf '%-34s %12s %12s\n' "CPU 16:1 比值" "$ratio" "≤ 1.5"
# A viewer's share of the fan-out, per packet: the CPU the 15 extra viewers cost over the packets
# they were sent, beside the floor of protecting one packet with SRTP and sending it.
floor=$("$build/bin/srtp_floor" 16 20000 2>/dev/null | awk '/^floor_us_per_packet /{print $2}')
per_packet=$(python3 -c 'import json,sys
a,b=(json.loads(x) if x else {} for x in sys.argv[1:3])
ok=a.get("ok") and b.get("ok") and b.get("packets",0) > a.get("packets",0)
print("%.1f" % ((b["cpuSeconds"]-a["cpuSeconds"])/(b["packets"]-a["packets"])*1e6) if ok else "失败")' "$c1" "$c16")
printf '%-34s %12s %12s\n' "每观众每包 CPU (µs)" "$per_packet" "—"
printf '%-34s %12s %12s\n' "下限：SRTP 加密 + sendmsg (µs)" "${floor:-失败}" "—"
fan_ratio=$(python3 -c 'import sys
try: print("%.2f" % (float(sys.argv[1])/float(sys.argv[2])))
except Exception: print("失败")' "$per_packet" "${floor:-x}")
printf '%-34s %12s %12s\n' "每包成本 / 下限" "$fan_ratio" "≤ 2"

# One frame's way at 720p30, stage by stage (median / p95 in ms) for 1, 4 and 16 viewers: what the
# glass-to-glass figure is made of. "capture" is what the stages leave of glass to glass: the
# picture on the screen until the helper's capture stamp.
echo
python3 - "$c1" "$c4" "$c16" <<'PY'
import json, sys
runs = [json.loads(x) if x else {} for x in sys.argv[1:4]]
names = [("采集（屏幕到画面减其余各段）", None), ("助手编码 → 程序读到", "captureToRead"),
         ("读到 → 节奏器", "readToPacer"), ("节奏器排队", "pacerQueue"),
         ("节奏器 → 首包发出", "pacerToFirstPacket"), ("首包 → 末包（节奏）", "firstToLastPacket"),
         ("末包 → 浏览器收到", "lastPacketToReceived"), ("浏览器收到 → 呈现", "receivedToPresented"),
         ("屏幕到画面", "glass"), ("首个与末个观众的首包之差", "spread"), ("已发帧最大帧龄", "oldest")]
def cell(r, key):
    if not r.get("ok") or not r.get("stages"):
        return "失败"
    st = r["stages"]
    if key == "glass":
        return "%.1f / %.1f" % (r["glassMedian"], r["glassP95"]) if r.get("glassMedian") is not None else "—"
    if key == "spread":
        return "%.1f / %.1f" % tuple(r["viewerSpread"]) if r.get("viewerSpread") else "—"
    if key == "oldest":
        return "%.1f" % r["oldestSentMs"] if r.get("oldestSentMs") is not None else "—"
    if key is None:
        if r.get("glassMedian") is None:
            return "—"
        rest = sum(st[k][0] for k in ("captureToRead", "readToPacer", "pacerQueue", "pacerToFirstPacket",
                                      "firstToLastPacket", "lastPacketToReceived", "receivedToPresented") if st.get(k) and st[k][0] is not None)
        return "%.1f" % (r["glassMedian"] - rest)
    v = st.get(key)
    return "%.1f / %.1f" % tuple(v) if v and v[0] is not None else "—"
print("%-36s %16s %16s %16s" % ("720p30 每帧各段 (ms, 中位数 / p95)", "1 观众", "4 观众", "16 观众"))
for label, key in names:
    print("%-36s %16s %16s %16s" % (label, *(cell(r, key) for r in runs)))
PY

figure() { python3 -c 'import json,sys
d=json.loads(sys.argv[1]) if sys.argv[1] else {}
v=d.get(sys.argv[2]) if d.get("ok") else None
print("失败" if v is None else ("%.0f" % v))' "$1" "$2"; }
echo
printf '%-40s %14s %16s\n' "声音 4 观众 60 s" "自研播放器" "浏览器 RTP 音轨"
printf '%-40s %14s %16s\n' "欠载（次，全体观众）" "$(figure "$s4" pageUnderruns)" "$(figure "$s4" trackConcealments)"
printf '%-40s %14s %16s\n' "重新缓冲（次，全体观众）" "$(figure "$s4" pageRebuffers)" "—"
printf '%-40s %14s %16s\n' "音画偏差 平均绝对值 (ms)" "$(figure "$s4" pageSyncMeanMs)" "$(figure "$s4" trackSyncMeanMs)"
printf '%-40s %14s %16s\n' "音画偏差 最大绝对值 (ms)" "$(figure "$s4" pageSyncMaxMs)" "$(figure "$s4" trackSyncMaxMs)"
printf '%-40s %14s %16s\n' "主机 CPU 4 观众 720p30 含声音 (%)" "$(field "$s4" cpu)" "—"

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
# With 16 viewers the browsers decode on the same machine as the host: the runs "apart1" and
# "apart16" place them apart (the host's programs on the first half of the CPUs, the measured
# viewer's browser on two of its own, the other viewers' browsers on the rest), so that their
# receive-to-present part measures the host and not the bench machine; both placements are printed.
#   bench/share/run.sh [build dir]
# VARO_BENCH_RUNS (blank-separated, default all: lat720 lat1080 cpu1 cpu4 cpu16 sound4 hog1 apart1
# apart16) chooses the runs; without cpu1 its figures come from lat720, the same configuration.
# VARO_BENCH_JSON_DIR keeps each run's raw figures as <run>.json there.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runner=$root/share/tests/browser/run-viewers.sh
capture=$(find "$build" -name lumo-capture -type f -perm -u+x | head -1)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

runs=" ${VARO_BENCH_RUNS:-lat720 lat1080 cpu1 cpu4 cpu16 sound4 hog1 apart1 apart16} "
run() {  # name viewers screen fps bitrate   (environment passed on: VARO_BENCH_SOUND, VARO_BENCH_SECONDS, VARO_BENCH_APART)
  [[ "$runs" == *" $1 "* ]] || { echo '{"skipped":true}'; return 0; }
  VARO_BENCH_VIEWERS=$2 VARO_SCREEN=$3 VARO_FPS=$4 VARO_BITRATE=$5 VARO_RESOLUTION=$([ "$3" = 1920x1080 ] && echo 1080p || echo 720p) \
    bash "$runner" "$build/bin/varo-share" "$capture" "$root/ui/web" "$out/art" bench h264 sidecar >"$out/$1.log" 2>&1
  local line
  line=$(grep -m1 '^BENCH ' "$out/$1.log" | cut -c7-)
  [ -z "${VARO_BENCH_JSON_DIR:-}" ] || printf '%s\n' "$line" >"$VARO_BENCH_JSON_DIR/$1.json"
  printf '%s\n' "$line"
}
# A figure of a run: "未测" for a run not asked for, "失败" for one that failed or lacks it.
field() { python3 -c 'import json,sys
d=json.loads(sys.argv[1]) if sys.argv[1] else {}
v=d.get(sys.argv[2]) if d.get("ok") else None
if isinstance(v, list): v = v[0]
print("未测" if d.get("skipped") else "失败" if v is None else ("%.1f" % v))' "$1" "$2"; }
# The ratio of one run's figure to another's, on the same terms.
ratio_of() { python3 -c 'import json,sys
a,b=(json.loads(x) if x else {} for x in sys.argv[1:3])
k=sys.argv[3]
print("未测" if a.get("skipped") or b.get("skipped") else "%.2f" % (b[k]/a[k]) if a.get("ok") and b.get("ok") and a.get(k) and b.get(k) is not None else "失败")' "$1" "$2" "$3"; }

# The latency runs show a frame counter the viewer reads back, for glass to glass.
l720=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run lat720 1 1280x720 30 4000000)
l1080=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run lat1080 1 1920x1080 60 8000000)
c1=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu1 1 1280x720 30 4000000)
[[ "$runs" == *" cpu1 "* ]] || c1=$l720
c4=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu4 4 1280x720 30 4000000)
c16=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run cpu16 16 1280x720 30 4000000)
s4=$(VARO_BENCH_SOUND=1 VARO_BENCH_SECONDS=60 run sound4 4 1280x720 30 4000000)
# The 1-viewer run again with a busy loop on every core at normal priority, as a game keeps them;
# each loop ends by itself, and all are ended when the run is done.
hogs=()
if [[ "$runs" == *" hog1 "* ]]; then
  for _ in $(seq "$(nproc)"); do timeout 600 sh -c 'while :; do :; done' & hogs+=($!); done
fi
h1=$(VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run hog1 1 1280x720 30 4000000)
[ ${#hogs[@]} -eq 0 ] || { kill "${hogs[@]}" 2>/dev/null; wait "${hogs[@]}" 2>/dev/null; }
a1=$(VARO_BENCH_APART=1 VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run apart1 1 1280x720 30 4000000)
a16=$(VARO_BENCH_APART=1 VARO_GLASS_SOURCE="$build/bin/capture_bench_source" run apart16 16 1280x720 30 4000000)

printf '%-34s %12s %12s\n' "指标" "本程序" "目标"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 720p30 (ms)" "$(field "$l720" glassMedian)" "≤ 80"
printf '%-34s %12s %12s\n' "屏幕到画面 p95 720p30 (ms)" "$(field "$l720" glassP95)" "≤ 120"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 1080p60 (ms)" "$(field "$l1080" glassMedian)" "≤ 60"
printf '%-34s %12s %12s\n' "屏幕到画面 p95 1080p60 (ms)" "$(field "$l1080" glassP95)" "—"
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 满载 1 观众 (ms)" "$(field "$h1" glassMedian)" "≤ 2×"
printf '%-34s %12s %12s\n' "满载 / 空闲 屏幕到画面" "$(ratio_of "$l720" "$h1" glassMedian)" "≤ 2"
printf '%-34s %12s %12s\n' "满载 已发帧最大帧龄 (ms)" "$(field "$h1" oldestSentMs)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 中位数 720p30 (ms)" "$(field "$l720" median)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 p95 720p30 (ms)" "$(field "$l720" p95)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 中位数 1080p60 (ms)" "$(field "$l1080" median)" "—"
printf '%-34s %12s %12s\n' "发送到呈现 p95 1080p60 (ms)" "$(field "$l1080" p95)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 1 观众 720p30 (%)" "$(field "$c1" cpu)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 4 观众 720p30 (%)" "$(field "$c4" cpu)" "—"
printf '%-34s %12s %12s\n' "主机 CPU 16 观众 720p30 (%)" "$(field "$c16" cpu)" "—"
printf '%-34s %12s %12s\n' "CPU 16:1 比值" "$(ratio_of "$c1" "$c16" cpu)" "≤ 1.5"
# With 16 viewers: glass to glass against one viewer, and how far apart the viewers' first packets
# of one frame leave; once with every browser where the system puts it, once placed apart.
printf '%-34s %12s %12s\n' "屏幕到画面 中位数 16 观众 (ms)" "$(field "$c16" glassMedian)" "—"
printf '%-34s %12s %12s\n' "16 / 1 观众 屏幕到画面" "$(ratio_of "$c1" "$c16" glassMedian)" "≤ 1.5"
printf '%-34s %12s %12s\n' "首末观众首包差 中位数 16 观众 (ms)" "$(field "$c16" viewerSpread)" "≤ 10"
printf '%-34s %12s %12s\n' "浏览器分核 屏幕到画面 1 观众 (ms)" "$(field "$a1" glassMedian)" "—"
printf '%-34s %12s %12s\n' "浏览器分核 屏幕到画面 16 观众 (ms)" "$(field "$a16" glassMedian)" "—"
printf '%-34s %12s %12s\n' "浏览器分核 16 / 1 观众" "$(ratio_of "$a1" "$a16" glassMedian)" "≤ 1.5"
printf '%-34s %12s %12s\n' "浏览器分核 首末观众首包差 (ms)" "$(field "$a16" viewerSpread)" "≤ 10"
# A viewer's share of the fan-out, per packet: the CPU the 15 extra viewers cost over the packets
# they were sent, beside the floor of protecting one packet with SRTP and sending it.
floor=$("$build/bin/srtp_floor" 16 20000 2>/dev/null | awk '/^floor_us_per_packet /{print $2}')
per_packet=$(python3 -c 'import json,sys
a,b=(json.loads(x) if x else {} for x in sys.argv[1:3])
ok=a.get("ok") and b.get("ok") and b.get("packets",0) > a.get("packets",0)
print("未测" if a.get("skipped") or b.get("skipped") else "%.1f" % ((b["cpuSeconds"]-a["cpuSeconds"])/(b["packets"]-a["packets"])*1e6) if ok else "失败")' "$c1" "$c16")
printf '%-34s %12s %12s\n' "每观众每包 CPU (µs)" "$per_packet" "—"
printf '%-34s %12s %12s\n' "下限：SRTP 加密 + sendmsg (µs)" "${floor:-失败}" "—"
fan_ratio=$(python3 -c 'import sys
try: print("%.2f" % (float(sys.argv[1])/float(sys.argv[2])))
except Exception: print("失败")' "$per_packet" "${floor:-x}")
printf '%-34s %12s %12s\n' "每包成本 / 下限" "$fan_ratio" "≤ 2"

# One frame's way at 720p30, stage by stage (median / p95 in ms) for 1, 4 and 16 viewers, and for 1
# and 16 with the browsers placed apart: what the glass-to-glass figure is made of. "capture" is
# what the stages leave of glass to glass: the picture on the screen until the helper's capture stamp.
echo
python3 - "$c1" "$c4" "$c16" "$a1" "$a16" <<'PY'
import json, sys
runs = [json.loads(x) if x else {} for x in sys.argv[1:6]]
names = [("采集（屏幕到画面减其余各段）", None), ("助手编码 → 程序读到", "captureToRead"),
         ("读到 → 节奏器", "readToPacer"), ("节奏器排队", "pacerQueue"),
         ("节奏器 → 首包发出", "pacerToFirstPacket"), ("首包 → 末包（节奏）", "firstToLastPacket"),
         ("末包 → 浏览器收到", "lastPacketToReceived"), ("浏览器收到 → 呈现", "receivedToPresented"),
         ("屏幕到画面", "glass"), ("首个与末个观众的首包之差", "spread"), ("已发帧最大帧龄", "oldest")]
def cell(r, key):
    if r.get("skipped"):
        return "未测"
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
print("%-36s %16s %16s %16s %16s %16s" % ("720p30 每帧各段 (ms, 中位数 / p95)", "1 观众", "4 观众", "16 观众",
                                         "1 观众 分核", "16 观众 分核"))
for label, key in names:
    print("%-36s %16s %16s %16s %16s %16s" % (label, *(cell(r, key) for r in runs)))
PY

figure() { python3 -c 'import json,sys
d=json.loads(sys.argv[1]) if sys.argv[1] else {}
v=d.get(sys.argv[2]) if d.get("ok") else None
print("未测" if d.get("skipped") else "失败" if v is None else ("%.0f" % v))' "$1" "$2"; }
echo
printf '%-40s %14s %16s\n' "声音 4 观众 60 s" "自研播放器" "浏览器 RTP 音轨"
printf '%-40s %14s %16s\n' "欠载（次，全体观众）" "$(figure "$s4" pageUnderruns)" "$(figure "$s4" trackConcealments)"
printf '%-40s %14s %16s\n' "重新缓冲（次，全体观众）" "$(figure "$s4" pageRebuffers)" "—"
printf '%-40s %14s %16s\n' "音画偏差 平均绝对值 (ms)" "$(figure "$s4" pageSyncMeanMs)" "$(figure "$s4" trackSyncMeanMs)"
printf '%-40s %14s %16s\n' "音画偏差 最大绝对值 (ms)" "$(figure "$s4" pageSyncMaxMs)" "$(figure "$s4" trackSyncMaxMs)"
printf '%-40s %14s %16s\n' "主机 CPU 4 观众 720p30 含声音 (%)" "$(field "$s4" cpu)" "—"

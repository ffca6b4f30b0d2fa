#!/usr/bin/env bash
# A VP8 share with the built-in capture component at the "sharp" setting (1080p60, 12 Mbps), one
# Chromium viewer, on the counter source (which stamps every picture it completes, so its own
# rate is counted rather than assumed). Per run: the source's pictures a second, the pictures a
# second the helper sent over the last 20 s (from the host's send log), the size and rate the
# host's status reports as sent and the panel's line built from them, and the sizes the helper's
# encoder started at. Run it beside the load it is meant to measure:
#   taskset -c 0-7 bash scripts/load 16 -- taskset -c 0-7 bash bench/share/vp8_sharp.sh [build dir]
# A run counts only where the share ran, the viewer showed pictures and the source held 90 % of
# its rate in every whole second; any other run shows "失败" and no figure. The viewer's decode
# rate is printed, not judged: a share that steps down below 60 a second is what is measured.
# VARO_BENCH_ROUNDS runs (default 5).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export GST_REGISTRY="$out/gst-registry.bin"
gst-inspect-1.0 webrtcbin >/dev/null 2>&1 || true
[ -s "$GST_REGISTRY" ] || { echo "GStreamer 插件注册表未写出（需要 gst-inspect-1.0，见 scripts/setup）：不测" >&2; exit 1; }
seconds=20
printf '%s\n' "轮次 负载 源帧率 发送帧率 发送尺寸 状态帧率 观众解码帧率 面板 | 编码器起始尺寸"
for r in $(seq "${VARO_BENCH_ROUNDS:-5}"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  TMPDIR=$out VARO_KEEP=1 VARO_GLASS_SOURCE="$build/bin/capture_bench_source" VARO_SCREEN=1920x1080 VARO_FPS=60 \
    VARO_RESOLUTION=1080p VARO_BITRATE=12000000 VARO_BENCH_VIEWERS=1 VARO_BENCH_SECONDS=$seconds \
    bash "$root/share/tests/browser/run-viewers.sh" "$build/bin/varo-share" "$build/bin/lumo-capture" "$root/ui/web" \
    "$out/art$r" bench vp8 sidecar >"$out/r$r.log" 2>&1
  work=$(grep -a -o '^kept .*' "$out/r$r.log" | tail -n 1 | cut -c6-)
  python3 - "$r" "$load" "$out/r$r.log" "$work" "$root/ui/web/src/views/share/logic.js" "$seconds" <<'PY'
import collections, json, os, re, struct, subprocess, sys
r, load, log, work, logic, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6])
def failed(why):
    print(f'{r} {load} 失败：{why}')
    sys.exit(0)
bench = [l for l in open(log, errors='replace') if l.startswith('BENCH ')]
if not bench or not work or not os.path.isdir(work):
    failed('共享或观众没有跑完')
bench = json.loads(bench[0][6:])
# The bench's own verdict asks for 90 % of the source rate; only that reason is the figure here.
if bench['glassSamples'] == 0 or any(not w.startswith('a viewer decoded') for w in bench['why']):
    failed('；'.join(bench['why']) or '观众没有画面')
raw = open(os.path.join(work, 'glass.stamps'), 'rb').read()
drawn = [struct.unpack_from('<QQ', raw, i)[1] / 1e9 for i in range(0, len(raw) - 15, 16)]
if len(drawn) < 2:
    failed('源没有画出画面')
per = collections.Counter(int(t - drawn[0]) for t in drawn)
whole = [per[s] for s in range(int(drawn[-1] - drawn[0]))]
if not whole or min(whole) < 54:
    failed(f'源自己没有保住 60 帧（最少 {min(whole, default=0)} 帧一秒）')
source = (len(drawn) - 1) / (drawn[-1] - drawn[0])
sent, seen = [], set()
for line in open(os.path.join(work, 'sends.log')):
    f = line.split()
    if len(f) >= 2 and f[0] not in seen:
        seen.add(f[0]); sent.append(float(f[1]) / 1000)
window = [t for t in sent if t >= sent[-1] - seconds] if sent else []
if len(window) < 2:
    failed('主机没有发出画面')
status = [json.loads(l[7:]) for l in open(os.path.join(work, 'share.out'), errors='replace') if l.startswith('status ')]
last = status[-1]
panel = subprocess.run(['node', '--input-type=module', '-e',
    f"import {{ sentVideoFacts }} from {json.dumps(logic)}; console.log(sentVideoFacts(JSON.parse(process.argv[1])).join(' · '))",
    json.dumps(last)], capture_output=True, text=True).stdout.strip()
starts = [f'{m[0]}x{m[1]}' for m in re.findall(r'event=encoder-cores .*width=(\d+) height=(\d+)', open(os.path.join(work, 'share.out'), errors='replace').read())]
print(f"{r} {load} {source:.1f} {(len(window) - 1) / (window[-1] - window[0]):.1f} {last['sentWidth']}x{last['sentHeight']} "
      f"{last['sentFps']} {bench['decodeFps']:.1f} {panel} | {' → '.join(starts)}")
PY
  [ -z "$work" ] || rm -rf "$work"
done

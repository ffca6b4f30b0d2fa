"""The share bench's table from its rounds: each figure per round and the median of the rounds, and
each ratio as the median of the rounds' own ratios (a ratio of two medians can come from two
different rounds, one quiet and one loaded, and say what no round said). A run that failed counts
in no median; each round's load before each run is printed beside its figures.
  report.py <folder with r1/, r2/, …> <rounds> "<runs asked>"
"""
import json
import os
import statistics
import sys


def first(v):
    return v[0] if isinstance(v, list) else v


def figure(run, key):
    """A run's figure: "skipped" for a run not asked for, None for one that failed or lacks it."""
    if run.get("skipped"):
        return "skipped"
    if not run.get("ok"):
        return None
    return first(run.get(key))


def stage(run, key, at=0):
    if run.get("skipped"):
        return "skipped"
    if not run.get("ok") or not run.get("stages") or not run["stages"].get(key):
        return None
    return run["stages"][key][at]


def ratio(a, b):
    if "skipped" in (a, b):
        return "skipped"
    return b / a if a and b is not None else None


def per_packet(one, many):
    """The CPU the extra viewers cost over the packets they were sent, in µs a packet."""
    if one.get("skipped") or many.get("skipped"):
        return "skipped"
    if not one.get("ok") or not many.get("ok") or many.get("packets", 0) <= one.get("packets", 0):
        return None
    return (many["cpuSeconds"] - one["cpuSeconds"]) / (many["packets"] - one["packets"]) * 1e6


def median(values):
    """The median of the rounds that measured; "skipped" when none was asked for, None when all failed."""
    if values and all(v == "skipped" for v in values):
        return "skipped"
    good = [v for v in values if v is not None and v != "skipped"]
    return statistics.median(good) if good else None


def cell(v, digits=1):
    if v == "skipped":
        return "未测"
    return "失败" if v is None else "%.*f" % (digits, v)


# Each row: label, the figure of one round (from its runs and its floor), digits, target.
def rows():
    one = lambda g: g("cpu1") if not g("cpu1").get("skipped") else g("lat720")
    pp = lambda g, f: per_packet(one(g), g("cpu16"))
    return [
        ("屏幕到画面 中位数 720p30 (ms)", lambda g, f: figure(g("lat720"), "glassMedian"), 1, "≤ 80"),
        ("屏幕到画面 p95 720p30 (ms)", lambda g, f: figure(g("lat720"), "glassP95"), 1, "≤ 120"),
        ("屏幕到画面 中位数 1080p60 (ms)", lambda g, f: figure(g("lat1080"), "glassMedian"), 1, "≤ 60"),
        ("屏幕到画面 p95 1080p60 (ms)", lambda g, f: figure(g("lat1080"), "glassP95"), 1, "—"),
        ("屏幕到画面 中位数 满载 1 观众 (ms)", lambda g, f: figure(g("hog1"), "glassMedian"), 1, "≤ 2×"),
        ("满载 / 空闲 屏幕到画面", lambda g, f: ratio(figure(g("lat720"), "glassMedian"), figure(g("hog1"), "glassMedian")), 2, "≤ 2"),
        ("满载 已发帧最大帧龄 (ms)", lambda g, f: figure(g("hog1"), "oldestSentMs"), 1, "—"),
        ("发送到呈现 中位数 720p30 (ms)", lambda g, f: figure(g("lat720"), "median"), 1, "—"),
        ("发送到呈现 p95 720p30 (ms)", lambda g, f: figure(g("lat720"), "p95"), 1, "—"),
        ("发送到呈现 中位数 1080p60 (ms)", lambda g, f: figure(g("lat1080"), "median"), 1, "—"),
        ("发送到呈现 p95 1080p60 (ms)", lambda g, f: figure(g("lat1080"), "p95"), 1, "—"),
        ("主机 CPU 1 观众 720p30 (%)", lambda g, f: figure(one(g), "cpu"), 1, "—"),
        ("主机 CPU 4 观众 720p30 (%)", lambda g, f: figure(g("cpu4"), "cpu"), 1, "—"),
        ("主机 CPU 16 观众 720p30 (%)", lambda g, f: figure(g("cpu16"), "cpu"), 1, "—"),
        ("CPU 16:1 比值", lambda g, f: ratio(figure(one(g), "cpu"), figure(g("cpu16"), "cpu")), 2, "—"),
        ("主机进程树 CPU 1 观众 (%)", lambda g, f: figure(one(g), "treeCpu"), 1, "—"),
        ("主机进程树 CPU 16 观众 (%)", lambda g, f: figure(g("cpu16"), "treeCpu"), 1, "—"),
        ("主机进程树 CPU 16:1 比值", lambda g, f: ratio(figure(one(g), "treeCpu"), figure(g("cpu16"), "treeCpu")), 2, "≤ 1.5"),
        ("屏幕到画面 中位数 16 观众 (ms)", lambda g, f: figure(g("cpu16"), "glassMedian"), 1, "—"),
        ("16 / 1 观众 屏幕到画面", lambda g, f: ratio(figure(one(g), "glassMedian"), figure(g("cpu16"), "glassMedian")), 2, "≤ 1.5"),
        ("首末观众首包差 中位数 16 观众 (ms)", lambda g, f: figure(g("cpu16"), "viewerSpread"), 1, "≤ 10"),
        ("浏览器分核 屏幕到画面 1 观众 (ms)", lambda g, f: figure(g("apart1"), "glassMedian"), 1, "—"),
        ("浏览器分核 屏幕到画面 16 观众 (ms)", lambda g, f: figure(g("apart16"), "glassMedian"), 1, "—"),
        ("浏览器分核 16 / 1 观众", lambda g, f: ratio(figure(g("apart1"), "glassMedian"), figure(g("apart16"), "glassMedian")), 2, "≤ 1.5"),
        ("浏览器分核 首末观众首包差 (ms)", lambda g, f: figure(g("apart16"), "viewerSpread"), 1, "≤ 10"),
        ("每观众每包 CPU (µs)", pp, 1, "—"),
        ("下限：本程序 SRTP 发送器 + sendmsg 回环 (µs)", lambda g, f: f.get("own"), 1, "—"),
        ("下限：libsrtp2 + sendmsg 回环 (µs)", lambda g, f: f.get("libsrtp2"), 1, "—"),
        ("下限：本程序 SRTP 发送器 + sendmsg 同观众放置 (µs)", lambda g, f: f.get("placed"), 1, "—"),
        ("下限：libsrtp2 + sendmsg 同观众放置 (µs)", lambda g, f: f.get("placed-libsrtp2"), 1, "—"),
        ("下限：本程序 SRTP 发送器 同观众放置 边际 16−1 (µs)", lambda g, f: f.get("marginal"), 1, "—"),
        ("下限：libsrtp2 同观众放置 边际 16−1 (µs)", lambda g, f: f.get("marginal-libsrtp2"), 1, "—"),
        ("每包成本 / 回环下限（仅供参考）", lambda g, f: floor_ratio(pp(g, f), used_floor(f)), 2, "—"),
        ("每包成本 / 同观众放置平均下限（仅供参考）", lambda g, f: floor_ratio(pp(g, f), used_floor(f, placed=True)), 2, "—"),
        ("每包成本 / 同观众放置边际下限（据此判断）",
         lambda g, f: floor_ratio(pp(g, f), used_floor(f, placed=True, marginal=True)), 2, "≤ 2"),
    ]


# Why the placed marginal floor is the one the ratio is judged by, printed under the table.
JUDGED = ("每包成本以同观众放置的边际下限判断：它与分享的观众一样经 veth 进入另一网络命名空间，每个接收进程各用一个"
          "套接字阻塞接收，包长与速率同 16 观众一项，veth 的接收路径和唤醒接收者都算在发送线程上，与被测程序做同样的"
          "工作；它与每观众每包一项同样取 16 观众减 1 观众（CPU 之差除以包数之差）。平均下限是 16 个接收者的总 CPU 除以"
          "总包数，含了每观众每包一项减掉的那一份，回环下限由一个线程收完所有套接字，少了这些工作，两者只作参考。")


def floor_ratio(cost, floor):
    return ratio(floor, cost) if floor is not None else None


SENDERS = {"own": "本程序 SRTP 发送器", "libsrtp2": "libsrtp2"}


def used_floor(f, placed=False, marginal=False):
    """The floor of the sender the program ran (its own sender's where its log did not say), on
    loopback or placed as the viewers are, there over all packets or marginal (16 viewers minus 1)."""
    key = "libsrtp2" if f.get("sender") == "libsrtp2" else "own"
    if placed:
        key = ("marginal" if marginal else "placed") if key == "own" else \
            ("marginal-libsrtp2" if marginal else "placed-libsrtp2")
    return f.get(key)


def load_run(folder, r, name):
    try:
        with open(os.path.join(folder, f"r{r}", name + ".json")) as f:
            return json.loads(f.read() or "{}")
    except (OSError, ValueError):
        return {}


def load_floor(folder, r):
    """The round's floors, µs a packet: the program's own sender ("own") and libsrtp2, each with
    sendmsg on loopback, the same two placed as the viewers are ("placed", "placed-libsrtp2"), and
    the sender the program ran with 16 viewers ("own", "libsrtp2", None: not said)."""
    def read(name):
        try:
            with open(os.path.join(folder, f"r{r}", name)) as f:
                return f.read().strip()
        except OSError:
            return ""

    def number(name):
        try:
            return float(read(name))
        except ValueError:
            return None
    return {"own": number("floor"), "libsrtp2": number("floor-libsrtp2"), "placed": number("floor-placed"),
            "placed-libsrtp2": number("floor-placed-libsrtp2"), "marginal": number("floor-marginal"),
            "marginal-libsrtp2": number("floor-marginal-libsrtp2"), "sender": read("sender") or None}


def table(getters, floors, loads):
    """getters[r](name) -> the run's figures in round r; floors[r]; loads[r]: {run: load}."""
    rounds = len(getters)
    lines = []
    for r in range(rounds):
        asked = " ".join(f"{n} {v:.1f}" for n, v in loads[r].items())
        lines.append(f"第 {r + 1} 轮 负载（每项开始时的一分钟平均）：{asked or '—'}")
    lines.append("")
    lines.append("%-36s" % "指标" + "".join("%10s" % f"第{r + 1}轮" for r in range(rounds)) + "%12s%10s" % ("轮中位数", "目标"))
    for label, fn, digits, target in rows():
        per_round = [fn(getters[r], floors[r]) for r in range(rounds)]
        lines.append("%-36s" % label + "".join("%10s" % cell(v, digits) for v in per_round) +
                     "%12s%10s" % (cell(median(per_round), digits), target))
    said = [SENDERS.get(f.get("sender"), "日志未说明（按本程序 SRTP 发送器计）") for f in floors]
    lines.append(JUDGED)
    lines.append("程序所用的 SRTP 发送器（16 观众一项的日志）：" +
                 "；".join(f"第 {r + 1} 轮 {s}" for r, s in enumerate(said)))
    return lines


def stage_table(getters):
    runs = ["cpu1", "cpu4", "cpu16", "apart1", "apart16"]
    names = [("助手编码 → 程序读到", "captureToRead"), ("读到 → 节奏器", "readToPacer"), ("节奏器排队", "pacerQueue"),
             ("节奏器 → 首包发出", "pacerToFirstPacket"), ("首包 → 末包（节奏）", "firstToLastPacket"),
             ("末包 → 浏览器收到", "lastPacketToReceived"), ("浏览器收到 → 呈现", "receivedToPresented")]
    lines = ["%-36s" % "720p30 每帧各段 (ms, 轮中位数：中位数 / p95)" +
             "".join("%16s" % h for h in ("1 观众", "4 观众", "16 观众", "1 观众 分核", "16 观众 分核"))]
    for label, key in names:
        row = "%-36s" % label
        for name in runs:
            pick = lambda g: g(name) if name != "cpu1" or not g("cpu1").get("skipped") else g("lat720")
            m = median([stage(pick(g), key, 0) for g in getters])
            p = median([stage(pick(g), key, 1) for g in getters])
            row += "%16s" % ("未测" if m == "skipped" else f"{cell(m)} / {cell(p)}")
        lines.append(row)
    return lines


def difference(a, b):
    if "skipped" in (a, b):
        return "skipped"
    return b - a if a is not None and b is not None else None


def added_viewers(one, many):
    """How many viewers the larger run had past the smaller, by the runs' own counts."""
    return many.get("viewers", 16) - one.get("viewers", 1)


def per_viewer(one, many):
    """The host CPU (% of a core) each viewer past the first adds, from the 1- and many-viewer runs."""
    d = difference(figure(one, "cpu"), figure(many, "cpu"))
    return d if d is None or d == "skipped" else d / added_viewers(one, many)


def own_rows():
    """The own capture path beside the sidecar: each row's figure of one round, digits, target."""
    side1 = lambda g: g("cpu1") if not g("cpu1").get("skipped") else g("lat720")
    glass = lambda g, name: figure(g(name), "glassMedian")
    side_pv = lambda g: per_viewer(side1(g), g("cpu16"))
    own_pv = lambda g: per_viewer(g("self1"), g("self16"))
    return [
        ("屏幕到画面 中位数 1 观众 侧车 (ms)", lambda g: glass(g, "lat720"), 1, "—"),
        ("屏幕到画面 中位数 1 观众 自研采集 (ms)", lambda g: glass(g, "self1"), 1, "—"),
        ("自研采集 − 侧车 屏幕到画面 (ms)", lambda g: difference(glass(g, "lat720"), glass(g, "self1")), 1, "≤ 10"),
        ("屏幕到画面 p95 1 观众 自研采集 (ms)", lambda g: figure(g("self1"), "glassP95"), 1, "—"),
        ("主机 CPU 1 观众 侧车 (%)", lambda g: figure(side1(g), "cpu"), 1, "—"),
        ("主机 CPU 1 观众 自研采集 (%)", lambda g: figure(g("self1"), "cpu"), 1, "—"),
        ("主机 CPU 4 观众 侧车 (%)", lambda g: figure(g("cpu4"), "cpu"), 1, "—"),
        ("主机 CPU 4 观众 自研采集 (%)", lambda g: figure(g("self4"), "cpu"), 1, "—"),
        ("主机 CPU 16 观众 侧车 (%)", lambda g: figure(g("cpu16"), "cpu"), 1, "—"),
        ("主机 CPU 16 观众 自研采集 (%)", lambda g: figure(g("self16"), "cpu"), 1, "—"),
        ("每多一位观众 主机 CPU 侧车 (%)", side_pv, 2, "—"),
        ("每多一位观众 主机 CPU 自研采集 (%)", own_pv, 2, "—"),
        ("每观众成本 自研采集 / 侧车", lambda g: ratio(side_pv(g), own_pv(g)), 2, "≤ 1.5"),
        ("主机进程树 CPU 1 观众 自研采集 (%)", lambda g: figure(g("self1"), "treeCpu"), 1, "—"),
        ("主机进程树 CPU 16 观众 自研采集 (%)", lambda g: figure(g("self16"), "treeCpu"), 1, "—"),
        ("主机进程树 CPU 16:1 比值 自研采集",
         lambda g: ratio(figure(g("self1"), "treeCpu"), figure(g("self16"), "treeCpu")), 2, "≤ 1.5"),
    ]


def own_table(getters):
    """The own capture path against the sidecar, round by round, and its stages per frame beside the
    sidecar's at one viewer."""
    lines = rounds_table("自研采集（videoSource self）对侧车 720p30", own_rows(), getters)
    names = [("采集/编码 → 程序读到", "captureToRead"), ("读到 → 节奏器", "readToPacer"), ("节奏器排队", "pacerQueue"),
             ("节奏器 → 首包发出", "pacerToFirstPacket"), ("首包 → 末包（节奏）", "firstToLastPacket"),
             ("末包 → 浏览器收到", "lastPacketToReceived"), ("浏览器收到 → 呈现", "receivedToPresented")]
    lines.append("%-40s%16s%16s" % ("1 观众 每帧各段 (ms, 轮中位数：中位数 / p95)", "侧车", "自研采集"))
    for label, key in names:
        row = "%-40s" % label
        for name in ("lat720", "self1"):
            m = median([stage(g(name), key, 0) for g in getters])
            p = median([stage(g(name), key, 1) for g in getters])
            row += "%16s" % ("未测" if m == "skipped" else f"{cell(m)} / {cell(p)}")
        lines.append(row)
    return lines


def tree_per_viewer(one, many):
    """The same for the host's whole process tree."""
    d = difference(figure(one, "treeCpu"), figure(many, "treeCpu"))
    return d if d is None or d == "skipped" else d / added_viewers(one, many)


def viewer_rows():
    """Picture and sound per added viewer apart, 720p30: each row's figure of one round."""
    side1 = lambda g: g("cpu1") if not g("cpu1").get("skipped") else g("lat720")
    # The picture is set against the sound at the sound run's own viewer count.
    side_many = lambda g: g("cpusnd") if not g("cpusnd").get("skipped") else g("cpu16")
    picture = lambda g: per_viewer(side1(g), side_many(g))
    both = lambda g: per_viewer(g("snd1"), g("snd16"))
    return [
        ("主机 CPU 1 观众 含声音 (%)", lambda g: figure(g("snd1"), "cpu"), 1, "—"),
        ("主机 CPU 16 观众 含声音 (%)", lambda g: figure(g("snd16"), "cpu"), 1, "—"),
        ("每多一位观众 画面 (%)", picture, 2, "—"),
        ("每多一位观众 画面 + 声音 (%)", both, 2, "—"),
        ("每多一位观众 声音 (%)", lambda g: difference(picture(g), both(g)), 2, "≤ 1"),
        ("每多一位观众 声音 进程树 (%)", lambda g: difference(tree_per_viewer(side1(g), side_many(g)),
                                                       tree_per_viewer(g("snd1"), g("snd16"))), 2, "—"),
    ]


def rounds_table(title, table_rows, getters):
    """A titled table of rows (label, the figure of one round, digits, target): each round's figure,
    the median of the rounds and the target."""
    rounds = len(getters)
    lines = ["%-40s" % title + "".join("%10s" % f"第{r + 1}轮" for r in range(rounds)) + "%12s%10s" % ("轮中位数", "目标")]
    for label, fn, digits, target in table_rows:
        per_round = [fn(g) for g in getters]
        lines.append("%-40s" % label + "".join("%10s" % cell(v, digits) for v in per_round) +
                     "%12s%10s" % (cell(median(per_round), digits), target))
    return lines


def viewer_table(getters):
    counts = sorted({g("snd16")["viewers"] for g in getters if g("snd16").get("viewers")})
    many = "/".join(str(c) for c in counts) if counts else "16"
    title = "每多一位观众的代价 720p30（多观众减 1 观众，除以多出的人数）"
    note = [] if many == "16" else ["含声音的两行及声音各行按 %s 观众对 1 观众测（画面也在同样人数下测）" % many]
    return rounds_table(title, viewer_rows(), getters) + note


def sound_table(getters):
    got = lambda key: median([figure(g("sound4"), key) for g in getters])
    return ["%-40s %14s %16s" % ("声音 4 观众 60 s", "自研播放器", "浏览器 RTP 音轨"),
            "%-40s %14s %16s" % ("欠载（次，全体观众）", cell(got("pageUnderruns"), 0), cell(got("trackConcealments"), 0)),
            "%-40s %14s %16s" % ("重新缓冲（次，全体观众）", cell(got("pageRebuffers"), 0), "—"),
            "%-40s %14s %16s" % ("音画偏差 平均绝对值 (ms)", cell(got("pageSyncMeanMs"), 0), cell(got("trackSyncMeanMs"), 0)),
            "%-40s %14s %16s" % ("音画偏差 最大绝对值 (ms)", cell(got("pageSyncMaxMs"), 0), cell(got("trackSyncMaxMs"), 0)),
            "%-40s %14s %16s" % ("主机 CPU 4 观众 720p30 含声音 (%)", cell(got("cpu")), "—")]


def main(folder, rounds, asked):
    asked = set(asked.split())
    getters, floors, loads = [], [], []
    for r in range(1, rounds + 1):
        getters.append(lambda name, r=r: load_run(folder, r, name))
        floors.append(load_floor(folder, r))
        loads.append({n: load_run(folder, r, n)["load"] for n in sorted(asked) if "load" in load_run(folder, r, n)})
    print("\n".join(table(getters, floors, loads)))
    print()
    print("\n".join(stage_table(getters)))
    print()
    print("\n".join(sound_table(getters)))
    print()
    print("\n".join(viewer_table(getters)))
    print()
    print("\n".join(own_table(getters)))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])

"""The share bench's report on made-up rounds: ratios are medians of the rounds' own ratios, and a
failed or unasked run gives no figure."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def getter(runs):
    return lambda name: runs.get(name, {"skipped": True})


def ok(**figures):
    return {"ok": True, **figures}


def row(lines, label):
    """The row's cells after its label: each round's, the median, the target."""
    found = [l for l in lines if l.startswith(label + " ")]
    assert len(found) == 1, label
    return [label] + found[0][len(label):].split()


class ShareReport(unittest.TestCase):
    def test_a_ratio_is_the_median_of_the_rounds_ratios(self):
        # Medians of each side (20 and 30) would say 1.5; every round but one says 3.
        rounds = [getter({"cpu1": ok(cpu=10.0), "cpu16": ok(cpu=30.0)}),
                  getter({"cpu1": ok(cpu=20.0), "cpu16": ok(cpu=30.0)}),
                  getter({"cpu1": ok(cpu=30.0), "cpu16": ok(cpu=90.0)})]
        lines = report.table(rounds, [{}] * 3, [{"cpu1": 1.0}, {"cpu1": 7.5}, {"cpu1": 2.0}])
        self.assertEqual(row(lines, "CPU 16:1 比值")[1:5], ["3.00", "1.50", "3.00", "3.00"])
        self.assertIn("cpu1 7.5", lines[1])

    def test_a_failed_run_counts_in_no_median(self):
        # A run whose viewers fell behind the source is marked failed by the runner.
        rounds = [getter({"cpu1": ok(cpu=10.0), "cpu16": ok(cpu=20.0)}),
                  getter({"cpu1": ok(cpu=10.0), "cpu16": {"ok": False, "cpu": 12.0}})]
        lines = report.table(rounds, [{}] * 2, [{}, {}])
        self.assertEqual(row(lines, "CPU 16:1 比值")[1:4], ["2.00", "失败", "2.00"])
        only_failed = [getter({"cpu1": ok(cpu=10.0), "cpu16": {"ok": False, "cpu": 12.0}})]
        self.assertEqual(row(report.table(only_failed, [{}], [{}]), "CPU 16:1 比值")[1:3], ["失败", "失败"])

    def test_the_per_packet_cost_is_set_against_its_own_rounds_floor(self):
        one = ok(cpu=10.0, cpuSeconds=1.0, packets=1000)
        many = ok(cpu=40.0, cpuSeconds=4.0, packets=101000)  # 3 s over 100000 packets: 30 µs
        rounds = [getter({"cpu1": one, "cpu16": many})] * 2
        lines = report.table(rounds, [{"own": 15.0}, {"own": 30.0}], [{}, {}])
        self.assertEqual(row(lines, "每观众每包 CPU (µs)")[1:4], ["30.0", "30.0", "30.0"])
        self.assertEqual(row(lines, "每包成本 / 回环下限（仅供参考）")[1:4], ["2.00", "1.00", "1.50"])
        no_floor = report.table(rounds[:1], [{}], [{}])
        self.assertEqual(row(no_floor, "每包成本 / 回环下限（仅供参考）")[1], "失败")

    def test_both_floors_are_printed_and_the_ratio_takes_the_one_the_program_ran(self):
        one = ok(cpu=10.0, cpuSeconds=1.0, packets=1000)
        many = ok(cpu=40.0, cpuSeconds=4.0, packets=101000)  # 30 µs a packet
        rounds = [getter({"cpu1": one, "cpu16": many})] * 3
        floors = [{"own": 15.0, "libsrtp2": 10.0, "sender": "own"}, {"own": 15.0, "libsrtp2": 10.0, "sender": "libsrtp2"},
                  {"own": 15.0, "libsrtp2": 10.0, "sender": None}]
        lines = report.table(rounds, floors, [{}] * 3)
        self.assertEqual(row(lines, "下限：本程序 SRTP 发送器 + sendmsg 回环 (µs)")[1:5], ["15.0", "15.0", "15.0", "15.0"])
        self.assertEqual(row(lines, "下限：libsrtp2 + sendmsg 回环 (µs)")[1:5], ["10.0", "10.0", "10.0", "10.0"])
        self.assertEqual(row(lines, "每包成本 / 回环下限（仅供参考）")[1:4], ["2.00", "3.00", "2.00"])
        self.assertEqual(lines[-1], "程序所用的 SRTP 发送器（16 观众一项的日志）：第 1 轮 本程序 SRTP 发送器；"
                                    "第 2 轮 libsrtp2；第 3 轮 日志未说明（按本程序 SRTP 发送器计）")

    def test_the_judged_ratio_takes_the_marginal_placed_floor_of_the_sender_the_program_ran(self):
        one = ok(cpu=10.0, cpuSeconds=1.0, packets=1000)
        many = ok(cpu=40.0, cpuSeconds=4.0, packets=101000)  # 30 µs a packet, 16 viewers minus 1
        rounds = [getter({"cpu1": one, "cpu16": many})] * 4
        floors = [{"own": 5.0, "libsrtp2": 10.0, "placed": 15.0, "placed-libsrtp2": 20.0, "marginal": 10.0,
                   "marginal-libsrtp2": 12.0, "sender": "own"},
                  {"own": 5.0, "libsrtp2": 10.0, "placed": 15.0, "placed-libsrtp2": 20.0, "marginal": 10.0,
                   "marginal-libsrtp2": 12.0, "sender": "libsrtp2"},
                  {"own": 5.0, "libsrtp2": 10.0, "placed": 10.0, "placed-libsrtp2": 20.0, "marginal": 6.0,
                   "marginal-libsrtp2": 12.0, "sender": None},
                  # The placed floor failed its check: the loopback one still prints, the judged ratio does not.
                  {"own": 5.0, "libsrtp2": 10.0, "placed": None, "placed-libsrtp2": None, "marginal": None,
                   "marginal-libsrtp2": None, "sender": "own"}]
        lines = report.table(rounds, floors, [{}] * 4)
        judged = "每包成本 / 同观众放置边际下限（据此判断）"
        self.assertEqual(row(lines, judged)[1:], ["3.00", "2.50", "5.00", "失败", "3.00", "≤", "2"])
        placed = "每包成本 / 同观众放置平均下限（仅供参考）"
        self.assertEqual(row(lines, placed)[1:6], ["2.00", "1.50", "3.00", "失败", "2.00"])
        self.assertEqual(row(lines, "每包成本 / 回环下限（仅供参考）")[1:6], ["6.00", "3.00", "6.00", "6.00", "6.00"])
        self.assertEqual(row(lines, "下限：本程序 SRTP 发送器 + sendmsg 同观众放置 (µs)")[1:6],
                         ["15.0", "15.0", "10.0", "失败", "15.0"])
        self.assertIn(report.JUDGED, lines)

    def test_the_floors_of_a_round_are_read_from_its_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "r1"))
            # A placed floor whose check failed wrote nothing.
            for name, text in (("floor", "5.2\n"), ("floor-libsrtp2", "9.4\n"), ("floor-placed", "10.4\n"),
                               ("floor-placed-libsrtp2", ""), ("sender", "own\n")):
                with open(os.path.join(folder, "r1", name), "w") as f:
                    f.write(text)
            self.assertEqual(report.load_floor(folder, 1),
                             {"own": 5.2, "libsrtp2": 9.4, "placed": 10.4, "placed-libsrtp2": None, "marginal": None,
                              "marginal-libsrtp2": None, "sender": "own"})

    def test_sound_per_added_viewer_is_the_sound_runs_added_viewer_less_the_picture_runs(self):
        # Picture: (31 − 1) / 15 = 2 %; with sound (61 − 1) / 15 = 4 %; the sound 2 %. A failed sound
        # run gives no sound figure in its round, and the median is taken of the rest.
        rounds = [getter({"cpu1": ok(cpu=1.0, treeCpu=2.0), "cpu16": ok(cpu=31.0, treeCpu=32.0),
                          "snd1": ok(cpu=1.0, treeCpu=2.0), "snd16": ok(cpu=61.0, treeCpu=77.0)}),
                  getter({"cpu1": ok(cpu=1.0), "cpu16": ok(cpu=31.0), "snd1": ok(cpu=1.0), "snd16": {"ok": False}}),
                  getter({"cpu1": ok(cpu=1.0, treeCpu=2.0), "cpu16": ok(cpu=16.0, treeCpu=17.0),
                          "snd1": ok(cpu=1.0, treeCpu=2.0), "snd16": ok(cpu=31.0, treeCpu=32.0)})]
        lines = report.viewer_table(rounds)
        self.assertEqual(row(lines, "每多一位观众 画面 (%)")[1:5], ["2.00", "2.00", "1.00", "2.00"])
        self.assertEqual(row(lines, "每多一位观众 声音 (%)")[1:], ["2.00", "失败", "1.00", "1.50", "≤", "1"])
        self.assertEqual(row(lines, "每多一位观众 声音 进程树 (%)")[1:5], ["3.00", "失败", "1.00", "2.00"])

    def test_fewer_sound_viewers_are_set_against_the_picture_at_the_same_count_and_said(self):
        # 8 viewers: picture (15 − 1) / 7 = 2 %, with sound (29 − 1) / 7 = 4 %; the 16-viewer picture
        # run (3 % a viewer) is not the one the sound is set against.
        runs = {"cpu1": ok(cpu=1.0, viewers=1), "cpu16": ok(cpu=46.0, viewers=16),
                "cpusnd": ok(cpu=15.0, viewers=8), "snd1": ok(cpu=1.0, viewers=1), "snd16": ok(cpu=29.0, viewers=8)}
        lines = report.viewer_table([getter(runs)])
        self.assertEqual(row(lines, "每多一位观众 画面 (%)")[1], "2.00")
        self.assertEqual(row(lines, "每多一位观众 声音 (%)")[1], "2.00")
        self.assertTrue(any("按 8 观众对 1 观众测" in l for l in lines))
        # At 16 viewers no note, and the picture comes from cpu16.
        full = dict(runs, snd16=ok(cpu=76.0, viewers=16))
        del full["cpusnd"]
        lines = report.viewer_table([getter(full)])
        self.assertEqual(row(lines, "每多一位观众 声音 (%)")[1], "2.00")
        self.assertFalse(any("观众对 1 观众测" in l for l in lines))

    def test_without_its_own_run_the_one_viewer_figures_come_from_the_latency_run(self):
        rounds = [getter({"lat720": ok(cpu=10.0, treeCpu=20.0), "cpu16": ok(cpu=30.0, treeCpu=30.0)})]
        lines = report.table(rounds, [{}], [{}])
        self.assertEqual(row(lines, "主机进程树 CPU 16:1 比值")[1], "1.50")
        self.assertEqual(row(lines, "主机 CPU 4 观众 720p30 (%)")[1], "未测")



class OwnPathReport(unittest.TestCase):
    """The own capture path beside the sidecar: differences and ratios are taken round by round."""

    def test_the_glass_difference_is_the_median_of_the_rounds_differences(self):
        rounds = [getter({"lat720": ok(glassMedian=50.0), "self1": ok(glassMedian=60.0)}),
                  getter({"lat720": ok(glassMedian=90.0), "self1": ok(glassMedian=95.0)}),
                  getter({"lat720": ok(glassMedian=55.0), "self1": ok(glassMedian=62.0)})]
        # Medians of each side (55 and 62) would say 7 as well; the second round alone says 5.
        lines = report.own_table(rounds)
        self.assertEqual(row(lines, "自研采集 − 侧车 屏幕到画面 (ms)")[1:5], ["10.0", "5.0", "7.0", "7.0"])

    def test_the_per_viewer_cost_is_set_against_the_sidecar_round_by_round(self):
        cases = [
            # sidecar 1 and 16 viewers, own 1 and 16 viewers, each round's ratio of the per-viewer costs
            ((10.0, 25.0, 10.0, 40.0), "1.00", "2.00", "2.00"),  # 1 % against 2 % a viewer
            ((5.0, 20.0, 30.0, 45.0), "1.00", "1.00", "1.00"),   # the own path dearer at 1 viewer only
        ]
        for (s1, s16, o1, o16), side, own, ratio in cases:
            g = getter({"cpu1": ok(cpu=s1), "cpu16": ok(cpu=s16), "self1": ok(cpu=o1), "self16": ok(cpu=o16)})
            lines = report.own_table([g])
            self.assertEqual(row(lines, "每多一位观众 主机 CPU 侧车 (%)")[1], side)
            self.assertEqual(row(lines, "每多一位观众 主机 CPU 自研采集 (%)")[1], own)
            self.assertEqual(row(lines, "每观众成本 自研采集 / 侧车")[1], ratio)

    def test_a_failed_or_unasked_own_run_prints_no_figure(self):
        failed = getter({"lat720": ok(glassMedian=50.0, cpu=10.0), "cpu16": ok(cpu=25.0),
                         "self1": {"ok": False, "glassMedian": 40.0, "cpu": 5.0}, "self16": ok(cpu=40.0)})
        good = getter({"lat720": ok(glassMedian=50.0, cpu=10.0), "cpu16": ok(cpu=25.0),
                       "self1": ok(glassMedian=56.0, cpu=10.0), "self16": ok(cpu=40.0)})
        lines = report.own_table([failed, good])
        self.assertEqual(row(lines, "屏幕到画面 中位数 1 观众 自研采集 (ms)")[1:4], ["失败", "56.0", "56.0"])
        self.assertEqual(row(lines, "自研采集 − 侧车 屏幕到画面 (ms)")[1:4], ["失败", "6.0", "6.0"])
        self.assertEqual(row(lines, "每观众成本 自研采集 / 侧车")[1:4], ["失败", "2.00", "2.00"])
        unasked = report.own_table([getter({"lat720": ok(glassMedian=50.0, stages={"pacerQueue": [0.1, 0.2]})})])
        self.assertEqual(row(unasked, "主机 CPU 4 观众 自研采集 (%)")[1:3], ["未测", "未测"])
        self.assertEqual(row(unasked, "节奏器排队")[1:], ["0.1", "/", "0.2", "未测"])

if __name__ == "__main__":
    unittest.main()

#include <gtest/gtest.h>

#include <map>

#include "recorder/tests/memory_input.hpp"
#include "recorder/tests/ts_reader.hpp"
#include "recorder/ts_mux.hpp"

using namespace varo::recorder;
using varo::recorder::test_support::MemoryInput;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// An access unit of `size` bytes: a 4-byte start code, a NAL header, then counting bytes that
// hold no start code.
Bytes unit(std::size_t size, std::uint8_t nal_header) {
  Bytes u = {0, 0, 0, 1, nal_header};
  for (std::size_t i = u.size(); i < size; ++i) u.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  u.resize(size);
  return u;
}

Bytes packet(const Bytes& ts, std::size_t i) {
  return Bytes(ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
               ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
}

struct Muxer {
  explicit Muxer(bool hevc = false, std::uint32_t fps = 30) {
    sink.encoder = &input;
    sink.mux = TsMuxState{};
    sink.mux->hevc = hevc;
    sink.fps = fps;
    sink.frames_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  Bytes write(const Bytes& au, UnitTimes times = {}) {
    const auto before = input.bytes.size();
    auto r = ts_mux::write_access_unit(sink, au, times);
    EXPECT_TRUE(r) << r.error();
    return Bytes(input.bytes.begin() + static_cast<std::ptrdiff_t>(before), input.bytes.end());
  }
  MemoryInput input;
  AccessUnitSink sink;
};

const Bytes kPatPacket =
    concat({{0x47, 0x40, 0x00, 0x30, 0xA6, 0x00},
            fill(165, 0xFF),
            {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D}});

Bytes pmt_packet(std::uint8_t stream_type, std::initializer_list<std::uint8_t> crc, std::uint8_t cc = 0) {
  return concat({{0x47, 0x41, 0x00, static_cast<std::uint8_t>(0x30 | cc), 0xA1, 0x00},
                 fill(160, 0xFF),
                 {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xF0, 0x00, 0xF0, 0x00, stream_type, 0xF0, 0x00,
                  0xF0, 0x00},
                 Bytes(crc)});
}

TEST(TsMux, ProgramTablesAreByteExact) {
  struct Case {
    bool hevc;
    Bytes pmt;
  } cases[] = {
      {false, pmt_packet(0x1B, {0xD4, 0x81, 0x4B, 0xF9})},
      {true, pmt_packet(0x24, {0xEE, 0x3C, 0x68, 0x48})},
  };
  for (auto& c : cases) {
    TsMuxState st;
    st.hevc = c.hevc;
    Bytes buf;
    ts_mux::write_pat(st, buf);
    ts_mux::write_pmt(st, buf);
    ASSERT_EQ(buf.size(), 376u);
    EXPECT_EQ(packet(buf, 0), kPatPacket);
    EXPECT_EQ(packet(buf, 1), c.pmt) << "hevc=" << c.hevc;
    EXPECT_EQ(st.cc_pat, 1);
    EXPECT_EQ(st.cc_pmt, 1);
    EXPECT_EQ(st.cc_video, 0);
  }
}

TEST(TsMux, KeyFrameOf414PesBytesAtOneSecond) {
  Muxer m;
  const Bytes au = unit(400, 0x65);  // IDR slice; 14 header bytes make the PES 414 long
  const Bytes ts = m.write(au, {.time = 10'000'000});
  ASSERT_EQ(ts.size(), 5u * 188);
  EXPECT_EQ(packet(ts, 0), kPatPacket);
  const Bytes pes = concat({{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}, au});
  ASSERT_EQ(pes.size(), 414u);
  const auto at = [&](std::size_t from, std::size_t n) {
    return Bytes(pes.begin() + static_cast<std::ptrdiff_t>(from), pes.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  EXPECT_EQ(packet(ts, 2),
            concat({{0x47, 0x50, 0x00, 0x30, 0x07, 0x50, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, at(0, 176)}));
  EXPECT_EQ(packet(ts, 3), concat({{0x47, 0x10, 0x00, 0x11}, at(176, 184)}));
  EXPECT_EQ(packet(ts, 4), concat({{0x47, 0x10, 0x00, 0x32, 0x81, 0x00}, fill(128, 0xFF), at(360, 54)}));
}

TEST(TsMux, NonKeyUnitOf359PesBytesSplitsInto176And182And1) {
  Muxer m;
  m.write(unit(50, 0x65));
  const Bytes au = unit(345, 0x41);  // non-IDR slice
  const Bytes ts = m.write(au);
  ASSERT_EQ(ts.size(), 3u * 188);
  const auto packets = test_support::read_packets(ts);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].payload.size(), 176u);
  EXPECT_FALSE(packets[0].random_access);
  EXPECT_EQ(packet(ts, 1)[3] & 0xF0, 0x30);
  EXPECT_EQ(packet(ts, 1)[4], 1);
  EXPECT_EQ(packet(ts, 1)[5], 0x00);
  EXPECT_EQ(packets[1].payload.size(), 182u);
  const Bytes third = packet(ts, 2);
  EXPECT_EQ(third[4], 182);
  EXPECT_EQ(third[5], 0x00);
  EXPECT_EQ(Bytes(third.begin() + 6, third.begin() + 187), fill(181, 0xFF));
  EXPECT_EQ(third[187], au.back());
}

TEST(TsMux, TimesFromTheIndexWithTwoIntegerDivisions) {
  Muxer m;
  for (int i = 0; i < 5; ++i) m.write(unit(30, i == 0 ? 0x65 : 0x41));
  const auto units = test_support::read_video(m.input.bytes);
  ASSERT_EQ(units.size(), 5u);
  const std::uint64_t want[] = {0, 2999, 5999, 9000, 11999};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(units[i].pts, want[i]) << i;
    EXPECT_EQ(units[i].pcr_base, want[i]) << i;
  }
}

TEST(TsMux, TimesComeFromTheUnitThenTheQueueThenTheIndex) {
  Muxer m;
  m.sink.pts = std::make_shared<PtsQueue>();
  for (std::int64_t t : {5'000'000, 5'333'333, 5'666'666}) m.sink.pts->push(t);
  m.write(unit(30, 0x65));                        // queue: 5 s
  m.write(unit(30, 0x41), {.time = 70'000'000});  // own time wins; the queue entry is used up
  m.write(unit(30, 0x41));                        // queue: 5.666666 s
  m.write(unit(30, 0x41));                        // queue empty: index 3 at 30 fps
  const auto units = test_support::read_video(m.input.bytes);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].pts, 45000u);
  EXPECT_EQ(units[1].pts, 630000u);
  EXPECT_EQ(units[2].pts, 50999u);
  EXPECT_EQ(units[3].pts, 9000u);
  EXPECT_EQ(m.sink.pts->size(), 0u);
}

TEST(TsMux, DecodeTimeIsCarriedOnlyWhenItDiffers) {
  const Bytes au = unit(100, 0x65);
  Muxer plain, same, earlier, later;
  const Bytes a = plain.write(au, {.time = 1'000'000});
  const Bytes b = same.write(au, {.time = 1'000'000, .decode_time = 1'000'000});
  EXPECT_EQ(a, b) << "equal times keep the PTS-only bytes";
  const Bytes c = later.write(au, {.time = 1'000'000, .decode_time = 2'000'000});
  EXPECT_EQ(a, c) << "a decode time after the presentation time is not believed";

  const Bytes d = earlier.write(au, {.time = 1'000'000, .decode_time = 666'667});
  const auto units = test_support::read_video(d);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].pts, 9000u);
  EXPECT_EQ(units[0].dts, 6000u);
  EXPECT_EQ(units[0].pcr_base, 6000u) << "the clock reference follows the decode time";
  EXPECT_EQ(units[0].data, au);
  const auto first = test_support::read_packets(d)[2].payload;
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 19), (Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A, 0x31,
                                                             0x00, 0x01, 0x46, 0x51, 0x11, 0x00, 0x01, 0x2E, 0xE1}));
}

TEST(TsMux, TablesPrecedeUnitZeroAndEverySixtiethAndCountersAdvance) {
  Muxer m;
  for (int i = 0; i < 121; ++i) m.write(unit(i % 7 == 0 ? 600 : 90, i == 0 ? 0x65 : 0x41));
  const auto units = test_support::read_video(m.input.bytes);
  ASSERT_EQ(units.size(), 121u);
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].tables_before, i % 60 == 0 ? 1u : 0u) << i;
  std::map<std::uint16_t, int> expect_cc;
  for (auto& p : test_support::read_packets(m.input.bytes)) {
    EXPECT_EQ(p.cc, expect_cc[p.pid] % 16) << "pid " << p.pid;
    ++expect_cc[p.pid];
  }
  EXPECT_EQ(expect_cc[0], 3);
  EXPECT_EQ(expect_cc[0x100], 3);
  EXPECT_EQ(m.sink.mux->cc_video, expect_cc[0x1000] % 16);
  EXPECT_EQ(m.sink.index, 121u);
  EXPECT_EQ(*m.sink.frames_pushed, 121u);
}

TEST(TsMux, RandomAccessOnKeyFramesAndTheFirstUnit) {
  struct Case {
    const char* name;
    bool hevc;
    std::vector<Bytes> units;
    std::vector<bool> random_access;
  } cases[] = {
      {"first unit non-IDR", false, {unit(40, 0x41), unit(40, 0x41), unit(40, 0x65)}, {true, false, true}},
      {"first unit shorter than 5 bytes", false, {Bytes{0, 0, 1, 0x65}, Bytes{0, 0, 1, 0x65}}, {true, false}},
      {"HEVC CRA and IDR",
       true,
       {unit(40, 0x02), unit(40, 21 << 1), unit(40, 19 << 1), unit(40, 1 << 1)},
       {true, true, true, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Muxer m(c.hevc);
    for (auto& u : c.units) m.write(u);
    const auto units = test_support::read_video(m.input.bytes);
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].random_access, c.random_access[i]) << i;
      EXPECT_EQ(units[i].data, c.units[i]) << i;
    }
  }
}

TEST(TsMux, KeyFrameScan) {
  struct Case {
    const char* name;
    Bytes unit;
    bool hevc;
    bool key;
  } cases[] = {
      {"IDR after 4-byte start code", {0, 0, 0, 1, 0x65, 0x88}, false, true},
      {"IDR after 3-byte start code", {0, 0, 1, 0x65, 0x88}, false, true},
      {"non-IDR slices only", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x01, 0x22}, false, false},
      {"SPS, PPS, then IDR", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0xB8}, false, true},
      {"shorter than 5 bytes", {0, 0, 1, 0x65}, false, false},
      {"no start code", {0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, false, false},
      {"4-byte code with its header as the last byte is not scanned", {0x99, 0, 0, 0, 1, 0x65}, false, false},
      {"HEVC CRA", {0, 0, 0, 1, 21 << 1, 0x01}, true, true},
      {"HEVC BLA", {0, 0, 1, 16 << 1, 0x01}, true, true},
      {"HEVC trailing picture", {0, 0, 0, 1, 1 << 1, 0x01}, true, false},
      {"HEVC VPS only", {0, 0, 0, 1, 32 << 1, 0x01}, true, false},
      {"H.264 IDR byte read as HEVC", {0, 0, 0, 1, 0x65, 0x01}, true, false},
  };
  for (auto& c : cases) EXPECT_EQ(ts_mux::is_key_frame(c.unit, c.hevc), c.key) << c.name;
}

TEST(TsMux, BareUnitsPassUnchanged) {
  MemoryInput input;
  AccessUnitSink sink;
  sink.encoder = &input;
  sink.frames_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  const Bytes a = unit(33, 0x65), b = {1, 2};
  ASSERT_TRUE(ts_mux::write_access_unit(sink, a));
  ASSERT_TRUE(ts_mux::write_access_unit(sink, b));
  EXPECT_EQ(input.bytes, concat({a, b}));
  EXPECT_EQ(input.writes, 2);
  EXPECT_EQ(sink.index, 2u);
  EXPECT_EQ(*sink.frames_pushed, 2u);
}

TEST(TsMux, FailuresLeaveTheIndexAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> exited, write_error;
    bool no_input;
    std::string text;
    int writes;
  } cases[] = {
      {"process ended", "line one\nline two", std::nullopt, false, "录制进程异常退出：line one\nline two", 0},
      {"pipe broken", std::nullopt, "写入视频帧失败：对方已关闭连接 (os error 32)", false,
       "写入视频帧失败：对方已关闭连接 (os error 32)", 1},
      {"no input", std::nullopt, std::nullopt, true, "录制进程输入已关闭", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Muxer m;
    m.input.exited = c.exited;
    m.input.write_error = c.write_error;
    if (c.no_input) m.sink.encoder = nullptr;
    auto r = ts_mux::write_access_unit(m.sink, unit(40, 0x65));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(m.input.writes, c.writes);
    EXPECT_TRUE(m.input.bytes.empty());
    EXPECT_EQ(m.sink.index, 0u);
    EXPECT_EQ(*m.sink.frames_pushed, 0u);
  }
}

TEST(TsMux, EveryUnitReachesTheInputInOneWrite) {
  Muxer m;
  m.write(unit(5000, 0x65));
  m.write(unit(10, 0x41));
  EXPECT_EQ(m.input.writes, 2);
}

TEST(TsMux, Crc32Mpeg2) {
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ts_mux::crc32(check), 0x0376E6E7u);
  EXPECT_EQ(ts_mux::crc32({}), 0xFFFFFFFFu);
}

TEST(TsMux, NinetyKilohertzFromHundredNanoseconds) {
  EXPECT_EQ(ts_mux::to_90khz(-5), 0u);
  EXPECT_EQ(ts_mux::to_90khz(333'333), 2999u);
  EXPECT_EQ(ts_mux::to_90khz(10'000'000), 90000u);
  // Times far beyond a day stay exact: no overflow in ts × 9.
  EXPECT_EQ(ts_mux::to_90khz(INT64_MAX), static_cast<std::uint64_t>(INT64_MAX) / 1000 * 9 + 807 * 9 / 1000);
}

}  // namespace

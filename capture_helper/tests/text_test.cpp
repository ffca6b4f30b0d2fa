#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "capture_helper/audio.hpp"
#include "capture_helper/listing.hpp"
#include "capture_helper/probe.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/protocol/ascii_text.hpp"
#include "capture_helper/protocol/protocol.hpp"

namespace lumo::capture {
namespace {

// Listing texts: control bytes escaped, UTF-8 kept as it is.
TEST(Text, ListingEscapes) {
  const auto json = [](const std::string& title) { return SourcesJson({{1, 5, 0, 0, title, false}}); };
  const auto quoted = [](const std::string& inner) {
    return R"([{"kind":"display","sourceId":"5","title":")" + inner + R"("}])";
  };
  EXPECT_EQ(json("a\tb\x01\"\\"), quoted(R"(a\tb\u0001\"\\)"));
  EXPECT_EQ(json("\b\f\n\r"), quoted(R"(\b\f\n\r)"));
  EXPECT_EQ(json("\\\\.\\DISPLAY1"), quoted(R"(\\\\.\\DISPLAY1)"));
  EXPECT_EQ(json("窗口"), quoted("窗口"));
}

TEST(Text, PrintableAndNarrowOfStatusTexts) {
  EXPECT_EQ(PrintableAscii("a\"b\\c\t\x7f"), "a\"b\\c??");
  EXPECT_EQ(AsciiNarrow("GPU 显卡"), "GPU ??");
  EXPECT_EQ(AsciiNarrow("x\xF0\x9F\x98\x80y"), "x??y");  // one "?" per UTF-16 unit
  EXPECT_EQ(AsciiNarrow("\xff"), "?");
}

TEST(Listing, SortsDisplaysFirstThenByTitleBytes) {
  std::vector<CaptureSource> s = {{0, 1, 5, 9, "b", false}, {1, 2, 0, 0, "screen2", false}, {0, 3, 6, 9, "ab", false},
                                  {0, 4, 7, 9, "a", false}, {1, 5, 0, 0, "screen9", true},  {0, 6, 8, 9, "b", false}};
  SortSources(s);
  std::vector<std::uint64_t> ids;
  for (auto& e : s) ids.push_back(e.source_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 2, 4, 3, 1, 6}));
  EXPECT_EQ(SourcesJson({s[0], s[2]}), R"([{"kind":"display","sourceId":"5","title":"screen9"},)"
                                       R"({"kind":"window","sourceId":"4","pid":7,"creationTime":"9","title":"a"}])");
  EXPECT_EQ(MicrophonesJson({}), "[]");
  EXPECT_EQ(MicrophonesJson({{"mic\"1", "Mic"}, {"m2", ""}}),
            R"([{"id":"mic\"1","label":"Mic"},{"id":"m2","label":""}])");
}

TEST(Probe, DocumentKeysAndAdapters) {
  Capabilities c;
  c.protocol = 7;
  c.platform = "linux";
  c.microphone = true;
  c.software_vp8 = true;
  c.platform_build = KernelBuildNumber("6.1.0-18-amd64");
  EXPECT_EQ(c.platform_build, "393472");
  EXPECT_EQ(KernelBuildNumber("5.15.133+"), std::to_string((5 << 16) + (15 << 8) + 133));
  c.system_audio = true;
  EXPECT_EQ(CapabilitiesJson(c),
            R"({"protocol":7,"platform":"linux","platformBuild":"393472","videoCapture":false,)"
            R"("captureBorderControl":false,"microphone":true,"softwareVP8":true,"processAudio":false,)"
            R"("processAudioExclusion":false,"systemAudio":true,"adapters":[]})");
  c.adapters.push_back(lumo::capability::Adapter{1, "i915 \"Iris\"", AdapterIdentityText(226, 128), {}});
  const auto doc = CapabilitiesJson(c);
  EXPECT_NE(
      doc.find(
          R"("adapters":[{"index":1,"name":"i915 \"Iris\"","identity":"0x000000e2:0x00000080","hardwareH264":[]}]})"),
      std::string::npos)
      << doc;
}

TEST(FailureReport, LinesOfTheReport) {
  EXPECT_EQ(FailureReport("argument-width", "index is not a bounded unsigned integer", 0, true),
            "result=window-capture-failed\nstage=argument-width\ndetail=index is not a bounded unsigned integer\n");
  EXPECT_EQ(FailureReport("process-audio-capture", kFailingCode, static_cast<int>(0x8007042Bu), true),
            "result=window-capture-failed\nstage=process-audio-capture\ndetail=system or library call failed with "
            "the code below\nhresult=0x8007042b\n");
  EXPECT_EQ(FailureReport("unclassified", "", 0, true),
            "result=window-capture-failed\nstage=unclassified\ndetail=Unknown exception\n");
}

TEST(ProcessIdentity, CreationTimeIsStableAndOfThisBoot) {
  const auto a = ReadProcessCreationTime(static_cast<std::uint64_t>(::getpid()));
  const auto b = ReadProcessCreationTime(static_cast<std::uint64_t>(::getpid()));
  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(a.value, b.value);
  EXPECT_GT(a.value, 133'000'000'000'000'000ull);  // after 2022 in 100-ns units since 1601
  EXPECT_EQ(VerifyProcessCreationTime(static_cast<std::uint64_t>(::getpid()), a.value), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(VerifyProcessCreationTime(static_cast<std::uint64_t>(::getpid()), a.value + 1)),
            0x8007000Du);
  EXPECT_LT(ReadProcessCreationTime(0).error, 0);
  EXPECT_EQ(FileTimeFromBootTicks(0, 150, 100), 116'444'736'000'000'000ull + 15'000'000ull);
  EXPECT_TRUE(ProcessTree(static_cast<std::uint32_t>(::getpid())).count(static_cast<std::uint32_t>(::getpid())));
}

struct Block {
  std::uint64_t ts;
  std::vector<std::uint8_t> bytes;
};

TEST(AudioBlocks, PacketsBecomeContiguousRecords) {
  std::vector<Block> out;
  AudioBlockAssembler a([&](std::uint64_t ts, const std::uint8_t* d, std::size_t n) {
    out.push_back({ts, std::vector<std::uint8_t>(d, d + n)});
    return HRESULT{0};
  });
  std::vector<std::uint8_t> p441(441 * 4, 1), p520(520 * 4, 2);
  ASSERT_EQ(a.Append(p441.data(), p441.size(), 1000), 0);
  ASSERT_EQ(a.Append(p520.data(), p520.size(), 999'999), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ts, 1000u);  // the first packet's position
  EXPECT_EQ(out[0].bytes.size(), kAudioBlockBytes);
  // A silent packet is zero bytes, not a gap; the stamp keeps stepping.
  ASSERT_EQ(a.Append(nullptr, 960 * 4 + 4, 55), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].ts, 201'000u);
  EXPECT_EQ(out[1].bytes[3], 2);  // the 4 bytes left over come first
  EXPECT_EQ(out[1].bytes[4], 0);
  EXPECT_EQ(a.pending(), 8u);
  // With nothing pending, the next packet's position starts the stamps again.
  AudioBlockAssembler fresh([&](std::uint64_t ts, const std::uint8_t*, std::size_t) {
    out.push_back({ts, {}});
    return HRESULT{0};
  });
  std::vector<std::uint8_t> p960(960 * 4, 1);
  ASSERT_EQ(fresh.Append(p960.data(), p960.size(), 10), 0);
  ASSERT_EQ(fresh.Append(p960.data(), p960.size(), 400'000), 0);
  EXPECT_EQ(out[out.size() - 2].ts, 10u);
  EXPECT_EQ(out.back().ts, 400'000u);
  // A discontinuity drops the remainder and restarts the stamps at the new packet.
  a.Discontinuity();
  std::vector<std::uint8_t> full(kAudioBlockBytes, 3);
  ASSERT_EQ(a.Append(full.data(), full.size(), 7'000'000), 0);
  EXPECT_EQ(out.back().ts, 7'000'000u);
  EXPECT_EQ(out.back().bytes[0], 3);
  // A failing write ends the run with its code.
  AudioBlockAssembler failing([](std::uint64_t, const std::uint8_t*, std::size_t) { return kEFail; });
  EXPECT_EQ(failing.Append(full.data(), full.size(), 0), kEFail);
}

TEST(AudioBlocks, StreamClockAdvancesWithSamplesAndReanchorsAfterAPause) {
  StreamClock c;
  const std::uint64_t t0 = 50'000'000;
  EXPECT_EQ(c.PositionOf(1920, t0), t0 - 100'000);
  EXPECT_EQ(c.PositionOf(1920, t0 + 130'000), t0);                          // arrival jitter does not move the clock
  EXPECT_EQ(c.PositionOf(1920, t0 + 5'000'000), t0 + 5'000'000 - 100'000);  // after a pause
}

TEST(AudioMixer, MixesStreamsOnOneTimelineBehindTheClock) {
  const std::uint64_t base = 10'000'000;
  AudioMixer m(base);
  std::vector<Block> out;
  auto write = [&](std::uint64_t ts, const std::uint8_t* d, std::size_t n) {
    out.push_back({ts, std::vector<std::uint8_t>(d, d + n)});
    return HRESULT{0};
  };
  std::vector<std::int16_t> a(960 * 2, 1000), b(960 * 2, 30000);
  // Both streams deliver the first 20 ms at 20 ms.
  m.Add(1, reinterpret_cast<const std::uint8_t*>(a.data()), a.size() * 2, base + 200'000);
  m.Add(2, reinterpret_cast<const std::uint8_t*>(b.data()), b.size() * 2, base + 200'000);
  ASSERT_EQ(m.EmitDue(base + 1'199'999, write), 0);
  EXPECT_TRUE(out.empty());  // not yet 100 ms behind
  ASSERT_EQ(m.EmitDue(base + 1'400'000, write), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ts, base);
  EXPECT_EQ(out[1].ts, base + 200'000);
  std::int16_t first;
  std::memcpy(&first, out[0].bytes.data(), 2);
  EXPECT_EQ(first, 31000);
  std::int16_t second;
  std::memcpy(&second, out[1].bytes.data(), 2);
  EXPECT_EQ(second, 0);  // nothing arrived for that block: silence
  // Sums clip instead of wrapping; data for blocks already sent is dropped.
  AudioMixer loud(base);
  std::vector<Block> loud_out;
  loud.Add(1, reinterpret_cast<const std::uint8_t*>(b.data()), b.size() * 2, base + 200'000);
  loud.Add(2, reinterpret_cast<const std::uint8_t*>(b.data()), b.size() * 2, base + 200'000);
  ASSERT_EQ(loud.EmitDue(base + 1'400'000,
                         [&](std::uint64_t ts, const std::uint8_t* d, std::size_t n) {
                           loud_out.push_back({ts, std::vector<std::uint8_t>(d, d + n)});
                           return HRESULT{0};
                         }),
            0);
  ASSERT_FALSE(loud_out.empty());
  std::int16_t v;
  std::memcpy(&v, loud_out[0].bytes.data(), 2);
  EXPECT_EQ(v, 32767);
}

}  // namespace
}  // namespace lumo::capture

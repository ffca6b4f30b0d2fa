#include <gtest/gtest.h>
#include <sched.h>
#include <x264.h>

#include "capture_helper/encode/live_encoder.hpp"
#include "capture_helper/encode/tests/test_support.hpp"
#include "core/testing/affinity_scope.hpp"

namespace lumo::capture {
namespace {

constexpr auto kNoDeadline = SteadyTime::max();

struct Encoder {
  std::vector<Adapter> adapters = EnumerateAdapters();
  DeviceContext context = CreateDeviceContext(adapters.front());
  std::unique_ptr<LiveEncoder> Make(VideoProfile p) {
    const auto list = VARO_MUST(RequireHardwareEncoders(adapters.front()));
    return VARO_MUST(LiveEncoder::Create(VARO_MUST(ActivateHardwareEncoder(list, 0, context)), p));
  }
};

TEST(LiveEncoder, BaselineAccessUnitsDecodeWithProfile42c01fAt720p) {
  Encoder e;
  auto enc = e.Make({1280, 720, 30, 3'000'000, 1});
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < 45; ++i) {
    auto frame = testing::PatternNv12(e.context.device.get(), 1280, 720, i);
    auto unit = VARO_MUST(enc->Encode(*frame, static_cast<std::uint64_t>(i) * 333'333, false, kNoDeadline));
    EXPECT_EQ(unit.timestamp, static_cast<std::uint64_t>(i) * 333'333);
    if (i == 0) {
      EXPECT_TRUE(unit.key_frame);
    }
    units.push_back(std::move(unit.payload));
  }
  ASSERT_EQ(enc->sps_profile().value_or(""), "42c01f");
  const auto scan = *ScanAccessUnit(units.front().data(), units.front().size());
  EXPECT_TRUE(scan.has_sps && scan.has_pps && scan.has_idr);
  const auto decoded = testing::DecodeH264(units);
  EXPECT_EQ(decoded.frames, 45);
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  EXPECT_TRUE(decoded.first_is_key);
  EXPECT_EQ(decoded.errors, 0);
}

TEST(LiveEncoder, ForcedKeyFrameAndLiveBitrateChange) {
  Encoder e;
  auto enc = e.Make({640, 360, 30, 800'000, 1});
  for (int i = 0; i < 5; ++i) {
    auto f = testing::PatternNv12(e.context.device.get(), 640, 360, i);
    EXPECT_EQ(VARO_MUST(enc->Encode(*f, i * 10ull, false, kNoDeadline)).key_frame, i == 0);
  }
  ASSERT_TRUE(enc->SetBitrate(400'000));
  EXPECT_EQ(enc->settings().bitrate, 400'000u);
  auto f = testing::PatternNv12(e.context.device.get(), 640, 360, 9);
  EXPECT_TRUE(VARO_MUST(enc->Encode(*f, 100, true, kNoDeadline)).key_frame);
}

// 1080p asks for four slices; an affinity of one or two CPUs caps them at that count.
TEST(LiveEncoder, SliceThreadsCappedByAllowedCores) {
  for (int count : {1, 2}) {
    varo::testing::AffinityScope scope(count);
    if (!scope.applied()) GTEST_SKIP() << "fewer than " << count << " CPUs allowed";
    x264_param_t p{};
    ASSERT_TRUE(LiveX264Params({1920, 1080, 30, 4'000'000, 1}, p));
    EXPECT_EQ(p.i_threads, count);
  }
}

TEST(LiveEncoder, RefusesForeignSurfacesAndPassedDeadline) {
  Encoder e;
  auto enc = e.Make({320, 240, 30, 500'000, 1});
  GraphicsDevice other;
  auto foreign = testing::PatternNv12(&other, 320, 240, 0);
  auto wrong_size = testing::PatternNv12(e.context.device.get(), 320, 180, 0);
  for (auto* t : {foreign.get(), wrong_size.get()})
    EXPECT_EQ(testing::StageOf(enc->Encode(*t, 0, false, kNoDeadline)), "input-dxgi-buffer");
  auto ok = testing::PatternNv12(e.context.device.get(), 320, 240, 0);
  EXPECT_EQ(testing::StageOf(enc->Encode(*ok, 0, true, std::chrono::steady_clock::now() - std::chrono::seconds(1))),
            "codec-probe-timeout");
}

TEST(AccessUnitScan, StartCodesNalTypesAndProfile) {
  const std::vector<std::uint8_t> au = {0, 0, 0,    1,    0x67, 0x42, 0xC0, 0x1F, 0xAA, 0,
                                        0, 1, 0x68, 0xCE, 0,    0,    1,    0x65, 0x88};
  auto scan = *ScanAccessUnit(au.data(), au.size());
  EXPECT_TRUE(scan.annex_b && scan.has_sps && scan.has_pps && scan.has_idr);
  EXPECT_EQ(scan.profile_level_id.value_or(""), "42c01f");

  std::vector<std::uint8_t> shifted = {9};
  shifted.insert(shifted.end(), au.begin(), au.end());
  EXPECT_FALSE(ScanAccessUnit(shifted.data(), shifted.size())->annex_b);

  const std::vector<std::uint8_t> two = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28};
  EXPECT_EQ(testing::StageOf(ScanAccessUnit(two.data(), two.size())), "bitstream-sps-consistency");
}

// The "active" status's profile comes from the same scan as the encoder's checks.
TEST(AccessUnitScan, ActiveStatusProfile) {
  EXPECT_EQ(ActiveProfileLevelId({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xAA, 0, 0, 1, 0x68, 0xCE}).value_or(""),
            "42c01f");
  EXPECT_EQ(testing::StageOf(ActiveProfileLevelId({0, 0, 1, 0x65, 0x88})), "capture-active-profile");
  EXPECT_EQ(testing::StageOf(ActiveProfileLevelId({0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x67, 0x64, 0x00, 0x28})),
            "bitstream-sps-consistency");
}

TEST(AccessUnitScan, SupportedProfileLevelIds) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {{"42c01f", true},  {"42C033", true},  {"42c034", true},  {"42c035", false},
               {"42c009", false}, {"640c1f", false}, {"42801f", false}, {"4d801f", true},
               {"4d001f", false}, {"58c01f", true},  {"42c01", false},  {"42c0zz", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSupportedProfileLevelId(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace lumo::capture

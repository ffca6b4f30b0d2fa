#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include "capture_helper/encode/adaptive_encoder.hpp"
#include "capture_helper/encode/tests/test_support.hpp"
#include "core/testing/affinity_scope.hpp"

namespace lumo::capture {
namespace {

constexpr auto kNoDeadline = SteadyTime::max();
constexpr std::int64_t kFrame30 = 333'333;

struct Vp8Output {
  std::shared_ptr<GraphicsDevice> device = std::make_shared<GraphicsDevice>();
  std::optional<AdaptiveEncoder> encoder;
  std::vector<std::vector<std::uint8_t>> frames;
  int keys = 0;
  std::size_t bytes = 0;
  std::uint32_t last_w = 0, last_h = 0;

  explicit Vp8Output(VideoProfile p) {
    encoder = VARO_MUST(AdaptiveEncoder::Create(kVp8, p, device, EncoderFactory{}, nullptr, 0));
  }
  std::optional<EncodedAccessUnit> Push(int i, bool key, std::uint32_t bitrate, std::uint32_t w, std::uint32_t h) {
    auto unit = VARO_MUST(encoder->Encode(
        [&](std::uint32_t rw, std::uint32_t rh) -> Outcome<TexturePtr> {
          return TexturePtr(testing::PatternNv12(device.get(), rw, rh, i));
        },
        w, h, 10'000'000 + i * kFrame30, key, bitrate, kNoDeadline));
    if (unit) {
      frames.push_back(unit->payload);
      keys += unit->key_frame;
      bytes += unit->payload.size();
      last_w = unit->width;
      last_h = unit->height;
      EXPECT_EQ(unit->timestamp, 10'000'000 + i * kFrame30);
    }
    return unit;
  }
};

TEST(AdaptiveEncoder, Vp8TwoOutputsEncodeAndDecode) {
  Vp8Output small({640, 360, 30, 800'000, 1});
  Vp8Output large({1280, 720, 30, 2'500'000, 1});
  for (int i = 0; i < 20; ++i) {
    small.Push(i, false, 800'000, 640, 360);
    large.Push(i, false, 2'500'000, 1280, 720);
  }
  for (auto* out : {&small, &large}) {
    EXPECT_GE(out->frames.size(), 10u);
    EXPECT_GE(out->keys, 1);
    const auto decoded = testing::DecodeVp8(out->frames);
    EXPECT_EQ(decoded.frames, static_cast<int>(out->frames.size()));
    EXPECT_TRUE(decoded.first_is_key);
  }
  EXPECT_EQ(small.last_w, 640u);
  EXPECT_EQ(large.last_w, 1280u);
}

TEST(AdaptiveEncoder, KeyFrameRequestAndBitrateChange) {
  Vp8Output out({640, 360, 30, 1'500'000, 1});
  for (int i = 0; i < 10; ++i) out.Push(i, false, 1'500'000, 640, 360);
  const int keys_before = out.keys;
  bool got_key = false;
  for (int i = 10; i < 14 && !got_key; ++i) {
    auto unit = out.Push(i, i == 10, 1'500'000, 640, 360);
    got_key = unit && unit->key_frame;
  }
  EXPECT_TRUE(got_key);
  EXPECT_GT(out.keys, keys_before);

  // A lower target bitrate shrinks the frames.
  const std::size_t high_bytes = out.bytes;
  const std::size_t high_frames = out.frames.size();
  out.bytes = 0;
  out.frames.clear();
  for (int i = 14; i < 44; ++i) out.Push(i, false, 150'000, 640, 360);
  ASSERT_FALSE(out.frames.empty());
  EXPECT_LT(out.bytes / out.frames.size(), high_bytes / high_frames);
}

TEST(AdaptiveEncoder, H264ThroughTheHardwareAdapterAdoptsTheProbedEncoder) {
  auto adapters = EnumerateAdapters();
  auto context = std::make_shared<DeviceContext>(CreateDeviceContext(adapters.front()));
  const VideoProfile p{1280, 720, 30, 3'000'000, 1};
  int factory_calls = 0;
  EncoderFactory factory = [&](const VideoProfile& req) -> Outcome<std::unique_ptr<VideoEncoder>> {
    ++factory_calls;
    return CreateCandidateEncoder(adapters.front(), *context, 0, req);
  };
  auto initial = VARO_MUST(CreateCandidateEncoder(adapters.front(), *context, 0, p));
  auto enc = VARO_MUST(AdaptiveEncoder::Create(kH264, p, context->device, factory, std::move(initial), 1));
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < 15; ++i) {
    auto unit = VARO_MUST(enc.Encode(
        [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
          return TexturePtr(testing::PatternNv12(context->device.get(), w, h, i));
        },
        1280, 720, 5'000'000 + i * kFrame30, false, 3'000'000, kNoDeadline));
    if (unit) units.push_back(unit->payload);
    if (i == 0) {
      ASSERT_TRUE(unit.has_value());
      EXPECT_TRUE(unit->key_frame);
      EXPECT_EQ(unit->width, 1280u);
    }
  }
  EXPECT_EQ(factory_calls, 0);
  const auto decoded = testing::DecodeH264(units);
  EXPECT_EQ(decoded.frames, static_cast<int>(units.size()));
  EXPECT_EQ(decoded.width, 1280);
}

// Balanced keeps the full size while the output takes every picture, however hard the
// content is for the bitrate, and steps down once it misses half of them.
TEST(AdaptiveEncoder, BalancedStepsDownForMissedPicturesOnly) {
  auto adapters = EnumerateAdapters();
  auto context = std::make_shared<DeviceContext>(CreateDeviceContext(adapters.front()));
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint32_t missed_per_frame;
    bool expect_smaller;
  } cases[] = {
      {"h264 keeps up", kH264, 0, false},
      {"h264 lagging", kH264, 1, true},
      {"vp8 keeps up", kVp8, 0, false},
      {"vp8 lagging", kVp8, 1, true},
  };
  // A bitrate far below what the pattern needs: the quantizer sits at its ceiling.
  const VideoProfile p{1280, 720, 30, 150'000, 1};
  for (const auto& c : cases) {
    EncoderFactory factory;
    if (c.kind == kH264)
      factory = [&](const VideoProfile& req) { return CreateCandidateEncoder(adapters.front(), *context, 0, req); };
    auto enc = VARO_MUST(AdaptiveEncoder::Create(c.kind, p, context->device, factory, nullptr, 0));
    int full = 0, smaller = 0;
    for (int i = 0; i < 150; ++i) {
      enc.CountMissed(c.missed_per_frame);
      auto unit = VARO_MUST(enc.Encode(
          [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
            return TexturePtr(testing::PatternNv12(context->device.get(), w, h, i));
          },
          1280, 720, 5'000'000 + i * kFrame30, false, p.bitrate, kNoDeadline));
      if (!unit) continue;
      (unit->width == 1280u && unit->height == 720u ? full : smaller) += 1;
    }
    EXPECT_GT(full, 0) << c.name;
    if (c.expect_smaller) EXPECT_GT(smaller, 0) << c.name;
    else EXPECT_EQ(smaller, 0) << c.name;
  }
}

// VP8 gives up size before rate, and neither below what still shows a picture.
TEST(AdaptiveEncoder, Vp8LadderStepsSizeThenRate) {
  struct Case {
    const char* name;
    std::int32_t w, h, fps;
    std::vector<std::pair<int, int>> rungs;  // pixels, fps
  } cases[] = {
      {"1080p60",
       1920,
       1080,
       60,
       {{2073600, 60}, {1166400, 60}, {656100, 60}, {369056, 60}, {369056, 45}, {369056, 30}}},
      {"at the smallest size: rate only", 640, 360, 30, {{230400, 30}, {230400, 22}, {230400, 15}}},
      {"below it: rate only", 320, 180, 30, {{57600, 30}, {57600, 22}, {57600, 15}}},
      {"one picture a second has no lower rate", 640, 360, 1, {{230400, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& r : Vp8Ladder(c.w, c.h, c.fps)) got.emplace_back(r.pixels, r.fps);
    EXPECT_EQ(got, c.rungs) << c.name;
  }
  EXPECT_GE(IdleCpus(4), 1u);
  EXPECT_LE(IdleCpus(4), 4u);
  EXPECT_EQ(IdleCpus(1), 1u);
}

// libvpx's threads spin on busy cores: it gets only the CPUs idle by the average or by what runs
// right now, whichever leaves fewer, and always one.
TEST(AdaptiveEncoder, IdleCpusByAverageOrRunnableNow) {
  const struct {
    const char* name;
    std::uint32_t usable;
    double average;
    std::uint32_t runnable;
    std::uint32_t idle;
  } cases[] = {
      {"quiet", 8, 0.2, 1, 7},
      {"the asking thread alone runs", 8, 0.0, 1, 8},
      {"a load just started: the average still low", 8, 0.4, 17, 1},
      {"a load just ended: the average still high", 8, 12.0, 1, 1},
      {"half busy", 8, 3.1, 4, 4},
      {"more runnable than CPUs", 2, 0.0, 40, 1},
      {"nothing read", 4, 0.0, 0, 4},
      {"a single CPU", 1, 0.0, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(IdleCpusOf(c.usable, c.average, c.runnable), c.idle) << c.name;
}

// A lagging VP8 output's first step is one its picture feels, whatever its ceiling, and libvpx
// is sized again for the CPUs idle then: a share begun on a quiet machine keeps no threads that
// spin on cores a later load holds.
TEST(AdaptiveEncoder, Vp8StepsFromThePictureItIsGiven) {
  struct Case {
    const char* name;
    VideoProfile ceiling;
  } cases[] = {
      {"720p under its own ceiling", {1280, 720, 30, 2'000'000, 1}},
      {"720p under a 1080p ceiling", {1920, 1080, 30, 2'000'000, 1}},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<GraphicsDevice>();
    ::testing::internal::CaptureStderr();
    std::optional<int> first_smaller;
    {
      auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, c.ceiling, device, EncoderFactory{}, nullptr, 0));
      // Half the pictures missed: two lagging windows of a second's pictures (15 encoded each) make a step.
      for (int i = 0; i < 60 && !first_smaller; ++i) {
        enc.CountMissed(1);
        auto unit = VARO_MUST(enc.Encode(
            [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
              return TexturePtr(testing::PatternNv12(device.get(), w, h, i));
            },
            1280, 720, 5'000'000 + i * kFrame30, false, 2'000'000, kNoDeadline));
        if (unit && unit->width < 1280u) first_smaller = i;
      }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first_smaller) << c.name << err;
    EXPECT_LE(*first_smaller, 32) << c.name;
    EXPECT_NE(err.find("event=encoder-cores output=0 codec=vp8 width=1280 height=720 cores="), std::string::npos)
        << c.name << err;
    EXPECT_NE(err.find("event=encoder-cores output=0 codec=vp8 width=960 height=540 cores="), std::string::npos)
        << c.name << err;
  }
}

// Threads of this process under a real-time policy, by id. The encoders' slice threads
// spin-wait for each other; under FIFO they hold their cores until the one they wait for runs,
// which it then never does.
std::vector<std::string> RealTimeThreads() {
  std::vector<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = task.path().filename().string();
    const int policy = ::sched_getscheduler(std::stoi(tid));
    if (policy == SCHED_FIFO || policy == SCHED_RR) found.push_back(tid);
  }
  return found;
}

TEST(AdaptiveEncoder, EncoderThreadsKeepTheOrdinaryPolicy) {
  auto adapters = EnumerateAdapters();
  auto context = std::make_shared<DeviceContext>(CreateDeviceContext(adapters.front()));
  // 720p: libvpx and x264 both encode it with threads of their own.
  const VideoProfile p{1280, 720, 30, 2'000'000, 1};
  for (std::uint8_t kind : {kVp8, kH264}) {
    EncoderFactory factory;
    if (kind == kH264)
      factory = [&](const VideoProfile& req) { return CreateCandidateEncoder(adapters.front(), *context, 0, req); };
    auto enc = VARO_MUST(AdaptiveEncoder::Create(kind, p, context->device, factory, nullptr, 0));
    int units = 0;
    for (int i = 0; i < 5; ++i) {
      const auto unit = VARO_MUST(enc.Encode(
          [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
            return TexturePtr(testing::PatternNv12(context->device.get(), w, h, i));
          },
          1280, 720, 5'000'000 + i * kFrame30, false, p.bitrate, kNoDeadline));
      units += unit.has_value();
    }
    EXPECT_GT(units, 0) << int{kind};
    EXPECT_EQ(RealTimeThreads(), std::vector<std::string>{}) << int{kind};
  }
}

// Under taskset the stack must size libvpx by the allowed cores, not the machine's.
TEST(AdaptiveEncoder, ToldTheCoresItMayRunOn) {
  auto device = std::make_shared<GraphicsDevice>();
  for (int count : {1, 2}) {
    varo::testing::AffinityScope scope(count);
    if (!scope.applied()) GTEST_SKIP() << "fewer than " << count << " CPUs allowed";
    auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, {1280, 720, 30, 2'000'000, 1}, device, {}, nullptr, 0));
    EXPECT_EQ(enc.Cores(), static_cast<std::uint32_t>(count));
  }
}

TEST(AdaptiveEncoder, RefusesBadProfilesInputsAndSurfaces) {
  auto device = std::make_shared<GraphicsDevice>();
  for (VideoProfile bad : {VideoProfile{1920, 1081, 30, 1'000'000, 1}, VideoProfile{640, 360, 0, 1'000'000, 1},
                           VideoProfile{640, 360, 1001, 1'000'000, 1}, VideoProfile{640, 360, 30, 999, 1}}) {
    EXPECT_EQ(testing::StageOf(AdaptiveEncoder::Create(kVp8, bad, device, {}, nullptr, 0)), "adaptive-profile");
  }
  EXPECT_FALSE(AdaptiveEncoder::Create(kH264, {640, 360, 30, 1'000'000, 1}, device, {}, nullptr, 0));
  EXPECT_EQ(testing::StageOf(AdaptiveEncoder::Create(kVp8, {640, 360, 30, 1'000'000, 3}, device, {}, nullptr, 0)),
            "adaptive-preference");

  auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, {640, 360, 30, 1'000'000, 1}, device, {}, nullptr, 0));
  SurfaceRequest good = [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
    return TexturePtr(testing::PatternNv12(device.get(), w, h, 0));
  };
  EXPECT_EQ(testing::StageOf(enc.Encode(good, 642, 360, 0, false, 1'000'000, kNoDeadline)), "adaptive-input");
  EXPECT_FALSE(enc.Encode(good, 640, 360, -1, false, 1'000'000, kNoDeadline));
  // Still usable after refused input.
  EXPECT_TRUE(enc.Encode(good, 640, 360, 1'000'000, false, 1'000'000, kNoDeadline));

  GraphicsDevice other;
  const auto foreign = enc.Encode(
      [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
        return TexturePtr(testing::PatternNv12(&other, w, h, 1));
      },
      640, 360, 2'000'000, false, 1'000'000, kNoDeadline);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().stage, "adaptive-surface");
  EXPECT_EQ(foreign.error().detail, "The selected NV12 surface has a different device or size");
}

TEST(AdaptiveEncoder, TimestampBeforeTheAnchorFails) {
  auto device = std::make_shared<GraphicsDevice>();
  auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, {320, 180, 30, 500'000, 1}, device, {}, nullptr, 0));
  SurfaceRequest surface = [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
    return TexturePtr(testing::PatternNv12(device.get(), w, h, 0));
  };
  ASSERT_TRUE(enc.Encode(surface, 320, 180, 5'000'000, false, 500'000, kNoDeadline));
  EXPECT_EQ(testing::StageOf(enc.Encode(surface, 320, 180, 4'000'000, false, 500'000, kNoDeadline)),
            "adaptive-timestamp");
}

TEST(AdaptiveEncoder, StatisticsLineOnlyWhenDebugIsExactlyOne) {
  auto device = std::make_shared<GraphicsDevice>();
  SurfaceRequest surface = [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
    return TexturePtr(testing::PatternNv12(device.get(), w, h, 0));
  };
  struct Case {
    const char* value;
    std::size_t lines;
  } cases[] = {{"1", 1}, {"11", 0}, {"0", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("LUMO_CAPTURE_DEBUG", c.value, 1);
    else ::unsetenv("LUMO_CAPTURE_DEBUG");
    ::testing::internal::CaptureStderr();
    {
      auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, {320, 180, 30, 400'000, 1}, device, {}, nullptr, 3));
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(enc.Encode(surface, 320, 180, 1'000'000 + i * kFrame30, false, 400'000, kNoDeadline));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t p = 0;
         (p = err.find("event=encoder-stats output=3 codec=vp8 ceilingWidth=320", p)) != std::string::npos; ++p)
      ++lines;
    EXPECT_EQ(lines, c.lines) << (c.value ? c.value : "unset") << err;
  }
  ::unsetenv("LUMO_CAPTURE_DEBUG");
}

TEST(FieldTrials, ExactKeysOnly) {
  EXPECT_EQ(CaptureFieldTrialLookup("WebRTC-Video-QualityScaling"),
            "Enabled-29,95,149,205,24,37,26,36,0.9998,0.9998,1");
  EXPECT_EQ(CaptureFieldTrialLookup("WebRTC-Video-QualityScalerSettings"), "initial_scale_factor:1.0,min_frames:30");
  EXPECT_EQ(CaptureFieldTrialLookup("WebRTC-Video-QualityScaling "), "");
  EXPECT_EQ(CaptureFieldTrialLookup("webrtc-video-qualityscaling"), "");
  EXPECT_EQ(SupportedFormat(kVp8).second.size(), 0u);
  EXPECT_EQ(SupportedFormat(kH264).second.front().second, "42c034");
}

}  // namespace
}  // namespace lumo::capture

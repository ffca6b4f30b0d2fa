// The arithmetic under the display code: CVT reduced-blanking timings against the published
// figures, ramps resampled to other table sizes, and the colour matrix's wire form.
#include <gtest/gtest.h>

#include "platform/x11/cvt.hpp"
#include "platform/x11/gamma.hpp"
#include "platform/x11/outputs.hpp"

namespace varo::platform::x11 {
namespace {

TEST(Cvt, ReducedBlankingMatchesThePublishedTimings) {
  struct Case {
    std::uint32_t w, h, hz, htotal, vtotal;
    std::uint64_t clock;
  };
  const Case cases[] = {
      {1920, 1080, 60, 2080, 1111, 138500000},
      {1280, 720, 60, 1440, 741, 64000000},
      {2560, 1440, 60, 2720, 1481, 241500000},
      {1024, 768, 60, 1184, 790, 56000000},
  };
  for (const auto& c : cases) {
    auto t = cvt_rb_timing(c.w, c.h, c.hz);
    ASSERT_TRUE(t) << c.w;
    EXPECT_EQ(t->htotal, c.htotal) << c.w;
    EXPECT_EQ(t->vtotal, c.vtotal) << c.w;
    EXPECT_EQ(t->dot_clock_hz, c.clock) << c.w;
    EXPECT_EQ(timing_refresh_hz(*t), c.hz) << c.w;
    EXPECT_EQ(t->hsync_start, c.w + 48);
    EXPECT_TRUE(t->hsync_positive && !t->vsync_positive);
  }
  EXPECT_FALSE(cvt_rb_timing(1920, 1080, 0));
  EXPECT_FALSE(cvt_rb_timing(1920, 1080, 5000));  // the frame is shorter than its blanking
  EXPECT_EQ(timing_refresh_hz(ModeTiming{}), 0u);
}

TEST(Gamma, RampsMeetEveryTableSize) {
  Ramp256 r{};
  for (std::size_t i = 0; i < 768; ++i) r[i] = static_cast<std::uint16_t>((i % 256) * 257);
  EXPECT_FALSE(ramp_for_size(r, 0));
  for (std::uint32_t size : {256u, 1024u, 4096u, 2u}) {
    auto t = ramp_for_size(r, size);
    ASSERT_TRUE(t) << size;
    ASSERT_EQ((*t)[0].size(), size);
    EXPECT_EQ((*t)[0].front(), 0);
    EXPECT_EQ((*t)[2].back(), 65535);
    // An identity stays an identity at any size, and comes back to 256 entries unchanged.
    const auto back = channel_to_256((*t)[1]);
    if (size >= 256) {
      for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(back[i], r[i]) << size << " " << i;
    }
  }
}

TEST(Ctm, WireFormIsSignMagnitudeThirtyTwoThirtyTwo) {
  const ColourMatrix m{1.0, -0.5, 0.25, 0, 2.0, -1.0, 0.0001, 0, 1};
  const auto w = ctm_to_wire(m);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 1u);           // 1.0: high word 1
  EXPECT_EQ(w[3], 0x80000000u);  // -0.5: sign bit set
  EXPECT_EQ(w[2], 0x80000000u);  // … and half in the low word
  const auto back = ctm_from_wire(w);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(back[i], m[i], 1e-9) << i;
}

}  // namespace
}  // namespace varo::platform::x11

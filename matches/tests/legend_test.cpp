/*
 * Checks the steps that lead from a screenshot to a legend: locating the portrait square, fitting
 * a similarity between point pairs, resizing, and the prepared reference portraits. Flat synthetic
 * pictures stand in for screenshots. The references are state shared by the whole process, so the
 * case that expects them unprepared runs in a child process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "matches/legend.hpp"

namespace varo::matches::legend {
namespace {

// The content rectangle is stored unchecked, so a case can pass one larger than the picture.
image::DecodedImage picture(std::uint32_t w, std::uint32_t h, image::Rect content) {
  image::DecodedImage img;
  img.width = w;
  img.height = h;
  img.content = content;
  img.pixels.assign(std::size_t(w) * h * 3, 40);
  return img;
}

TEST(PortraitSquare, Table) {
  struct Case {
    std::uint32_t w, h;
    image::PixelRect square;
  } cases[] = {
      {1920, 1080, {83, 969, 146, 1032}}, {2560, 1440, {111, 1292, 195, 1376}}, {1280, 720, {56, 646, 98, 688}}};
  for (const auto& c : cases) EXPECT_EQ(portrait_square(picture(c.w, c.h, {0, 0, c.w, c.h})), c.square) << c.w;
  // A content rectangle claiming more than the picture: no square.
  EXPECT_FALSE(portrait_square(picture(640, 360, {0, 0, 1920, 1080})).has_value());
}

TEST(Similarity, ExactThroughTwoPairsAndScaleLimits) {
  // The source step (10, 0) becomes (0, 12), so a = 0 and b = 12 / 10 = 1.2.
  std::pair<double, double> from[] = {{0, 0}, {10, 0}}, to[] = {{5, 5}, {5, 17}};  // rotate 90°, scale 1.2, shift
  auto t = estimate_similarity(from, to);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->a, 0, 1e-9);
  EXPECT_NEAR(t->b, 1.2, 1e-9);
  EXPECT_NEAR(t->tx, 5, 1e-9);
  EXPECT_TRUE(scale_acceptable(*t));
  // Coincident source points have no distance to scale from, so no transform exists.
  std::pair<double, double> same[] = {{3, 3}, {3, 3}};
  EXPECT_FALSE(estimate_similarity(same, to).has_value());
  struct Case {
    double scale;
    bool ok;
  } cases[] = {{0.59, false}, {0.6, true}, {1.0, true}, {1.6, true}, {1.61, false}};
  // The scale is hypot(a, b), so turning by 0.3 radians must not change the verdict.
  for (const auto& c : cases)
    EXPECT_EQ(scale_acceptable({c.scale * std::cos(0.3), c.scale * std::sin(0.3), 0, 0}), c.ok) << c.scale;
}

TEST(Lanczos, KeepsFlatColourAndSize) {
  std::vector<std::uint8_t> flat(63 * 63 * 4, 77);
  auto out = resize_lanczos3(flat.data(), 63, 63, 4, 220, 220);
  ASSERT_EQ(out.size(), 220u * 220 * 4);
  for (auto v : out) ASSERT_EQ(v, 77);
  auto same = resize_lanczos3(flat.data(), 63, 63, 4, 63, 63);
  EXPECT_EQ(same, flat);
}

// The references are prepared once per process: a case before this one in the same process may
// have prepared them, so the look is made in a fresh run of this program.
TEST(IdentifyLegend, FlatSquareHasTooFewFeaturesAndLeavesReferencesUnprepared) {
  // The "fast" style only forks, and the child would inherit references already prepared here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto img = picture(1920, 1080, {0, 0, 1920, 1080});
        const bool found = identify_legend(img).has_value();
        std::exit((found ? 1 : 0) | (references_prepared() ? 2 : 0));
      },
      ::testing::ExitedWithCode(0), "")
      << "exit code 1: a legend was found; 2: the references were prepared";
}

TEST(IdentifyLegend, BuiltInPortraitsPrepare) {
  const auto& refs = load_references();
  EXPECT_EQ(refs.size(), 28u);
  for (const auto& r : refs) {
    EXPECT_GE(r.descriptors.size(), 12u) << r.name;
    // More than 24200 of the 48400 pixels must be opaque.
    EXPECT_GT(r.opaque, 220u * 220 / 2) << r.name;
  }
}

}  // namespace
}  // namespace varo::matches::legend

#include <gtest/gtest.h>

#include <random>

#include "capture_helper/encode/adaptive_encoder.hpp"
#include "capture_helper/encode/h264_decoder.hpp"
#include "capture_helper/encode/tests/test_support.hpp"

namespace lumo::capture {
namespace {

struct Collected {
  std::vector<DecodedPicture> pictures;
  PictureDelivery deliver() {
    return [this](DecodedPicture&& p) -> Outcome<> {
      pictures.push_back(std::move(p));
      return {};
    };
  }
};

// "gate:<stage>" for a refusal with a stage, the text of one without, or "none".
std::string RefusalOf(const Outcome<>& outcome) {
  if (outcome) return "none";
  return outcome.error().Classified() ? "gate:" + outcome.error().stage : outcome.error().detail;
}

TEST(H264Decoder, DecodesEncoderUnitsOnePictureEach) {
  auto device = std::make_shared<GraphicsDevice>();
  auto decoder = VARO_MUST(H264Decoder::Open(device));
  Collected c;
  const auto units = testing::H264Records(1280, 720, 12, 1'000'000);
  for (const auto& u : units) {
    const auto before = c.pictures.size();
    ASSERT_TRUE(decoder->DecodeAccessUnit(u, c.deliver()));
    EXPECT_EQ(c.pictures.size(), before + 1);  // low delay: the picture of this unit, now
  }
  ASSERT_EQ(c.pictures.size(), 12u);
  EXPECT_EQ(c.pictures[3].timestamp, 1'000'000 + 3 * 333'333);
  EXPECT_EQ(c.pictures[3].duration, 333'333);
  EXPECT_EQ(c.pictures[0].width, 1280u);
  EXPECT_EQ(c.pictures[0].texture->format, TextureFormat::Nv12);
  EXPECT_EQ(c.pictures[0].texture->device, device.get());
  EXPECT_EQ(c.pictures[0].color_space, 6);
}

TEST(H264Decoder, DeliversTheVisiblePictureOfA1088LineStream) {
  auto device = std::make_shared<GraphicsDevice>();
  auto decoder = VARO_MUST(H264Decoder::Open(device));
  Collected c;
  for (const auto& u : testing::H264Records(1920, 1080, 2, 1'000'000))
    ASSERT_TRUE(decoder->DecodeAccessUnit(u, c.deliver()));
  ASSERT_EQ(c.pictures.size(), 2u);
  EXPECT_EQ(c.pictures[0].height, 1080u);
  EXPECT_EQ(c.pictures[0].texture->height, 1080u);
}

TEST(H264Decoder, RefusedInputs) {
  auto device = std::make_shared<GraphicsDevice>();
  auto units = testing::H264Records(320, 240, 3, 1'000'000);
  Collected c;
  {
    auto decoder = VARO_MUST(H264Decoder::Open(device));
    EXPECT_EQ(RefusalOf(decoder->DecodeAccessUnit(units[1], c.deliver())),
              "H264 decoder needs an independent recovery input");
    auto vp8 = units[0];
    vp8.kind = kVp8;
    EXPECT_EQ(RefusalOf(decoder->DecodeAccessUnit(vp8, c.deliver())), "Invalid H264 decoder input");
    auto huge = units[0];
    huge.payload.resize(4'194'305);
    EXPECT_EQ(RefusalOf(decoder->DecodeAccessUnit(huge, c.deliver())), "Invalid H264 decoder input");
  }
  // Garbage marked as a key frame: refused by name or simply no picture, never a crash.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    auto decoder = VARO_MUST(H264Decoder::Open(device));
    EncodedInput junk{kH264, true, 0, 1, 320, 240, std::vector<std::uint8_t>(2000)};
    for (auto& b : junk.payload) b = static_cast<std::uint8_t>(rng());
    if (round % 2) junk.payload.insert(junk.payload.begin(), {0, 0, 0, 1});
    auto decoded = decoder->DecodeAccessUnit(junk, c.deliver());
    if (decoded) decoded = decoder->DecodeAccessUnit(units[0], c.deliver());
    const auto outcome = RefusalOf(decoded);
    EXPECT_TRUE(outcome == "none" || outcome.rfind("gate:", 0) == 0 || outcome.rfind("H264 ", 0) == 0) << outcome;
  }
}

TEST(H264Decoder, ColourSpaceFollowsMatrixAndRange) {
  EXPECT_EQ(DecodedColorSpace(true, true), 9);
  EXPECT_EQ(DecodedColorSpace(true, false), 8);
  EXPECT_EQ(DecodedColorSpace(false, true), 7);
  EXPECT_EQ(DecodedColorSpace(false, false), 6);
}

TEST(Vp8Decoder, RoundTripAndBoundedInput) {
  auto device = std::make_shared<GraphicsDevice>();
  auto enc = VARO_MUST(AdaptiveEncoder::Create(kVp8, {320, 180, 30, 400'000, 1}, device, {}, nullptr, 0));
  auto decoder = VARO_MUST(Vp8Decoder::Open(device));
  Collected c;
  for (int i = 0; i < 6; ++i) {
    auto unit = VARO_MUST(enc.Encode(
        [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
          return TexturePtr(testing::PatternNv12(device.get(), w, h, i));
        },
        320, 180, 1'000'000 + i * 333'333, false, 400'000, SteadyTime::max()));
    if (!unit) continue;
    ASSERT_TRUE(decoder->Decode(
        {kVp8, unit->key_frame, static_cast<std::uint64_t>(unit->timestamp), 333'333, 320, 180, unit->payload},
        c.deliver()));
  }
  ASSERT_FALSE(c.pictures.empty());
  EXPECT_EQ(c.pictures[0].width, 320u);
  EXPECT_EQ(c.pictures[0].color_space, 6);

  EXPECT_EQ(RefusalOf(decoder->Decode({kVp8, true, 0, 1, 2, 2, {}}, c.deliver())), "Invalid VP8 decoder input size");
  // A key frame header announcing 16383 x 16383 pixels.
  std::vector<std::uint8_t> big = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(RefusalOf(decoder->Decode({kVp8, true, 0, 1, 2, 2, big}, c.deliver())),
            "VP8 decoder input dimensions exceed the source bound");
}

}  // namespace
}  // namespace lumo::capture

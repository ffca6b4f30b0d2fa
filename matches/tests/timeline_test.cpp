/*
 * Feeds painted frames to the squads tracker and checks which readings become timeline events.
 * frame() draws text where squads_box places the counter, observe_frame reads it with the
 * synthetic templates, and the tracker carries the pending reading and the recorded events from
 * one call to the next, so the order of frames and their times matter. The box geometry, the mask
 * and the event cap are also checked directly.
 */
#include <gtest/gtest.h>

#include "matches/tests/synthetic.hpp"
#include "matches/timeline.hpp"

using namespace varo::matches;
using namespace std::chrono_literals;

namespace {

// A 3840 × 2160 frame with `text` drawn white into the squads box ("" draws nothing).
image::DecodedImage frame(const std::string& text) {
  image::DecodedImage img;
  img.width = 3840;
  img.height = 2160;
  img.content = {0, 0, 3840, 2160};
  img.pixels.assign(std::size_t(img.width) * img.height * 3, 20);
  if (!text.empty()) {
    auto box = timeline::squads_box(img.content);
    auto mask = varo::matches::testing::draw(text);
    for (std::uint32_t y = 0; y < mask.height; ++y)
      for (std::uint32_t x = 0; x < mask.width; ++x)
        if (mask.pixels[y * mask.width + x]) {
          // Three bytes per pixel, rows stored one after another. The text starts 4 rows down and
          // 2 columns in, and nothing clips it, so it has to fit the box.
          auto* p = img.pixels.data() + (std::size_t(box->y0 + 4 + y) * img.width + box->x0 + 2 + x) * 3;
          p[0] = p[1] = p[2] = 255;
        }
  }
  return img;
}

}  // namespace

TEST(SquadsBox, FollowsTheContentRectangle) {
  EXPECT_EQ(timeline::squads_box({0, 0, 1920, 1080}), (image::PixelRect{1578, 51, 1617, 83}));
  EXPECT_EQ(timeline::squads_box({0, 0, 2560, 1440}), (image::PixelRect{2104, 68, 2156, 111}));
  // The first box moved by the content's origin: 1578 + 100 = 1678 and 51 + 50 = 101.
  EXPECT_EQ(timeline::squads_box({100, 50, 1920, 1080}), (image::PixelRect{1678, 101, 1717, 133}));
}

TEST(Timeline, ReadingsBecomeStrictlyFallingEvents) {
  const auto t = varo::matches::testing::synthetic_templates();
  struct Case {
    const char* what;
    std::vector<std::string> frames;                              // "" = unreadable
    // An event carries the time of the frame that confirms it. In the falling case frames come at
    // 0, 2, 4, 6 s and on: 17 is first seen at 4 and recorded at 6.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> events;  // (atSeconds, value)
  };
  const Case cases[] = {
      {"two agreeing frames", {"18", "18"}, {{2, 18}}},
      {"a repeat adds nothing", {"18", "18", "18", "18"}, {{2, 18}}},
      {"falling", {"18", "18", "17", "17", "17", "16", "16"}, {{2, 18}, {6, 17}, {12, 16}}},
      {"unreadable in between", {"18", "", "18"}, {}},
      {"out of range", {"21", "21", "0", "0"}, {}},
      {"not below the last", {"12", "12", "15", "15"}, {{2, 12}}},
      {"first frame counts from zero", {"9", "9"}, {{2, 9}}},
  };
  for (const auto& c : cases) {
    timeline::TimelineTracker tracker;
    // A start far from zero shows that event times count from the tracker's first frame, not from
    // the clock's own origin.
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    for (const auto& f : c.frames) {
      timeline::observe_frame(tracker, frame(f), now, &t.digits);
      now += 2s;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    for (const auto& e : tracker.timeline.events) {
      EXPECT_EQ(e.kind, "squadsRemaining");
      EXPECT_EQ(e.source, "hud");
      got.emplace_back(e.at_seconds, e.value);
    }
    EXPECT_EQ(got, c.events) << c.what;
  }
}

TEST(Timeline, WithoutTemplatesNothingIsRecorded) {
  timeline::TimelineTracker tracker;
  timeline::observe_frame(tracker, frame("18"), {}, nullptr);
  timeline::observe_frame(tracker, frame("18"), {}, nullptr);
  EXPECT_TRUE(tracker.timeline.events.empty());
  // With templates, the second 18 would have confirmed the first; without them not even a pending
  // reading is left behind.
  EXPECT_FALSE(tracker.pending);
}

TEST(Timeline, FullyWhiteRowIsNotText) {
  auto img = frame("");
  auto box = timeline::squads_box(img.content);
  // Paints one row across the box's whole width, from edge to edge, and the mask is refused
  // altogether rather than returned with that row in it.
  for (std::uint32_t x = box->x0; x < box->x1; ++x) {
    auto* p = img.pixels.data() + (std::size_t(box->y0 + 10) * img.width + x) * 3;
    p[0] = p[1] = p[2] = 255;
  }
  EXPECT_EQ(timeline::squads_mask(img), std::nullopt);
}

TEST(Timeline, CapKeepsTheLatest120AndNotesItOnce) {
  MatchTimeline t;
  // The values rise here and are still stored, so push_event does not apply the falling rule
  // itself. Of 122 events the first two are dropped, which leaves second 2 in front, and two drops
  // add one note.
  for (std::uint32_t i = 0; i < 122; ++i) timeline::push_event(t, {i, "squadsRemaining", i, "hud"});
  ASSERT_EQ(t.events.size(), 120u);
  EXPECT_EQ(t.events.front().at_seconds, 2u);
  EXPECT_EQ(t.notes, std::vector<std::string>{std::string(timeline::kCapNote)});
}

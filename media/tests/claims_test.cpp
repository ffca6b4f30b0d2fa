// The claims registry asks the holder at the time of the question: a share that stops or moves to
// another display, or a recording that ends, is seen by the next question.
#include <gtest/gtest.h>

#include <variant>

#include "media/claims.hpp"

namespace varo::media::claims {
namespace {

TEST(Claims, NothingRegisteredMeansNothingHeld) {
  register_share_claim(nullptr);
  register_recording_claim(nullptr);
  EXPECT_TRUE(std::holds_alternative<NoSharedDisplay>(shared_display()));
  EXPECT_FALSE(recording_running());
}

TEST(Claims, AnswersFollowTheHolder) {
  DisplayClaim held = NoSharedDisplay{};
  bool recording = false;
  register_share_claim([&] { return held; });
  register_recording_claim([&] { return recording; });

  struct Case {
    DisplayClaim share;
    bool recording;
  };
  const Case cases[] = {
      {SharedDisplay{1}, true}, {SharedWindow{}, false}, {NoSharedDisplay{}, true}, {SharedDisplay{0}, false}};
  for (const auto& c : cases) {
    held = c.share;
    recording = c.recording;
    const auto got = shared_display();
    ASSERT_EQ(got.index(), c.share.index());
    if (auto* d = std::get_if<SharedDisplay>(&got)) {
      EXPECT_EQ(d->index, std::get<SharedDisplay>(c.share).index);
    }
    EXPECT_EQ(recording_running(), c.recording);
  }
  register_share_claim(nullptr);
  register_recording_claim(nullptr);
}

// A holder may ask the registry itself (a holder that takes its own locks and asks about another
// claim must not deadlock on the registry).
TEST(Claims, AHolderMayAskTheRegistry) {
  register_recording_claim([] { return std::holds_alternative<SharedDisplay>(shared_display()); });
  register_share_claim([] { return DisplayClaim(SharedDisplay{2}); });
  EXPECT_TRUE(recording_running());
  register_share_claim(nullptr);
  register_recording_claim(nullptr);
}

}  // namespace
}  // namespace varo::media::claims

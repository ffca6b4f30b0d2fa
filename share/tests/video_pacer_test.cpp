// Frame intake of the video pacer: key-frame tests, the RTP clock, and the queue rules that keep
// what is queued decodable.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "share/publishing/video_pacer.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
const auto kH264Key = bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3});
const auto kH264Delta = bytes({0, 0, 1, 0x41, 9});

std::shared_ptr<SharePublisherState> publisher_with_viewer() {
  SharePublisherState::Init init;
  init.h264 = true;
  init.rtp_clock_start = 1000;
  auto st = std::make_shared<SharePublisherState>(std::move(init));
  auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  st->video_writers.with([&](auto& m) { m[1] = tx; });
  return st;
}

std::string shape(const PacerQueue& q) {
  std::string s;
  for (const auto& f : q.frames) s += f.key_frame ? 'K' : 'D';
  return s;
}

TEST(VideoPacer, KeyFrames) {
  EXPECT_TRUE(video_pacer::is_key_frame(true, kH264Key));
  EXPECT_FALSE(video_pacer::is_key_frame(true, kH264Delta));
  EXPECT_FALSE(video_pacer::is_key_frame(true, bytes({0, 0, 1})));
  EXPECT_FALSE(video_pacer::is_key_frame(true, bytes({0, 0})));
  auto vp8 = bytes({0x10, 0, 0, 0x9D, 0x01, 0x2A, 0, 0, 0, 0});
  EXPECT_TRUE(video_pacer::is_key_frame(false, vp8));
  vp8[0] = 0x11;
  EXPECT_FALSE(video_pacer::is_key_frame(false, vp8));
  EXPECT_FALSE(video_pacer::is_key_frame(false, bytes({0x10, 0, 0, 0x9D, 0x01, 0x2A, 0, 0, 0})));
}

TEST(VideoPacer, RtpClockAdvancesByTheDuration) {
  EXPECT_EQ(video_pacer::rtp_ticks(33'333'333ns), 2999u);
  EXPECT_EQ(video_pacer::rtp_ticks(16'666'666ns), 1499u);
  EXPECT_EQ(video_pacer::rtp_ticks(0ns), 0u);
  auto st = publisher_with_viewer();
  video_pacer::push_frame(*st, kH264Key, 33'333'333ns);
  video_pacer::push_frame(*st, kH264Delta, 33'333'333ns);
  auto q = *st->pacer_queue.get();
  ASSERT_EQ(q.frames.size(), 2u);
  EXPECT_EQ(q.frames[0].rtp_timestamp, 1000u);
  EXPECT_EQ(q.frames[1].rtp_timestamp, 3999u);
  EXPECT_EQ(q.frames[1].seq, 1u);
}

TEST(VideoPacer, NobodyWatchingDropsBeforeNumbering) {
  SharePublisherState::Init init;
  init.rtp_clock_start = 5;
  SharePublisherState st(std::move(init));
  video_pacer::push_frame(st, kH264Key, 33ms);
  EXPECT_EQ(st.counters.pacerNoViewerDropped.load(), 1u);
  EXPECT_EQ(st.counters.pacerEnqueued.load(), 0u);
  EXPECT_EQ(st.rtp_clock.load(), 5u);
}

TEST(VideoPacer, OverflowDropsUpToTheNextKeyFrame) {
  struct Case {
    std::string queued;
    bool key;
    std::string after;
    std::uint64_t dropped;
    bool waiting;
  };
  const std::vector<Case> cases = {
      {"KDDKDDDDDDDDDDD", false, "KDDDDDDDDDDDD", 3, false},
      {"KDDKDDDDDDDDDDD", true, "K", 15, false},
      {"DDDDDDDDDDDDDDD", false, "", 16, true},
      {"KDDDDDDDDDDDDDD", false, "", 16, true},
  };
  for (const auto& c : cases) {
    auto st = publisher_with_viewer();
    for (char f : c.queued) video_pacer::push_frame(*st, f == 'K' ? kH264Key : kH264Delta, 1ms);
    video_pacer::push_frame(*st, c.key ? kH264Key : kH264Delta, 1ms);
    auto q = *st->pacer_queue.get();
    EXPECT_EQ(shape(q), c.after) << c.queued;
    EXPECT_EQ(q.dropped, c.dropped) << c.queued;
    EXPECT_EQ(q.awaiting_key_frame, c.waiting) << c.queued;
  }
  // While waiting, delta frames are dropped one by one until a key frame clears the wait.
  auto st = publisher_with_viewer();
  for (int i = 0; i < 16; ++i) video_pacer::push_frame(*st, kH264Delta, 1ms);
  video_pacer::push_frame(*st, kH264Delta, 1ms);
  video_pacer::push_frame(*st, kH264Key, 1ms);
  auto q = *st->pacer_queue.get();
  EXPECT_EQ(shape(q), "K");
  EXPECT_EQ(q.dropped, 17u);
  EXPECT_FALSE(q.awaiting_key_frame);
  EXPECT_EQ(st->counters.pacerEnqueued.load(), 18u);
}

}  // namespace

namespace {

TEST(VideoPacer, HandsEachVisibleViewerItsCopyAndEndsWithTheSession) {
  runtime::start(2, 2);
  SharePublisherState::Init init;
  init.h264 = true;
  auto st = std::make_shared<SharePublisherState>(std::move(init));
  auto [tx1, rx1] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  auto [tx2, rx2] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  auto hidden = std::make_shared<ShareViewer>();
  hidden->id = 2;
  hidden->hidden->store(true);
  st->viewers.with([&](auto& m) { m[2] = hidden; });
  st->video_writers.with([&](auto& m) {
    m[1] = tx1;
    m[2] = tx2;
  });
  auto pacer = async::TaskHandle::spawn(video_pacer::run(st));
  video_pacer::push_frame(*st, kH264Key, 33ms);
  video_pacer::push_frame(*st, kH264Delta, 33ms);
  auto first = runtime::block_on(rx1.recv());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key_frame);
  auto second = runtime::block_on(rx1.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 1u);
  std::optional<PacedFrame> none;
  EXPECT_EQ(rx2.try_recv(none), async::TryRecv::Empty);  // the hidden viewer gets nothing
  // The pacer waits holding no strong reference: dropping the session ends it.
  std::weak_ptr<SharePublisherState> weak = st;
  st->stopping.store(true);
  st->pacer_wake->notify_one();
  st.reset();
  EXPECT_TRUE(runtime::block_on(pacer.join_for(2s)));
}

// The pacer cuts frames into lists it uses again: never one a writer still holds, however many
// frames pass meanwhile.
TEST(VideoPacer, AFrameAWriterHoldsKeepsItsPacketsWhileLaterFramesPass) {
  runtime::start(2, 2);
  SharePublisherState::Init init;
  init.h264 = true;
  auto st = std::make_shared<SharePublisherState>(std::move(init));
  auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  st->video_writers.with([&](auto& m) { m[1] = tx; });
  auto pacer = async::TaskHandle::spawn(video_pacer::run(st));
  const auto frame = [](std::uint8_t type, std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> f{0, 0, 0, 1, type};
    f.resize(size, fill);
    return f;
  };
  video_pacer::push_frame(*st, frame(0x65, 3000, 0x11), 33ms);
  auto [got, held] = runtime::block_on(rx.recv_for(10s));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->packets);
  const auto before = *held->packets;
  ASSERT_GE(before.size(), 3u);
  for (int i = 0; i < 40; ++i) {
    video_pacer::push_frame(*st, frame(0x41, 3000 + 40 * static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)),
                            33ms);
    auto passed = runtime::block_on(rx.recv_for(10s)).second;
    ASSERT_TRUE(passed);
    EXPECT_NE(passed->packets, held->packets);
  }
  EXPECT_EQ(*held->packets, before);
  st->stopping.store(true);
  st->pacer_wake->notify_one();
  EXPECT_TRUE(runtime::block_on(pacer.join_for(2s)));
}

}  // namespace

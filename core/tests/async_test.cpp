#include <gtest/gtest.h>

#include <future>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"

using namespace varo;
using namespace std::chrono_literals;

namespace {

runtime::Task<void> sleep_forever(std::shared_ptr<std::atomic<int>> stage) {
  stage->store(1);
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
  co_await t.async_wait(boost::asio::use_awaitable);
  stage->store(2);
}

TEST(Async, NotifyKeepsOnePermitForALaterWait) {
  runtime::start(2, 2);
  auto n = std::make_shared<async::Notify>();
  n->notify_one();
  n->notify_one();  // still one permit
  int woken = runtime::block_on([](std::shared_ptr<async::Notify> n) -> runtime::Task<int> {
    co_await n->wait();
    co_return 1;
  }(n));
  EXPECT_EQ(woken, 1);
  // The permit was used up: a second wait needs a new notification.
  auto h =
      async::TaskHandle::spawn([](std::shared_ptr<async::Notify> n) -> runtime::Task<void> { co_await n->wait(); }(n));
  EXPECT_FALSE(runtime::block_on(h.join_for(100ms)));
  n->notify_one();
  EXPECT_TRUE(runtime::block_on(h.join_for(2s)));
}

// Each way a bounded wait ends, and what it leaves for the next wait: a notification that came
// after the bound, or to a cancelled wait, is kept as the permit, not lost with the old waiter.
TEST(Async, BoundedWaitEndsByPermitNotificationBoundOrCancel) {
  runtime::start(2, 2);
  enum class End { Permit, Notified, Bound, Cancelled };
  for (const End end : {End::Permit, End::Notified, End::Bound, End::Cancelled}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto n = std::make_shared<async::Notify>();
    if (end == End::Permit) n->notify_one();
    auto result = std::make_shared<std::atomic<int>>(-1);  // -1 while waiting, else woken (1) or not (0)
    const auto limit = end == End::Bound ? std::chrono::steady_clock::duration(20ms) : 1h;
    auto h = async::TaskHandle::spawn([](std::shared_ptr<async::Notify> n, std::shared_ptr<std::atomic<int>> result,
                                         std::chrono::steady_clock::duration limit) -> runtime::Task<void> {
      const bool woken = co_await n->wait_for(limit);
      result->store(woken ? 1 : 0);
    }(n, result, limit));
    if (end == End::Notified) {
      EXPECT_FALSE(runtime::block_on(h.join_for(50ms)));
      n->notify_one();
    }
    if (end == End::Cancelled) {
      EXPECT_FALSE(runtime::block_on(h.join_for(50ms)));
      h.cancel();
    }
    ASSERT_TRUE(runtime::block_on(h.join_for(5s)));
    switch (end) {
      case End::Permit:
      case End::Notified: EXPECT_EQ(result->load(), 1); break;
      case End::Bound: EXPECT_EQ(result->load(), 0); break;
      case End::Cancelled: EXPECT_NE(result->load(), 1); break;  // ended, never as woken
    }
    // Nobody waits now: a notification is kept for the next wait, which ends at once.
    n->notify_one();
    EXPECT_TRUE(runtime::block_on(
        [](std::shared_ptr<async::Notify> n) -> runtime::Task<bool> { co_return co_await n->wait_for(5s); }(n)));
  }
}

TEST(Async, ChannelEndsWhenTheLastSenderGoesAndRefusesAfterTheReceiver) {
  runtime::start(2, 2);
  auto [tx, rx] = async::make_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  tx2.reset();
  auto got = runtime::block_on([](async::Receiver<int> rx) -> runtime::Task<std::vector<int>> {
    std::vector<int> v;
    for (;;) {
      auto x = co_await rx.recv();
      if (!x) break;
      v.push_back(*x);
    }
    co_return v;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  auto [tx3, rx3] = async::make_channel<int>();
  rx3.reset();
  EXPECT_FALSE(tx3.send(5));
  EXPECT_TRUE(tx3.closed());
}

TEST(Async, EvictingSendKeepsTheNewestAndSendersGoneIsSeen) {
  auto [tx, rx] = async::make_channel<int>(3);
  using E = async::Sender<int>::Evict;
  std::vector<E> results;
  for (int i = 1; i <= 5; ++i) results.push_back(tx.send_evicting(i));
  EXPECT_EQ(results, (std::vector<E>{E::Sent, E::Sent, E::Sent, E::SentDroppedOldest, E::SentDroppedOldest}));
  EXPECT_FALSE(rx.senders_gone());
  tx.reset();
  EXPECT_TRUE(rx.senders_gone());
  std::vector<int> left;
  std::optional<int> v;
  while (rx.try_recv(v) == async::TryRecv::Value) left.push_back(*std::exchange(v, std::nullopt));
  EXPECT_EQ(left, (std::vector<int>{3, 4, 5}));

  auto [tx2, rx2] = async::make_channel<int>(1);
  rx2.reset();
  EXPECT_EQ(tx2.send_evicting(1), E::Closed);
}

TEST(Async, WatchSeesEverySetAndTheClose) {
  runtime::start(2, 2);
  auto [tx, rx] = async::make_watch<int>(0);
  tx.set(1);
  tx.set(2);  // two sets before the receiver looks: one change, the latest value
  auto r = rx;
  EXPECT_TRUE(runtime::block_on(r.changed()));
  EXPECT_EQ(r.current(), 2);
  EXPECT_FALSE(r.has_changed());
  tx.set(2);  // the same value again still counts
  EXPECT_TRUE(r.has_changed());
  EXPECT_TRUE(runtime::block_on(r.changed()));
  tx.reset();
  EXPECT_FALSE(runtime::block_on(r.changed()));
}

TEST(Async, CancelEndsATaskAtItsWaitAndJoinIsBounded) {
  runtime::start(2, 2);
  auto stage = std::make_shared<std::atomic<int>>(0);
  auto h = async::TaskHandle::spawn(sleep_forever(stage));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime::block_on(h.join_for(150ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  EXPECT_EQ(stage->load(), 1);
  h.cancel();
  EXPECT_TRUE(runtime::block_on(h.join_for(2s)));
  EXPECT_EQ(stage->load(), 1);  // the code after the wait never ran

  // A task waiting on a channel or a notification is cancelled as well.
  auto [tx, rx] = async::make_channel<int>();
  auto h2 = async::TaskHandle::spawn(
      [](async::Receiver<int> rx) -> runtime::Task<void> { (void)co_await rx.recv(); }(std::move(rx)));
  h2.cancel();
  EXPECT_TRUE(runtime::block_on(h2.join_for(2s)));
  EXPECT_FALSE(tx.send(1));  // the cancelled task released its receiving side
}

}  // namespace

#include "core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/shutdown.hpp"

namespace varo::async {

namespace {
bool is_terminal(asio::cancellation_type t) {
  return (t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) != asio::cancellation_type::none;
}

// Ends a waiting `w` with `ec`, unless a notification (or another of its ends) took it off the list
// first: only the one that takes it completes it.
void end_waiter(const std::weak_ptr<detail::NotifyState>& weak_state, const std::weak_ptr<detail::Waiter>& weak_w,
                error_code ec) {
  auto st = weak_state.lock();
  auto waiter = weak_w.lock();
  if (!st || !waiter) return;
  {
    std::lock_guard lk(st->mu);
    auto it = std::find(st->waiters.begin(), st->waiters.end(), waiter);
    if (it == st->waiters.end()) return;
    st->waiters.erase(it);
  }
  waiter->complete(ec);
}

// Takes a permit left by an earlier notification, or else puts `w` on the list; where it took the
// permit, `w` is completed at once. Called last, once every other end of `w` is in place.
void permit_or_enlist(detail::NotifyState& st, const std::shared_ptr<detail::Waiter>& w) {
  {
    std::lock_guard lk(st.mu);
    if (!st.permit) {
      st.waiters.push_back(w);
      return;
    }
    st.permit = false;
  }
  w->complete({});
}
}  // namespace

void Notify::notify_one() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(state_->mu);
    if (state_->waiters.empty()) {
      state_->permit = true;
      return;
    }
    w = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  w->complete({});
}

void Notify::notify_all() {
  std::deque<std::shared_ptr<detail::Waiter>> ws;
  {
    std::lock_guard lk(state_->mu);
    ws.swap(state_->waiters);
    state_->permit = true;
  }
  for (auto& w : ws) w->complete({});
}

runtime::Task<void> Notify::wait() {
  auto state = state_;
  {
    std::lock_guard lk(state->mu);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
  }
  auto initiate = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<detail::Waiter>(std::move(handler));
    // The cancellation handler is installed before the waiter becomes visible to notifiers, so a
    // completion can never run before it is in place.
    if (slot.is_connected()) {
      slot.assign([weak_state = std::weak_ptr(state), weak_w = std::weak_ptr(w)](asio::cancellation_type t) {
        if (is_terminal(t)) end_waiter(weak_state, weak_w, asio::error::operation_aborted);
      });
    }
    permit_or_enlist(*state, w);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(std::move(initiate),
                                                                                 asio::use_awaitable);
}

runtime::Task<bool> Notify::wait_for(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  {
    std::lock_guard lk(state->mu);
    if (state->permit) {
      state->permit = false;
      co_return true;
    }
  }
  // One wait with a timer of its own, whichever ends it first taking the waiter off the list. A
  // race of the plain wait against the timer (two spawned branches and a group, the loser
  // cancelled) cost several handlers and thread wakes on every wait, which a writer woken by every
  // sound packet paid once a packet for each viewer.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto initiate = [state, timer](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<detail::Waiter>(std::move(handler));
    auto take = [weak_state = std::weak_ptr(state), weak_w = std::weak_ptr(w)](error_code ec) {
      end_waiter(weak_state, weak_w, ec);
    };
    if (slot.is_connected()) {
      slot.assign([take](asio::cancellation_type t) {
        if (is_terminal(t)) take(asio::error::operation_aborted);
      });
    }
    // Armed before the waiter is visible to notifiers: once it is, the wait may end and the
    // coroutine drop the timer on another thread.
    timer->async_wait([take](error_code ec) {
      if (!ec) take(asio::error::timed_out);
    });
    permit_or_enlist(*state, w);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  const auto got = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  // A timer still armed is cancelled as it goes; its handler then finds nothing to end.
  co_return !std::get<0>(got);
}

// ---- Task handles ---------------------------------------------------------------------------------

namespace detail {
struct TaskState {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::mutex mu;
  bool done = false;
  std::vector<std::function<void()>> on_done;

  void finish() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      done = true;
      cbs.swap(on_done);
    }
    for (auto& cb : cbs) cb();
  }
  // Runs `cb` once the task has ended (at once when it already has).
  void when_done(std::function<void()> cb) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        on_done.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }
};
}  // namespace detail

TaskHandle TaskHandle::spawn(runtime::Task<void> task) {
  return spawn_on(asio::make_strand(runtime::executor()), std::move(task));
}

TaskHandle TaskHandle::spawn_on(asio::any_io_executor ex, runtime::Task<void> task) {
  TaskHandle h;
  h.s_ = std::make_shared<detail::TaskState>();
  h.s_->ex = ex;
  auto state = h.s_;
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // The end of a cancelled task is its normal end.
                       if (se.code() != asio::error::operation_aborted) fatal::report_exception(e);
                     } catch (...) {
                       fatal::report_exception(e);
                     }
                   }
                   state->finish();
                 }));
  return h;
}

void TaskHandle::cancel() const {
  if (!s_) return;
  // The signal belongs to the task's strand: emitting from elsewhere would race its waits.
  asio::post(s_->ex, [s = s_] {
    bool done;
    {
      std::lock_guard lk(s->mu);
      done = s->done;
    }
    if (!done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

runtime::Task<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  if (!s_) co_return true;
  if (finished()) co_return true;
  auto ended = std::make_shared<Notify>();
  s_->when_done([ended] { ended->notify_one(); });
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  using namespace asio::experimental::awaitable_operators;
  co_await (ended->wait() || timer.async_wait(asio::use_awaitable));
  co_return finished();
}

runtime::Task<void> TaskHandle::join() const {
  if (!s_) co_return;
  auto n = std::make_shared<Notify>();
  s_->when_done([n] { n->notify_one(); });
  co_await n->wait();
}

}  // namespace varo::async

#pragma once
// The one async runtime of the application: Boost.Asio C++20 coroutines on a small set of worker
// threads, plus a pool for blocking work (files, processes, system calls).
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace varo::runtime {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// Starts the runtime once (idempotent); worker and blocking thread counts default to the machine.
void start(unsigned workers = 0, unsigned blocking = 0);
// Stops accepting work and joins the threads (tests and process exit).
void stop();
bool running();

asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// Spawns a detached task on the runtime. An exception escaping the task is reported as a fatal
// error of the task and never crosses into the caller.
void spawn(Task<void> task);

namespace detail {
std::string describe(std::exception_ptr e);
}

// Runs `fn` on the blocking pool and resumes the coroutine with its result. A step that ends
// abnormally (throws) becomes "{step}任务失败：{description}", e.g. "后台写入任务失败：…".
template <class F>
auto blocking(std::string_view step, F fn) -> Task<Result<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  std::string step_text(step);
  auto wrapped = [fn = std::move(fn), step_text]() mutable -> Result<T> {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (...) {
      return fail(fmt::format("{}任务失败：{}", step_text, detail::describe(std::current_exception())));
    }
  };
  // Hand the work to the pool and resume on the coroutine's own executor.
  auto ex = co_await asio::this_coro::executor;
  // The initiation is a named local: GCC 12 frees a capturing lambda built inside a co_await
  // expression twice.
  auto initiate = [&wrapped, ex](auto handler) mutable {
    asio::post(blocking_pool(), [handler = std::move(handler), w = std::move(wrapped), ex]() mutable {
      Result<T> r = w();
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(std::move(initiate),
                                                                                              asio::use_awaitable);
  co_return result;
}

// Blocking work that itself returns a Result: one flat Result.
template <class F>
auto blocking_flat(std::string_view step, F fn) -> Task<std::invoke_result_t<F>> {
  auto r = co_await blocking(step, std::move(fn));
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

// Sleeps on the runtime.
Task<void> sleep_for(std::chrono::milliseconds d);

// Runs a task on the runtime and waits for its result on the calling thread, which must not be
// one of the runtime's own (tools' main threads and tests).
template <class T>
T block_on(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  spawn([](Task<T> t, std::promise<T>& out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out.set_value();
    } else {
      out.set_value(co_await std::move(t));
    }
  }(std::move(task), done));
  return result.get();
}

}  // namespace varo::runtime

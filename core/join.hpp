#pragma once
// Running several coroutines of one task side by side.
#include <cstddef>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace varo::join {

namespace asio = boost::asio;

// Runs every task at once and waits for all; a task that throws leaves T{} in its slot.
template <class T>
runtime::Task<std::vector<T>> when_all(std::vector<runtime::Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = tasks.size();
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, T)>;
  auto ch = std::make_shared<Channel>(ex, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, std::move(tasks[i]), [ch, i](std::exception_ptr, T value) {
      ch->try_send(boost::system::error_code{}, i, std::move(value));
    });
  }
  std::vector<T> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto [ec, i, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out[i] = std::move(value);
  }
  co_return out;
}

// Runs `fn` on the runtime's blocking pool and resumes on the caller's executor; an exception of
// `fn` is rethrown to the caller. (Not runtime::blocking: GCC 12 destroys the capturing closure
// that is a temporary of its co_await expression twice.)
template <class F>
runtime::Task<std::invoke_result_t<F>> on_blocking_pool(F fn) {
  using T = std::invoke_result_t<F>;
  auto start = [](auto handler, F fn) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(runtime::blocking_pool(), [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
      std::exception_ptr error;
      T value{};
      try {
        value = fn();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(start), asio::use_awaitable, std::move(fn));
}

}  // namespace varo::join

#pragma once
// The application's one long-lived X connection, on its own thread ("display-x11"). Display modes
// a client creates live as long as its connection, so the modes this program adds must be made on
// a connection that lasts as long as the program; gamma and colour-matrix work goes through the
// same connection so that one thread owns it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"

namespace varo::platform::nvdrv {

namespace detail {
// Runs `job` on the session thread with the connection (opened, or reopened after a break, on the
// way) and waits for it, at most 15 seconds.
Status run_on_session(std::function<Status(x11::Connection&)> job);
}  // namespace detail

template <class T, class F>
Result<T> on_x_session(F fn) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  auto done = detail::run_on_session([out, fn = std::move(fn)](x11::Connection& c) mutable -> Status {
    *out = fn(c);
    return {};
  });
  if (!done) return fail(done.error());
  if (!*out) return fail("显示服务器任务未完成");
  return std::move(**out);
}

// How many times the session has connected (read on the session thread: inside a job or a hook).
std::uint64_t x_session_generation();

// Called on the session thread after each connect, before any job runs on the new connection.
void on_x_session_open(std::function<void(x11::Connection&)> hook);

#ifdef VARO_TEST_BUILD
// Drops the connection (and with it every mode it made); the next job connects to $DISPLAY again.
void close_x_session_for_tests();
#endif

}  // namespace varo::platform::nvdrv

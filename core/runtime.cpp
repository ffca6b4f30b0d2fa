#include "core/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error_detail.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"

namespace varo::runtime {

namespace {
struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<threads::Thread> workers;
  std::unique_ptr<asio::thread_pool> pool;
};
std::mutex g_mu;
// Never destroyed at process exit: worker threads may still be inside it while static destructors
// run. stop() tears it down explicitly.
Runtime* g_rt = nullptr;
}  // namespace

void start(unsigned workers, unsigned blocking) {
  std::lock_guard lk(g_mu);
  if (g_rt) return;
  unsigned hw = std::max(2u, threads::usable_cpus());
  if (workers == 0) workers = std::min(hw, 8u);
  if (blocking == 0) blocking = std::min(hw * 2, 32u);
  auto* rt = new Runtime();
  rt->guard.emplace(rt->io.get_executor());
  rt->pool = std::make_unique<asio::thread_pool>(blocking);
  for (unsigned i = 0; i < workers; ++i) {
    auto* io = &rt->io;
    if (auto t = threads::spawn("varo-runtime-" + std::to_string(i), [io] { io->run(); }))
      rt->workers.push_back(std::move(*t));
  }
  g_rt = rt;
}

void stop() {
  std::unique_ptr<Runtime> rt;
  {
    std::lock_guard lk(g_mu);
    rt.reset(std::exchange(g_rt, nullptr));
  }
  if (!rt) return;
  rt->guard.reset();
  rt->io.stop();
  for (auto& t : rt->workers) t.join();
  rt->pool->stop();
  rt->pool->join();
}

bool running() {
  std::lock_guard lk(g_mu);
  return g_rt != nullptr;
}

static Runtime& rt() {
  {
    std::lock_guard lk(g_mu);
    if (g_rt) return *g_rt;
  }
  start();
  std::lock_guard lk(g_mu);
  return *g_rt;
}

asio::any_io_executor executor() { return rt().io.get_executor(); }
asio::thread_pool& blocking_pool() { return *rt().pool; }

namespace detail {
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.message;
  } catch (const std::exception& ex) {
    // Our own throws carry Chinese; a library's English goes behind the mark.
    const std::string_view what = ex.what();
    if (std::any_of(what.begin(), what.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return std::string(what);
    return text::with_detail("内部错误", what);
  } catch (...) {
    return "未知错误";
  }
}
}  // namespace detail

void spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    // A task that ends by an exception is a fatal error of that task only.
    fatal::run_guarded([e] { std::rethrow_exception(e); });
  });
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace varo::runtime

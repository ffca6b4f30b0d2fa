// Cost of the two things every feature leans on: one log line (never waiting on disk, even with
// the writers busy) and one command round trip through the dispatcher — beside a bare function
// call, a bare Asio post and a bare coroutine spawned on the same pool as references (the last is
// the fair peer of an async command: the same spawn and the same hop back, without the command).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "core/applog.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median_ns, p99_ns;
};

template <class F>
Stats measure(int n, F f, std::chrono::microseconds gap = {}) {
  std::vector<double> t;
  t.reserve(n);
  for (int i = 0; i < n; ++i) {
    if (gap.count()) std::this_thread::sleep_for(gap);
    auto a = Clock::now();
    f(i);
    t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

__attribute__((noinline)) int bare(int x) { return x * 3 + 1; }

}  // namespace

int main() {
  varo::testing::TempDir dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  std::freopen("/dev/null", "w", stdout);  // the log's copy to standard output would swamp the table
  FILE* out = std::fopen("/dev/tty", "w");
  if (!out) out = stderr;
  runtime::start();

  std::fprintf(out, "%-44s %12s %12s\n", "operation (ns)", "median", "p99");
  auto print = [&](const char* what, Stats s) {
    std::fprintf(out, "%-44s %12.0f %12.0f\n", what, s.median_ns, s.p99_ns);
  };
  volatile int sink = 0;
  print("bare function call", measure(200000, [&](int i) { sink = bare(i); }));
  print("applog::log, writers idle", measure(2000, [](int i) {
          applog::log("info", "bench", "idle line " + std::to_string(i));
        }, std::chrono::microseconds(200)));
  print("applog::log, writers busy (queue full)", measure(200000, [](int i) {
          applog::log("info", "bench", "busy line " + std::to_string(i));
        }));
  std::fprintf(out, "  lines dropped while busy: %llu\n",
               static_cast<unsigned long long>(applog::dropped(applog::Queue::File)));

  print("asio post + wait", measure(20000, [](int) {
          std::promise<void> p;
          boost::asio::post(runtime::executor(), [&] { p.set_value(); });
          p.get_future().wait();
        }));

  commands::CommandRegistry registry;
  app::register_all_commands(registry);
  app::HeadlessApp handle;
  app::Dispatcher d(registry, handle);
  print("dispatch sync (watchdog_state)", measure(20000, [&](int) {
          app::CommandCall c{.name = "watchdog_state", .respond = [](Result<nlohmann::json>) {}};
          d.invoke_handler(c);
        }));
  const Stats spawn = measure(20000, [](int) {
    std::promise<void> p;
    runtime::spawn([](std::promise<void>& done) -> runtime::Task<void> {
      done.set_value();
      co_return;
    }(p));
    p.get_future().wait();
  });
  print("bare coroutine spawn + wait (same pool)", spawn);
  const Stats async = measure(20000, [&](int) {
    std::promise<void> p;
    app::CommandCall c{.name = "share_stop", .respond = [&](Result<nlohmann::json>) { p.set_value(); }};
    d.invoke_handler(c);
    p.get_future().wait();
  });
  print("dispatch async round trip (share_stop, no session)", async);
  std::fprintf(out, "  async round trip / bare coroutine spawn: %.2fx (median), %.2fx (p99)\n",
               async.median_ns / spawn.median_ns, async.p99_ns / spawn.p99_ns);
  runtime::stop();
  return 0;
}

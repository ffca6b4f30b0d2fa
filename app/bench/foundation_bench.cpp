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
#include "share/session/session_commands.hpp"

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

Stats of(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

// Several jobs measured in turns, a short burst each, so a machine that is busier at some moments
// than at others weighs on all of them alike.
template <class... F>
std::vector<Stats> alternating(int rounds, int per_round, F... jobs) {
  std::vector<std::vector<double>> samples(sizeof...(F));
  for (int r = 0; r < rounds; ++r) {
    std::size_t k = 0;
    (
        [&](auto& job) {
          for (int i = 0; i < per_round; ++i) {
            auto a = Clock::now();
            job(i);
            samples[k].push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
          }
          ++k;
        }(jobs),
        ...);
  }
  std::vector<Stats> out;
  for (auto& s : samples) out.push_back(of(std::move(s)));
  return out;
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
  print("applog::log, writers idle",
        measure(
            2000, [](int i) { applog::log("info", "bench", "idle line " + std::to_string(i)); },
            std::chrono::microseconds(200)));
  print("applog::log, writers busy (queue full)",
        measure(200000, [](int i) { applog::log("info", "bench", "busy line " + std::to_string(i)); }));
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
  // The async round trip, taken apart: the bare spawn it stands on, a command that does nothing
  // through the same dispatcher (what dispatching costs), and share_stop with no session (what
  // the command itself adds: it builds and converts the whole idle status document).
  commands::CommandRegistry noop_registry;
  const commands::CommandRow noop_row[] = {{"bench_noop", commands::Mode::Async, ""}};
  commands::declare_rows(noop_registry, noop_row);
  noop_registry.bind_async("bench_noop",
                           [](commands::CallContext, commands::Args) -> runtime::Task<Result<commands::json>> {
                             co_return commands::json(nullptr);
                           });
  app::Dispatcher noop_dispatcher(noop_registry, handle);
  auto spawn_job = [](int) {
    std::promise<void> p;
    runtime::spawn([](std::promise<void>& done) -> runtime::Task<void> {
      done.set_value();
      co_return;
    }(p));
    p.get_future().wait();
  };
  auto round_trip = [](app::Dispatcher& via, const char* name) {
    return [&via, name](int) {
      std::promise<void> p;
      app::CommandCall c{.name = name, .respond = [&](Result<commands::json>) { p.set_value(); }};
      via.invoke_handler(c);
      p.get_future().wait();
    };
  };
  volatile std::size_t keys = 0;
  const auto figures =
      alternating(20, 1000, spawn_job, round_trip(noop_dispatcher, "bench_noop"), round_trip(d, "share_stop"),
                  [&](int) { keys = share::commands::share_status().size(); });
  const Stats spawn = figures[0], noop = figures[1], async = figures[2], status_doc = figures[3];
  print("bare coroutine spawn + wait (same pool)", spawn);
  print("dispatch async round trip (no-op command)", noop);
  print("dispatch async round trip (share_stop, no session)", async);
  print("  share_stop's idle status document alone", status_doc);
  std::fprintf(out, "  no-op round trip / bare coroutine spawn: %.2fx (median), %.2fx (p99)\n",
               noop.median_ns / spawn.median_ns, noop.p99_ns / spawn.p99_ns);
  std::fprintf(out, "  share_stop beyond the no-op: %.0f ns (median), of which its status document %.0f ns\n",
               async.median_ns - noop.median_ns, status_doc.median_ns);
  runtime::stop();
  return 0;
}

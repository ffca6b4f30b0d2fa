/*
 * Collects step marks in one process-wide list behind a mutex, each with the process's age and the
 * calling thread's CPU time, until the first report() closes the list and logs it. Both stamping
 * functions read the clocks before they lock, so waiting for the mutex is not counted.
 */
#include "app/shell/startup_timing.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/procfs.hpp"

namespace varo::app::startup_timing {

namespace {

std::mutex mu;
Marks marks;
bool reported = false;

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Read once and kept, as the start tick of a process does not change; a failed read is kept too,
  // and each step is then stamped 0.
  static const auto start = procfs::read_stat(static_cast<std::uint64_t>(::getpid()));
  if (!start) return 0;
  return age_ms(
      start->start_ticks, procfs::ticks_per_second(),
      static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(ts.tv_nsec));
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

double age_ms(unsigned long long start_ticks, long ticks_per_second, unsigned long long now_boot_ns) {
  if (ticks_per_second <= 0) return 0;
  // Start tick 500 at 100 ticks per second is 5000 ms after boot; with now_boot_ns at
  // 5,012,000,000 the age is 12 ms.
  const double start_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(ticks_per_second);
  const double age = static_cast<double>(now_boot_ns) / 1e6 - start_ms;
  return age < 0 ? 0 : age;
}

std::string format(const Marks& m) {
  std::string out = "启动计时（自 exec 起，毫秒；括号内为与上一步之差及其中主线程的 CPU 时间）：";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += " · ";
    out += fmt::format("{} {:.0f}", m[i].step, m[i].ms);
    if (i) out += fmt::format(" (+{:.0f}, CPU {:.0f})", m[i].ms - m[i - 1].ms, m[i].cpu_ms - m[i - 1].cpu_ms);
  }
  return out;
}

void mark(std::string_view step) {
  const double t = now_ms(), cpu = thread_cpu_ms();
  std::lock_guard lock(mu);
  if (!reported) marks.push_back({std::string(step), t, cpu});
}

void report(std::string_view last_step) {
  const double t = now_ms(), cpu = thread_cpu_ms();
  Marks copy;
  {
    std::lock_guard lock(mu);
    if (reported) return;
    reported = true;
    marks.push_back({std::string(last_step), t, cpu});
    // Copied so that formatting and logging run with the mutex released.
    copy = marks;
  }
  applog::log("debug", "app", format(copy));
}

}  // namespace varo::app::startup_timing

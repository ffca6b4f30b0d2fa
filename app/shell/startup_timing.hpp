#pragma once
// Where the start goes: each step of the start-up stamps its moment, counted from the exec of the
// process (so the dynamic loader and static initialisation show as the first step), with the CPU
// time the stamping thread (the main thread: every step runs there) spent since the step before,
// which a busy machine does not inflate. Once the main page has loaded, one debug line lists them.
// Only written with VARO_LOG_LEVEL=debug.
#include <string>
#include <string_view>
#include <vector>

namespace varo::app::startup_timing {

struct Mark {
  std::string step;
  double ms = 0;      // since exec
  double cpu_ms = 0;  // CPU time of the stamping thread so far
};
using Marks = std::vector<Mark>;

// Stamps a step (any thread). Steps after the report are dropped.
void mark(std::string_view step);
// Stamps the last step and writes the debug line (once per process).
void report(std::string_view last_step);

// "启动计时（自 exec 起，毫秒；括号内为与上一步之差及其中主线程的 CPU 时间）：a 12 · b 30 (+18, CPU 9) · …"
std::string format(const Marks& marks);
// The process's age at `now_boot_ns` (CLOCK_BOOTTIME) given its kernel start time in clock ticks.
double age_ms(unsigned long long start_ticks, long ticks_per_second, unsigned long long now_boot_ns);

}  // namespace varo::app::startup_timing

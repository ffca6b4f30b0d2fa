/*
 * Writes a periodic heartbeat of CPU shares, thread count and memory by comparing cumulative /proc
 * readings from one cycle with those kept from the previous one. Each enabled cycle samples
 * through the injected reader, then either resets its comparison base or turns the differences
 * into percentages, lets the thresholds pick normal or dense reporting, and logs one line. The
 * earlier readings, the thread baseline and the dense window live in the Watchdog object, so
 * cycles must run one after another, with start() called first because uptime and the window end
 * are measured from its instant.
 */
#include "app/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/io.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "platform/unicode.hpp"

namespace varo::watchdog {

namespace {

using Steady = std::chrono::steady_clock;

// Returns 0 when the end is not later than the start, since a negative difference cast to unsigned
// would become a huge interval.
std::uint64_t ms_between(Steady::time_point from, Steady::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// CPU time difference in whole milliseconds; 0 when the counter did not move forward.
std::uint64_t delta_ms(std::uint64_t now, std::uint64_t before) { return now > before ? (now - before) / 10'000 : 0; }

// ---- /proc ----

std::uint64_t ticks_to_100ns(std::uint64_t ticks) {
  // The units per tick are worked out first in whole numbers: at 100 ticks per second one tick is
  // 100,000 units, so 250 ticks give 25,000,000 units, or 2.5 s.
  return ticks * (10'000'000ULL / static_cast<std::uint64_t>(procfs::ticks_per_second()));
}

std::string first_line(std::string s) {
  auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

// Empty text is refused too, so a processor count of just "+" falls back to 1.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class ProcReader final : public ProcessReader {
 public:
  std::optional<std::uint64_t> own_cpu_time() override {
    // The stat file of the process covers its threads together. Time of children that have ended
    // is kept by the kernel in other fields, so it does not mix into the own share.
    const auto st = procfs::read_stat_file("/proc/self/stat");
    if (!st) return std::nullopt;
    return ticks_to_100ns(st->utime + st->stime);
  }

  std::vector<ChildSample> children() override {
    std::vector<ChildSample> out;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const int pid : procfs::all_pids()) {
      const auto st = procfs::read_stat(static_cast<std::uint64_t>(pid));
      // A process can exit between the listing and this read; it is then skipped like one with
      // another parent.
      if (!st || st->ppid != self) continue;
      ChildSample c;
      c.pid = static_cast<std::uint32_t>(pid);
      c.cpu_time = ticks_to_100ns(st->utime + st->stime);
      // Lower-cased because categorize() compares lower-case prefixes. A name that cannot be read
      // becomes empty and is counted under Other.
      c.name = unicode::lower(text::lossy_utf8(procfs::image_name(c.pid).value_or(std::string())));
      out.push_back(std::move(c));
    }
    return out;
  }

  std::uint64_t thread_count() override { return procfs::numeric_entries("/proc/self/task").size(); }

  std::vector<ThreadSample> threads() override {
    std::vector<ThreadSample> out;
    for (const auto& tid : procfs::numeric_entries("/proc/self/task")) {
      const std::string dir = "/proc/self/task/" + tid;
      const auto st = procfs::read_stat_file(dir + "/stat");
      if (!st) continue;
      ThreadSample t;
      t.tid = static_cast<std::uint32_t>(std::stoul(tid));
      t.cpu_time = ticks_to_100ns(st->utime + st->stime);
      // The full name we gave the thread; the kernel keeps only its first 15 bytes.
      std::optional<std::string> name = threads::name_of(static_cast<long>(t.tid));
      // Threads without a registered name fall back to the kernel's comm file, whose text ends in
      // a newline that first_line() cuts off.
      if (!name)
        if (auto comm = io::read_file((dir + "/comm").c_str())) name = first_line(std::move(*comm));
      if (name && !name->empty()) t.description = text::lossy_utf8(*name);
      out.push_back(std::move(t));
    }
    return out;
  }

  std::uint64_t working_set_bytes() override {
    const auto text = io::read_file("/proc/self/statm");
    if (!text) return 0;
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    // The first two fields of statm are total and resident size, both in pages, so the resident
    // count is multiplied by the page size.
    if (!(in >> size >> resident)) return 0;
    long page = sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  }
};

class SteadyClock final : public Clock {
 public:
  Steady::time_point now() override { return Steady::now(); }
  void sleep_for(std::chrono::seconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Category categorize(std::string_view lower_name) {
  // WebKit's helper processes (WebKitWebProcess, WebKitNetworkProcess, ...) are the web view here.
  if (lower_name.starts_with("msedgewebview2") || lower_name.starts_with("webkit")) return Category::Webview;
  if (lower_name.starts_with("lumo-capture")) return Category::Capture;
  if (lower_name.starts_with("cloudflared")) return Category::Tunnel;
  if (lower_name.starts_with("ffmpeg")) return Category::Encoder;
  return Category::Other;
}

std::unique_ptr<ProcessReader> proc_reader() { return std::make_unique<ProcReader>(); }
std::unique_ptr<Clock> system_clock() { return std::make_unique<SteadyClock>(); }

// Never returns 0, which keeps the value usable as a divisor. "+8" gives 8, while " 8", "0" and a
// number beyond 64 bits give 1.
std::uint64_t parse_processor_count(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (!all_digits(v)) return 1;
  std::uint64_t n = 0;
  for (char c : v) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently to a small,
    // plausible count.
    if (n > (UINT64_MAX - digit) / 10) return 1;
    n = n * 10 + digit;
  }
  return n == 0 ? 1 : n;
}

// 3,000 ms of CPU time in a 60,000 ms interval on 4 processors is 1.25 %. On 8 processors a share
// of 5 % therefore means 40 % of one core.
double cpu_share(std::uint64_t delta_ms, std::uint64_t interval_ms, std::uint64_t processors) {
  if (interval_ms == 0 || processors == 0) return 0.0;
  return static_cast<double>(delta_ms) / static_cast<double>(interval_ms) * 100.0 / static_cast<double>(processors);
}

// Units are cut, not rounded: 3599 gives "59m", 3600 gives "1h0m" and 7325 gives "2h2m".
std::string format_uptime(std::uint64_t secs) {
  if (secs > 3599) return fmt::format("{}h{}m", secs / 3600, (secs % 3600) / 60);
  if (secs >= 60) return fmt::format("{}m", secs / 60);
  return fmt::format("{}s", secs);
}

std::string shorten_description(std::string_view text) {
  if (text::char_count(text) <= kMaxDescriptionChars) return std::string(text);
  return std::string(text::first_chars(text, kMaxDescriptionChars)) + "\u2026";
}

std::string start_line() {
  return fmt::format(
      "心跳监测已启动（常规 {}s 一行；越阈线：自身 {}% / 子进程合计 {}% / 线程 +{}，触发后 {}s 密集 {}s）",
      kNormalPeriod.count(), kOwnCpuThreshold, kChildrenCpuThreshold, kThreadGrowthThreshold, kDensePeriod.count(),
      kDenseWindowSecs);
}

Watchdog::Watchdog(Deps deps) : d_(std::move(deps)) {}

std::uint64_t Watchdog::elapsed_secs(Steady::time_point at) const { return ms_between(start_, at) / 1000; }

void Watchdog::start() {
  d_.log("info", start_line());
  start_ = d_.clock->now();
}

std::string Watchdog::thread_text(std::vector<std::pair<ThreadSample, double>> ranked) const {
  // Busiest first, with the lower thread id winning a tie, so that equal shares are cut to the top
  // few in a predictable order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.tid < b.first.tid;
  });
  if (ranked.size() > kTopThreads) ranked.resize(kTopThreads);
  std::string out = "线程Top:";
  for (const auto& [t, share] : ranked) {
    if (t.description) out += fmt::format(" {}={:.1f}%({})", t.tid, share, shorten_description(*t.description));
    else out += fmt::format(" {}={:.1f}%", t.tid, share);
  }
  return out;
}

// Both adds up the shares and moves child_prev_ forward, so it may run only once per cycle; a
// second call would find no time difference left.
Watchdog::ChildShares Watchdog::child_shares(const std::vector<ChildSample>& children, std::uint64_t interval,
                                             std::uint64_t processors) {
  std::array<std::uint64_t, kCategoryCount> cat_ms{};
  ChildShares out;
  std::set<std::uint32_t> seen;
  for (const auto& c : children) {
    const auto cat = static_cast<std::size_t>(categorize(c.name));
    if (auto it = child_prev_.find(c.pid); it != child_prev_.end()) {
      cat_ms[cat] += delta_ms(c.cpu_time, it->second);
      it->second = c.cpu_time;
    } else {
      // A child seen for the first time has nothing to compare with: it is counted, but adds no
      // CPU time until the next cycle.
      child_prev_[c.pid] = c.cpu_time;
    }
    out.count[cat] += 1;
    seen.insert(c.pid);
  }
  // Ended children are dropped, so the map does not grow and a later process given the same id
  // starts afresh.
  std::erase_if(child_prev_, [&](const auto& kv) { return !seen.contains(kv.first); });
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    out.share[i] = cpu_share(cat_ms[i], interval, processors);
    out.total += out.share[i];
  }
  return out;
}

Watchdog::Decision Watchdog::decide(std::uint64_t elapsed, std::int64_t growth, double own_share,
                                    double children_total) {
  // Reaching a threshold exactly counts as crossing it.
  const bool crossed =
      growth >= kThreadGrowthThreshold || own_share >= kOwnCpuThreshold || children_total >= kChildrenCpuThreshold;
  // Uses dense_ as the previous cycle left it; cycle() stores the new value only after this
  // decision.
  const bool window_open = dense_ && elapsed < dense_end_;
  Decision d;
  if (!crossed) {
    if (window_open) {
      d.bracket = "密集窗口内已回落";
      d.sleep = kDensePeriod;
      d.dense_after = true;
    } else if (dense_) {
      // The window has run out and nothing is crossed: this note appears once, as the defaults of
      // the decision switch back to normal reporting.
      d.bracket = "密集监测结束";
    }
    return d;
  }
  d.level = "warn";
  d.sleep = kDensePeriod;
  d.dense_after = true;
  // A crossing inside an open window keeps its end. One at 600 s sets the end to 4200 s, another
  // at 900 s leaves it there, and one at 4200 s opens a new window up to 7800 s.
  if (!window_open) {
    // If several thresholds are crossed together, the note names one: thread growth first, then
    // own CPU, then the children.
    d.bracket = growth >= kThreadGrowthThreshold ? "线程数增长越阈"
                : own_share >= kOwnCpuThreshold  ? "自身 CPU 越阈"
                                                 : "子进程 CPU 越阈";
    dense_end_ = elapsed + kDenseWindowSecs;
  }
  return d;
}

// Moves thread_prev_ forward as it measures, like child_shares() does for children. A thread
// without an earlier reading is listed with 0.0.
std::vector<std::pair<ThreadSample, double>> Watchdog::thread_shares(std::uint64_t interval, std::uint64_t processors) {
  std::vector<std::pair<ThreadSample, double>> ranked;
  std::set<std::uint32_t> seen;
  for (auto& t : d_.reader->threads()) {
    double share = 0.0;
    if (auto it = thread_prev_.find(t.tid); it != thread_prev_.end()) {
      share = cpu_share(delta_ms(t.cpu_time, it->second), interval, processors);
      it->second = t.cpu_time;
    } else {
      thread_prev_[t.tid] = t.cpu_time;
    }
    seen.insert(t.tid);
    ranked.emplace_back(std::move(t), share);
  }
  std::erase_if(thread_prev_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return ranked;
}

std::chrono::seconds Watchdog::cycle() {
  // While switched off, the stored readings stay untouched. One skipped cycle between two normal
  // ones leaves a gap of about 600 s, above the 420 s limit, so the comparison base is then reset.
  if (!d_.enabled()) return kNormalPeriod;

  const auto instant = d_.clock->now();
  const std::uint64_t interval = prev_instant_ ? ms_between(*prev_instant_, instant) : 0;
  const bool window_open_at_start = dense_ && elapsed_secs(instant) < dense_end_;
  const std::uint64_t limit = window_open_at_start ? kMaxIntervalDenseMs : kMaxIntervalMs;

  const auto own = d_.reader->own_cpu_time();
  const auto children = d_.reader->children();

  // A difference needs an earlier instant, an own CPU time that was readable then, and a gap
  // within the limit.
  const bool comparable = prev_instant_ && prev_own_read_ && interval <= limit;
  auto carry_over = [&] {
    prev_instant_ = instant;
    prev_own_ = own.value_or(0);
    prev_own_read_ = own.has_value();
  };

  if (!comparable) {
    // Children get their new base at once, but the thread map is only emptied, so the next
    // measured cycle shows threads at 0.0 %. The thread baseline and the dense window are kept.
    child_prev_.clear();
    for (const auto& c : children) child_prev_[c.pid] = c.cpu_time;
    if (interval > 0) d_.log("info", "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
    thread_prev_.clear();
    carry_over();
    return kNormalPeriod;
  }

  const std::uint64_t processors = parse_processor_count(d_.processors_env());
  // An unreadable own time counts as 0 % here, and carry_over() marks it unread, so the next cycle
  // resets the base instead of comparing with 0.
  const double own_share = own ? cpu_share(delta_ms(*own, prev_own_), interval, processors) : 0.0;
  const ChildShares kids = child_shares(children, interval, processors);
  const std::uint64_t thread_count = d_.reader->thread_count();
  const std::uint64_t ws_mib = d_.reader->working_set_bytes() >> 20;

  const std::uint64_t elapsed = elapsed_secs(d_.clock->now());
  // Taken in the first cycle that can be compared and kept from then on, so slow growth over many
  // cycles adds up: from 30 threads, the limit of 20 is reached at 50.
  if (!baseline_) baseline_ = thread_count;
  const std::int64_t growth = static_cast<std::int64_t>(thread_count) - static_cast<std::int64_t>(*baseline_);
  const Decision decision = decide(elapsed, growth, own_share, kids.total);
  // Always measured so the per-thread map stays current; listed only when dense.
  auto ranked = thread_shares(interval, processors);

  // The indexes follow the order of Category, so a new or moved category must be changed here as
  // well.
  std::string line = fmt::format(
      "心跳 自身={:.1f}% webview={:.1f}%({}) capture={:.1f}%({}) tunnel={:.1f}%({}) encoder={:.1f}%({}) "
      "其他={:.1f}%({}) 线程={} WS={}MB 运行={}",
      own_share, kids.share[0], kids.count[0], kids.share[1], kids.count[1], kids.share[2], kids.count[2],
      kids.share[3], kids.count[3], kids.share[4], kids.count[4], thread_count, ws_mib, format_uptime(elapsed));
  if (decision.dense_after) line += " " + thread_text(std::move(ranked));
  if (decision.bracket) line += fmt::format(" [{}]", *decision.bracket);
  d_.log(decision.level, line);

  dense_ = decision.dense_after;
  carry_over();
  return decision.sleep;
}

void Watchdog::run_forever() {
  start();
  for (;;) d_.clock->sleep_for(cycle());
}

void run_with(std::function<bool()> enabled) {
  Deps deps;
  deps.clock = system_clock();
  deps.reader = proc_reader();
  deps.enabled = std::move(enabled);
  deps.log = [](std::string_view level, std::string_view message) { applog::log(level, "watchdog", message); };
  // The system sets NUMBER_OF_PROCESSORS where the program was first built for; here it usually
  // is not set, so the machine's own count stands in for it.
  deps.processors_env = []() -> std::optional<std::string> {
    // A set variable wins over the detected count, even if its text is unusable;
    // parse_processor_count() then makes it 1, as it does when neither source gives a number.
    if (const char* v = std::getenv("NUMBER_OF_PROCESSORS")) return std::string(v);
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return std::nullopt;
    return std::to_string(n);
  };
  Watchdog(std::move(deps)).run_forever();
}

}  // namespace varo::watchdog

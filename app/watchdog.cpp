#include "app/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "app/sys_text.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/applog.hpp"

namespace varo::watchdog {

namespace {

using Steady = std::chrono::steady_clock;

std::uint64_t ms_between(Steady::time_point from, Steady::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// CPU time difference in whole milliseconds; 0 when the counter did not move forward.
std::uint64_t delta_ms(std::uint64_t now, std::uint64_t before) {
  return now > before ? (now - before) / 10'000 : 0;
}

// ---- /proc ----

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

struct StatFields {
  std::uint32_t ppid = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime
};

// Fields after the command name, which is in parentheses and may itself hold spaces or ')'.
std::optional<StatFields> parse_stat(const std::string& text) {
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok && f.size() < 13) f.push_back(tok);
  // f[0] = state (field 3), f[1] = ppid (4), f[11] = utime (14), f[12] = stime (15).
  if (f.size() < 13) return std::nullopt;
  try {
    StatFields s;
    s.ppid = static_cast<std::uint32_t>(std::stoul(f[1]));
    s.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

std::uint64_t ticks_to_100ns(std::uint64_t ticks) {
  static const long hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return ticks * (10'000'000ULL / static_cast<std::uint64_t>(hz));
}

std::string first_line(std::string s) {
  auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class ProcReader final : public ProcessReader {
 public:
  std::optional<std::uint64_t> own_cpu_time() override {
    auto text = read_small_file("/proc/self/stat");
    if (!text) return std::nullopt;
    auto st = parse_stat(*text);
    if (!st) return std::nullopt;
    return ticks_to_100ns(st->cpu_ticks);
  }

  std::vector<ChildSample> children() override {
    std::vector<ChildSample> out;
    const auto self = static_cast<std::uint32_t>(getpid());
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string pid_text = it->path().filename().string();
      if (!all_digits(pid_text)) continue;
      auto text = read_small_file("/proc/" + pid_text + "/stat");
      if (!text) continue;
      auto st = parse_stat(*text);
      if (!st || st->ppid != self) continue;
      ChildSample c;
      c.pid = static_cast<std::uint32_t>(std::stoul(pid_text));
      if (c.pid == 0) continue;
      c.cpu_time = ticks_to_100ns(st->cpu_ticks);
      c.name = app::text::lower(varo::text::lossy_utf8(image_name(pid_text)));
      out.push_back(std::move(c));
    }
    return out;
  }

  std::uint64_t thread_count() override { return task_ids().size(); }

  std::vector<ThreadSample> threads() override {
    std::vector<ThreadSample> out;
    for (const auto& tid : task_ids()) {
      const std::string dir = "/proc/self/task/" + tid;
      auto text = read_small_file(dir + "/stat");
      if (!text) continue;
      auto st = parse_stat(*text);
      if (!st) continue;
      ThreadSample t;
      t.tid = static_cast<std::uint32_t>(std::stoul(tid));
      t.cpu_time = ticks_to_100ns(st->cpu_ticks);
      // The full name we gave the thread; the kernel keeps only its first 15 bytes.
      std::optional<std::string> name = threads::name_of(static_cast<long>(t.tid));
      if (!name)
        if (auto comm = read_small_file(dir + "/comm")) name = first_line(*comm);
      if (name && !name->empty()) t.description = varo::text::lossy_utf8(*name);
      out.push_back(std::move(t));
    }
    return out;
  }

  std::uint64_t working_set_bytes() override {
    auto text = read_small_file("/proc/self/statm");
    if (!text) return 0;
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    long page = sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  }

 private:
  // The executable's file name; the kernel's short name when the link cannot be read.
  static std::string image_name(const std::string& pid_text) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + pid_text + "/exe", ec);
    if (!ec && !exe.filename().empty()) {
      std::string name = exe.filename().string();
      constexpr std::string_view kDeleted = " (deleted)";
      if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
      return name;
    }
    auto comm = read_small_file("/proc/" + pid_text + "/comm");
    return comm ? first_line(*comm) : std::string();
  }

  static std::vector<std::string> task_ids() {
    std::vector<std::string> ids;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/task", ec), end;
    if (ec) return ids;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      auto name = it->path().filename().string();
      if (all_digits(name)) ids.push_back(std::move(name));
    }
    return ids;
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

std::uint64_t parse_processor_count(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (!all_digits(v)) return 1;
  std::uint64_t n = 0;
  for (char c : v) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 1;
    n = n * 10 + digit;
  }
  return n == 0 ? 1 : n;
}

double cpu_share(std::uint64_t delta_ms, std::uint64_t interval_ms, std::uint64_t processors) {
  if (interval_ms == 0 || processors == 0) return 0.0;
  return static_cast<double>(delta_ms) / static_cast<double>(interval_ms) * 100.0 /
         static_cast<double>(processors);
}

std::string format_uptime(std::uint64_t secs) {
  if (secs > 3599) return fmt::format("{}h{}m", secs / 3600, (secs % 3600) / 60);
  if (secs >= 60) return fmt::format("{}m", secs / 60);
  return fmt::format("{}s", secs);
}

std::string shorten_description(std::string_view text) {
  if (app::text::char_count(text) <= kMaxDescriptionChars) return std::string(text);
  return app::text::first_chars(text, kMaxDescriptionChars) + "\u2026";
}

std::string start_line() {
  return fmt::format("心跳监测已启动（常规 {}s 一行；越阈线：自身 {}% / 子进程合计 {}% / 线程 +{}，触发后 {}s 密集 {}s）",
                     kNormalPeriod.count(), kOwnCpuThreshold, kChildrenCpuThreshold, kThreadGrowthThreshold,
                     kDensePeriod.count(), kDenseWindowSecs);
}

Watchdog::Watchdog(Deps deps) : d_(std::move(deps)) {}

std::uint64_t Watchdog::elapsed_secs(Steady::time_point at) const {
  return ms_between(start_, at) / 1000;
}

void Watchdog::start() {
  d_.log("info", start_line());
  start_ = d_.clock->now();
}

std::string Watchdog::thread_text(std::vector<std::pair<ThreadSample, double>> ranked) const {
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.tid < b.first.tid;
  });
  if (ranked.size() > kTopThreads) ranked.resize(kTopThreads);
  std::string out = "线程Top:";
  for (const auto& [t, share] : ranked) {
    if (t.description)
      out += fmt::format(" {}={:.1f}%({})", t.tid, share, shorten_description(*t.description));
    else
      out += fmt::format(" {}={:.1f}%", t.tid, share);
  }
  return out;
}

std::chrono::seconds Watchdog::cycle() {
  if (!d_.enabled()) return kNormalPeriod;

  const auto instant = d_.clock->now();
  const std::uint64_t interval = prev_instant_ ? ms_between(*prev_instant_, instant) : 0;
  const bool window_open_at_start = dense_ && elapsed_secs(instant) < dense_end_;
  const std::uint64_t limit = window_open_at_start ? kMaxIntervalDenseMs : kMaxIntervalMs;

  const auto own = d_.reader->own_cpu_time();
  const auto children = d_.reader->children();

  const bool comparable = prev_instant_ && prev_own_read_ && interval <= limit;
  auto carry_over = [&] {
    prev_instant_ = instant;
    prev_own_ = own.value_or(0);
    prev_own_read_ = own.has_value();
  };

  if (!comparable) {
    child_prev_.clear();
    for (const auto& c : children) child_prev_[c.pid] = c.cpu_time;
    if (interval > 0) d_.log("info", "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
    thread_prev_.clear();
    carry_over();
    return kNormalPeriod;
  }

  const std::uint64_t processors = parse_processor_count(d_.processors_env());
  const double own_share = own ? cpu_share(delta_ms(*own, prev_own_), interval, processors) : 0.0;

  std::array<std::uint64_t, kCategoryCount> cat_ms{};
  std::array<std::uint64_t, kCategoryCount> cat_count{};
  std::set<std::uint32_t> seen;
  for (const auto& c : children) {
    const auto cat = static_cast<std::size_t>(categorize(c.name));
    if (auto it = child_prev_.find(c.pid); it != child_prev_.end()) {
      cat_ms[cat] += delta_ms(c.cpu_time, it->second);
      it->second = c.cpu_time;
    } else {
      child_prev_[c.pid] = c.cpu_time;
    }
    cat_count[cat] += 1;
    seen.insert(c.pid);
  }
  std::erase_if(child_prev_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::array<double, kCategoryCount> cat_share{};
  double children_total = 0.0;
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    cat_share[i] = cpu_share(cat_ms[i], interval, processors);
    children_total += cat_share[i];
  }

  const std::uint64_t thread_count = d_.reader->thread_count();
  const std::uint64_t ws_mib = d_.reader->working_set_bytes() >> 20;

  // Decision.
  const std::uint64_t elapsed = elapsed_secs(d_.clock->now());
  if (!baseline_) baseline_ = thread_count;
  const std::int64_t growth = static_cast<std::int64_t>(thread_count) - static_cast<std::int64_t>(*baseline_);
  const bool crossed =
      growth >= kThreadGrowthThreshold || own_share >= kOwnCpuThreshold || children_total >= kChildrenCpuThreshold;
  const bool window_open = dense_ && elapsed < dense_end_;

  std::string_view level = "info";
  std::optional<std::string_view> bracket;
  std::chrono::seconds sleep = kNormalPeriod;
  bool dense_after = false;
  if (!crossed) {
    if (window_open) {
      bracket = "密集窗口内已回落";
      sleep = kDensePeriod;
      dense_after = true;
    } else if (dense_) {
      bracket = "密集监测结束";
    }
  } else {
    level = "warn";
    sleep = kDensePeriod;
    dense_after = true;
    if (!window_open) {
      bracket = growth >= kThreadGrowthThreshold ? "线程数增长越阈"
                : own_share >= kOwnCpuThreshold  ? "自身 CPU 越阈"
                                                 : "子进程 CPU 越阈";
      dense_end_ = elapsed + kDenseWindowSecs;
    }
  }

  // Thread ranking: always measured so the per-thread map stays current, listed only when dense.
  std::vector<std::pair<ThreadSample, double>> ranked;
  std::set<std::uint32_t> seen_threads;
  for (auto& t : d_.reader->threads()) {
    double share = 0.0;
    if (auto it = thread_prev_.find(t.tid); it != thread_prev_.end()) {
      share = cpu_share(delta_ms(t.cpu_time, it->second), interval, processors);
      it->second = t.cpu_time;
    } else {
      thread_prev_[t.tid] = t.cpu_time;
    }
    seen_threads.insert(t.tid);
    ranked.emplace_back(std::move(t), share);
  }
  std::erase_if(thread_prev_, [&](const auto& kv) { return !seen_threads.contains(kv.first); });

  std::string line = fmt::format(
      "心跳 自身={:.1f}% webview={:.1f}%({}) capture={:.1f}%({}) tunnel={:.1f}%({}) encoder={:.1f}%({}) "
      "其他={:.1f}%({}) 线程={} WS={}MB 运行={}",
      own_share, cat_share[0], cat_count[0], cat_share[1], cat_count[1], cat_share[2], cat_count[2], cat_share[3],
      cat_count[3], cat_share[4], cat_count[4], thread_count, ws_mib, format_uptime(elapsed));
  if (dense_after) line += " " + thread_text(std::move(ranked));
  if (bracket) line += fmt::format(" [{}]", *bracket);
  d_.log(level, line);

  dense_ = dense_after;
  carry_over();
  return sleep;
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
    if (const char* v = std::getenv("NUMBER_OF_PROCESSORS")) return std::string(v);
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return std::nullopt;
    return std::to_string(n);
  };
  Watchdog(std::move(deps)).run_forever();
}

}  // namespace varo::watchdog

#include "platform/process_control.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/procfs.hpp"

namespace varo::platform::process_control {
namespace fs = std::filesystem;

namespace {

// CAP_SYS_NICE (bit 23) in the effective set, as /proc reports it.
bool has_cap_sys_nice() {
  const auto status = io::read_file("/proc/self/status");
  if (!status) return false;
  const auto at = status->find("CapEff:");
  if (at == std::string::npos) return false;
  const auto bits = std::strtoull(status->c_str() + at + 7, nullptr, 16);
  return (bits >> 23) & 1u;
}

std::unexpected<int> sys_error(int fallback = EPERM) { return std::unexpected(errno ? errno : fallback); }

// ioprio as the kernel packs it: class in the top bits, level below.
constexpr int kIoClassShift = 13;
constexpr int kIoClassRt = 1, kIoClassBe = 2, kIoClassIdle = 3;
constexpr int kIoWhoProcess = 1;
int io_value(int cls, int level) { return (cls << kIoClassShift) | level; }

std::expected<int, int> get_nice(std::uint32_t tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return sys_error();
  return nice;
}

std::expected<void, int> put_nice(std::uint32_t tid, int nice) {
  if (::setpriority(PRIO_PROCESS, tid, nice) != 0) return sys_error();
  return {};
}

// The pid still names the instance that was opened.
std::expected<void, int> check(const ProcessRef& p) {
  const auto now = procfs::creation_filetime(p.pid);
  if (!now || *now != p.creation) return std::unexpected(ESRCH);
  return {};
}

// The nice that most threads share (ties: the main thread's, else the lowest).
std::expected<int, int> common_nice(std::uint32_t pid) {
  std::map<int, int> counts;
  std::optional<int> main_nice;
  for (std::uint32_t tid : procfs::thread_ids(pid)) {
    auto n = get_nice(tid);
    if (!n) continue;  // a thread that just ended
    ++counts[*n];
    if (tid == pid) main_nice = *n;
  }
  if (counts.empty()) return std::unexpected(ESRCH);
  int best = counts.begin()->first, best_count = 0;
  for (auto [nice, count] : counts)
    if (count > best_count || (count == best_count && main_nice && nice == *main_nice)) best = nice, best_count = count;
  return best;
}

// Stand-in records, one per process instance, kept in a small JSON file so that every part of the
// program (and a restart) sees the same values while the process lives.
//
// The record also keeps what each thread had before this program first changed a setting: the
// Windows view (one class, one I/O value, one mask for the whole process) is coarser than what
// Linux keeps per thread, so writing back the value that was read would not give the threads back
// their own nice, I/O class and level, affinity or policy. `seen` is the process-wide value the
// read gave at that moment; writing exactly it gives every thread its own original back.
struct Originals {
  std::int64_t seen = 0;
  std::map<std::uint32_t, std::int64_t> threads;
};

struct StandIn {
  std::uint32_t control = 0;
  std::uint32_t state = 0;
  int page = 5;
  int gpu = 2;
  std::optional<Originals> nice, io, affinity, policy;
  // Per thread whose priority level was changed: `seen` is the level it had, `threads` its own
  // nice then. A level is a range of nice values, so writing the level back alone would not give
  // the thread its own nice.
  std::map<std::uint32_t, Originals> levels;
};

std::mutex g_standin_mu;
std::optional<fs::path> g_standin_dir;
std::map<std::string, StandIn> g_standin_memory;  // when no app folder is known

std::optional<fs::path> standin_file() {
  if (g_standin_dir) return *g_standin_dir / "process-standin.json";
  if (auto dir = paths::app_local_dir()) return *dir / "performance-standin" / "process-standin.json";
  return std::nullopt;
}

std::string standin_key(const ProcessRef& p) { return std::to_string(p.pid) + ":" + std::to_string(p.creation); }

// A damaged set of originals reads as none (the thread values are then only derived, never
// invented).
std::optional<Originals> read_originals(const jsonutil::json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_object()) return std::nullopt;
  auto seen = it->find("seen");
  auto threads = it->find("threads");
  if (seen == it->end() || !seen->is_number_integer() || threads == it->end() || !threads->is_object())
    return std::nullopt;
  Originals o;
  o.seen = seen->get<std::int64_t>();
  for (const auto& [tid, value] : threads->items()) {
    std::uint32_t t = 0;
    const auto [end, ec] = std::from_chars(tid.data(), tid.data() + tid.size(), t);
    if (ec != std::errc{} || end != tid.data() + tid.size() || t == 0 || !value.is_number_integer())
      return std::nullopt;
    o.threads[t] = value.get<std::int64_t>();
  }
  return o;
}

jsonutil::json originals_json(const Originals& o) {
  jsonutil::json threads = jsonutil::json::object();
  for (const auto& [tid, value] : o.threads) threads[std::to_string(tid)] = value;
  return {{"seen", o.seen}, {"threads", std::move(threads)}};
}

std::map<std::string, StandIn> load_standins() {
  auto file = standin_file();
  if (!file) return g_standin_memory;
  std::map<std::string, StandIn> out;
  auto r = jsonutil::read_file(*file);
  if (r.outcome != jsonutil::ReadOutcome::Parsed || !r.value.is_object()) return out;
  for (const auto& [key, v] : r.value.items()) {
    if (!v.is_object()) continue;
    StandIn s;
    auto num = [&](const char* k, auto& field, auto lo, auto hi) {
      auto it = v.find(k);
      if (it != v.end() && it->is_number_integer()) {
        const auto n = it->template get<std::int64_t>();
        if (n >= lo && n <= hi) field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      }
    };
    num("control", s.control, 0LL, 0xFFFFFFFFLL);
    num("state", s.state, 0LL, 0xFFFFFFFFLL);
    num("page", s.page, -2147483648LL, 2147483647LL);
    num("gpu", s.gpu, -2147483648LL, 2147483647LL);
    for (auto [name, field] :
         {std::pair{"nice", &s.nice}, {"io", &s.io}, {"affinity", &s.affinity}, {"policy", &s.policy}})
      *field = read_originals(v, name);
    if (auto lv = v.find("levels"); lv != v.end() && lv->is_object())
      for (const auto& [tid, record] : lv->items()) {
        std::uint32_t t = 0;
        const auto [end, ec] = std::from_chars(tid.data(), tid.data() + tid.size(), t);
        const auto o = read_originals(*lv, tid.c_str());
        if (ec == std::errc{} && end == tid.data() + tid.size() && t != 0 && o && o->threads.count(t)) s.levels[t] = *o;
      }
    out[key] = s;
  }
  return out;
}

std::expected<void, int> store_standins(std::map<std::string, StandIn> all) {
  // Records of processes that have ended go with them.
  std::erase_if(all, [](const auto& kv) {
    std::uint64_t pid = 0, creation = 0;
    if (std::sscanf(kv.first.c_str(), "%" SCNu64 ":%" SCNu64, &pid, &creation) != 2) return true;
    const auto now = procfs::creation_filetime(pid);
    return !now || *now != creation;
  });
  auto file = standin_file();
  if (!file) {
    g_standin_memory = std::move(all);
    return {};
  }
  jsonutil::json doc = jsonutil::json::object();
  for (const auto& [key, s] : all) {
    auto& record = doc[key] = {{"control", s.control}, {"state", s.state}, {"page", s.page}, {"gpu", s.gpu}};
    for (auto [name, field] :
         {std::pair{"nice", &s.nice}, {"io", &s.io}, {"affinity", &s.affinity}, {"policy", &s.policy}})
      if (*field) record[name] = originals_json(**field);
    if (!s.levels.empty()) {
      jsonutil::json levels = jsonutil::json::object();
      for (const auto& [tid, o] : s.levels) levels[std::to_string(tid)] = originals_json(o);
      record["levels"] = std::move(levels);
    }
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (!jsonutil::write_file(*file, doc)) return std::unexpected(EIO);
  return {};
}

StandIn standin(const ProcessRef& p) {
  std::lock_guard lk(g_standin_mu);
  auto all = load_standins();
  auto it = all.find(standin_key(p));
  return it == all.end() ? StandIn{} : it->second;
}

template <class F>
std::expected<void, int> update_standin(const ProcessRef& p, F change) {
  std::lock_guard lk(g_standin_mu);
  auto all = load_standins();
  StandIn& s = all[standin_key(p)];
  change(s);
  return store_standins(std::move(all));
}

// The threads' originals of one setting as recorded before this program first changed it, or
// (second: true) read now when there is no record yet.
template <class ReadThread>
std::pair<Originals, bool> originals_of(const ProcessRef& p, std::optional<Originals> StandIn::*field,
                                        std::int64_t seen, ReadThread read_thread) {
  {
    std::lock_guard lk(g_standin_mu);
    auto all = load_standins();
    if (auto it = all.find(standin_key(p)); it != all.end() && it->second.*field) return {*(it->second.*field), false};
  }
  Originals o{seen, {}};
  for (std::uint32_t tid : procfs::thread_ids(p.pid))
    if (const auto v = read_thread(tid)) o.threads[tid] = *v;
  return {std::move(o), true};
}

// Keeps a first record; a later change keeps the first one, so that what is given back is what
// the user had.
std::expected<void, int> keep(const ProcessRef& p, std::optional<Originals> StandIn::*field, const Originals& o) {
  std::lock_guard lk(g_standin_mu);
  auto all = load_standins();
  StandIn& s = all[standin_key(p)];
  if (s.*field) return {};
  s.*field = o;
  return store_standins(std::move(all));
}

template <class ReadThread>
std::expected<Originals, int> remember(const ProcessRef& p, std::optional<Originals> StandIn::*field, std::int64_t seen,
                                       ReadThread read_thread) {
  auto [o, fresh] = originals_of(p, field, seen, read_thread);
  // Without the record the originals could not be given back: change nothing then.
  if (fresh)
    if (auto r = keep(p, field, o); !r) return std::unexpected(r.error());
  return o;
}

void forget(const ProcessRef& p, std::optional<Originals> StandIn::*field) {
  ignore_failure(update_standin(p, [&](StandIn& s) { s.*field = std::nullopt; }), "performance",
                 "a process that has ended has nothing left to forget");
}

std::optional<std::int64_t> thread_nice(std::uint32_t tid) {
  const auto n = get_nice(tid);
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

std::optional<std::int64_t> thread_ioprio(std::uint32_t tid) {
  const long v = ::syscall(SYS_ioprio_get, kIoWhoProcess, static_cast<int>(tid));
  return v < 0 ? std::nullopt : std::optional<std::int64_t>(v);
}

std::optional<std::int64_t> thread_policy(std::uint32_t tid) {
  const int policy = ::sched_getscheduler(static_cast<pid_t>(tid));
  return policy < 0 ? std::nullopt : std::optional<std::int64_t>(policy);
}

std::optional<std::uint64_t> cpu_mask_of(std::uint32_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) return std::nullopt;
  std::uint64_t mask = 0;
  for (int c = 0; c < 64; ++c)
    if (CPU_ISSET(c, &set)) mask |= 1ull << c;
  return mask;
}

cpu_set_t cpu_set_of(std::uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < 64; ++c)
    if (mask & (1ull << c)) CPU_SET(c, &set);
  return set;
}

bool fair_policy(int policy) {
  const int base = policy & ~SCHED_RESET_ON_FORK;
  return base == SCHED_OTHER || base == SCHED_BATCH;
}

std::int64_t throttling_key(Throttling t) {
  return static_cast<std::int64_t>((std::uint64_t{t.control} << 32) | t.state);
}

std::optional<std::uint64_t> parse_cpu_list(std::string_view text) {
  std::uint64_t mask = 0;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    const auto dash = part.find('-');
    unsigned lo = 0, hi = 0;
    try {
      lo = static_cast<unsigned>(std::stoul(std::string(part.substr(0, dash))));
      hi = dash == std::string_view::npos ? lo : static_cast<unsigned>(std::stoul(std::string(part.substr(dash + 1))));
    } catch (...) {
      return std::nullopt;
    }
    for (unsigned c = lo; c <= hi && c < 64; ++c) mask |= 1ull << c;
  }
  if (mask == 0) return std::nullopt;
  return mask;
}

}  // namespace

std::expected<int, int> class_nice(std::uint32_t priority_class) {
  switch (priority_class) {
    case kIdle: return 19;
    case kBelowNormal: return 10;
    case kNormal: return 0;
    case kAboveNormal: return -5;
    case kHigh: return -10;
    case kRealtime: return -20;
    default: return std::unexpected(EINVAL);
  }
}

std::uint32_t class_of_nice(int nice) {
  if (nice >= 15) return kIdle;
  if (nice >= 5) return kBelowNormal;
  if (nice >= -2) return kNormal;
  if (nice >= -7) return kAboveNormal;
  if (nice >= -15) return kHigh;
  return kRealtime;
}

int nice_of_level(int class_nice, int level) {
  if (level >= 15) return -20;
  if (level <= -15) return 19;
  return std::clamp(class_nice - 2 * level, -20, 19);
}

int level_of_nice(int class_nice, int nice) {
  if (nice == 19 && class_nice < 19) return -15;
  if (nice == -20 && class_nice > -20) return 15;
  return std::clamp((class_nice - nice) / 2, -2, 2);
}

SysResult<ProcessRef> open(std::uint32_t pid, bool for_update) {
  if (pid == 0) return std::unexpected(EINVAL);
  const auto creation = procfs::creation_filetime(pid);
  if (!creation) return std::unexpected(ESRCH);
  if (for_update && ::kill(static_cast<pid_t>(pid), 0) != 0) return sys_error();
  return ProcessRef{pid, *creation};
}

bool alive(const ProcessRef& p) { return check(p).has_value(); }

SysResult<std::uint32_t> priority_class(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  const auto nice = common_nice(p.pid);
  if (!nice) return std::unexpected(nice.error());
  return class_of_nice(*nice);
}

SysResult<void> set_priority_class(const ProcessRef& p, std::uint32_t priority_class) {
  const auto target = class_nice(priority_class);
  if (!target) return std::unexpected(target.error());
  if (auto c = check(p); !c) return c;
  const auto now = common_nice(p.pid);
  if (!now) return std::unexpected(now.error());
  const auto [orig, fresh] = originals_of(p, &StandIn::nice, *now, thread_nice);
  const int orig_common = static_cast<int>(orig.seen);
  // The class the user had: every thread gets its own nice back. Any other class keeps each
  // thread's distance from the nice most threads shared, so that the read-back names the class.
  const bool back = class_of_nice(orig_common) == priority_class;
  std::vector<std::pair<std::uint32_t, int>> plan;  // (thread, nice wanted)
  int lowest = 19;
  for (std::uint32_t tid : procfs::thread_ids(p.pid)) {
    const auto nice = get_nice(tid);
    if (!nice) continue;  // ended meanwhile
    const auto it = orig.threads.find(tid);
    const int offset = it != orig.threads.end() ? static_cast<int>(it->second) - orig_common : *nice - *now;
    int wanted = std::clamp((back ? orig_common : *target) + offset, -20, 19);
    if (it != orig.threads.end()) {
      const int own = static_cast<int>(it->second);
      // Lowering a program never raises one of its threads, raising never lowers one.
      wanted = back ? own : *target >= orig_common ? std::max(wanted, own) : std::min(wanted, own);
    }
    if (wanted == *nice) continue;
    plan.emplace_back(tid, wanted);
    if (wanted < *nice) lowest = std::min(lowest, wanted);
  }
  // Refused before anything is recorded or written: the kernel's answer, not a side effect.
  if (lowest < 19 && !nice_permitted(lowest)) return std::unexpected(EACCES);
  // Nothing moves: still a write, so that the answer says whether this program may change it.
  if (plan.empty()) {
    const auto main_nice = get_nice(p.pid);
    if (!main_nice) return std::unexpected(main_nice.error());
    return put_nice(p.pid, *main_nice);
  }
  if (fresh)
    if (auto r = keep(p, &StandIn::nice, orig); !r) return r;
  std::vector<std::pair<std::uint32_t, int>> done;
  for (const auto& [tid, wanted] : plan) {
    const auto nice = get_nice(tid);
    if (!nice) continue;
    if (auto r = put_nice(tid, wanted); !r) {
      if (r.error() == ESRCH) continue;
      for (auto d = done.rbegin(); d != done.rend(); ++d)
        ignore_failure(put_nice(d->first, d->second), "performance",
                       "undoing a half-made change: a thread that has ended needs no undo");
      return r;
    }
    done.emplace_back(tid, *nice);
  }
  if (back) forget(p, &StandIn::nice);
  return {};
}

SysResult<int> thread_priority(std::uint32_t pid, std::uint32_t tid) {
  const auto cls = common_nice(pid);
  if (!cls) return std::unexpected(cls.error());
  const auto nice = get_nice(tid);
  if (!nice) return std::unexpected(nice.error());
  return level_of_nice(*class_nice(class_of_nice(*cls)), *nice);
}

SysResult<void> set_thread_priority(std::uint32_t pid, std::uint32_t tid, int level) {
  if (level != 15 && level != -15 && (level < -2 || level > 2)) return std::unexpected(EINVAL);
  const auto cls = common_nice(pid);
  if (!cls) return std::unexpected(cls.error());
  const auto ref = open(pid, false);
  if (!ref) return std::unexpected(ref.error());
  const auto now = get_nice(tid);
  if (!now) return std::unexpected(now.error());
  const int class_n = *class_nice(class_of_nice(*cls));
  const auto kept = [&]() -> std::optional<Originals> {
    const StandIn s = standin(*ref);
    const auto it = s.levels.find(tid);
    return it == s.levels.end() ? std::nullopt : std::optional<Originals>(it->second);
  }();
  if (kept && kept->seen == level) {
    if (auto r = put_nice(tid, static_cast<int>(kept->threads.at(tid))); !r) return r;
    ignore_failure(update_standin(*ref, [&](StandIn& s) { s.levels.erase(tid); }), "performance",
                   "the level is restored; the stand-in's record of it is only kept longer");
    return {};
  }
  const int wanted = nice_of_level(class_n, level);
  if (!kept && wanted != *now) {
    // Without the record the thread's own nice could not be given back: change nothing then.
    Originals o{level_of_nice(class_n, *now), {{tid, *now}}};
    if (auto r = update_standin(*ref, [&](StandIn& s) { s.levels.emplace(tid, o); }); !r) return r;
  }
  return put_nice(tid, wanted);
}

bool nice_permitted(int nice) {
  if (has_cap_sys_nice()) return true;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  if (rl.rlim_cur == RLIM_INFINITY) return true;
  const long floor = 20 - static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 40));
  return nice >= floor;
}

int best_permitted_nice(int floor, int current) {
  for (int n = std::max(floor, -20); n < current; ++n)
    if (nice_permitted(n)) return n;
  return current;
}

int settle_calling_thread(int nice) {
  const auto tid = static_cast<std::uint32_t>(::gettid());
  const int now = get_nice(tid).value_or(0);
  const int wanted = now < nice ? std::min(nice, 19) : best_permitted_nice(nice, now);
  if (wanted != now && put_nice(tid, wanted)) return wanted;
  return now;
}

SysResult<int> process_nice(std::uint32_t pid) { return common_nice(pid); }

int lower_own_threads(int from, int to) {
  if (to <= from) return 0;
  std::map<std::uint64_t, std::vector<std::uint64_t>> children;
  for (const int pid : procfs::all_pids())
    if (const auto st = procfs::read_stat(static_cast<std::uint64_t>(pid))) children[st->ppid].push_back(pid);
  int lowered = 0;
  std::vector<std::uint64_t> todo{static_cast<std::uint64_t>(::getpid())};
  while (!todo.empty()) {
    const auto pid = todo.back();
    todo.pop_back();
    for (const std::uint32_t tid : procfs::thread_ids(pid))
      if (get_nice(tid) == from && put_nice(tid, to)) ++lowered;
    if (const auto it = children.find(pid); it != children.end())
      todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  return lowered;
}

SysResult<void> thread_writable(std::uint32_t tid) {
  const auto nice = get_nice(tid);
  if (!nice) return std::unexpected(nice.error());
  return put_nice(tid, *nice);
}

SysResult<std::uint64_t> affinity(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  const auto mask = cpu_mask_of(p.pid);
  if (!mask) return sys_error();
  return *mask;
}

SysResult<void> set_affinity(const ProcessRef& p, std::uint64_t mask) {
  if (mask == 0 || (mask & ~system_cpu_mask()) != 0) return std::unexpected(EINVAL);
  if (auto c = check(p); !c) return c;
  const auto seen = cpu_mask_of(p.pid);
  if (!seen) return sys_error();
  const auto orig = remember(p, &StandIn::affinity, static_cast<std::int64_t>(*seen),
                             [](std::uint32_t tid) -> std::optional<std::int64_t> {
                               const auto m = cpu_mask_of(tid);
                               return m ? std::optional<std::int64_t>(static_cast<std::int64_t>(*m)) : std::nullopt;
                             });
  if (!orig) return std::unexpected(orig.error());
  // The mask that was read: threads pinned on their own get their own masks back.
  const bool back = static_cast<std::uint64_t>(orig->seen) == mask;
  std::vector<std::pair<std::uint32_t, cpu_set_t>> done;
  for (std::uint32_t tid : procfs::thread_ids(p.pid)) {
    cpu_set_t before;
    CPU_ZERO(&before);
    if (::sched_getaffinity(static_cast<pid_t>(tid), sizeof before, &before) != 0) continue;
    const auto it = orig->threads.find(tid);
    const cpu_set_t set = cpu_set_of(back && it != orig->threads.end() ? static_cast<std::uint64_t>(it->second) : mask);
    if (::sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) {
      const int err = errno;
      if (err == ESRCH) continue;
      for (auto& [t, s] : done)
        ignore_failure(::sched_setaffinity(static_cast<pid_t>(t), sizeof s, &s) == 0, "performance",
                       "undoing a half-made change: a thread that has ended needs no undo");
      return std::unexpected(err);
    }
    done.emplace_back(tid, before);
  }
  if (back) forget(p, &StandIn::affinity);
  return {};
}

std::uint64_t system_cpu_mask() {
  if (auto text = io::read_file("/sys/devices/system/cpu/online"))
    if (auto mask = parse_cpu_list(*text)) return *mask;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 1;
  return n >= 64 ? ~0ull : (1ull << n) - 1;
}

SysResult<int> io_priority(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  const long v = ::syscall(SYS_ioprio_get, kIoWhoProcess, static_cast<int>(p.pid));
  if (v < 0) return sys_error();
  const int cls = static_cast<int>(v) >> kIoClassShift, level = static_cast<int>(v) & 7;
  if (cls == kIoClassIdle) return 0;
  if (cls == kIoClassRt) return 3;
  if (cls == kIoClassBe) return level == 0 ? 3 : level <= 4 ? 2 : 1;
  return 2;  // no class of its own: follows the nice value, i.e. normal
}

SysResult<void> set_io_priority(const ProcessRef& p, int value) {
  int v = 0;
  switch (value) {
    case 0: v = io_value(kIoClassIdle, 0); break;
    case 1: v = io_value(kIoClassBe, 7); break;
    case 2: v = io_value(kIoClassBe, 4); break;
    case 3: v = io_value(kIoClassBe, 0); break;
    default: return std::unexpected(EINVAL);
  }
  const auto seen = io_priority(p);
  if (!seen) return std::unexpected(seen.error());
  const auto orig = remember(p, &StandIn::io, *seen, thread_ioprio);
  if (!orig) return std::unexpected(orig.error());
  // The value that was read: each thread gets its own class and level back, "none" (follow the
  // nice) included.
  const bool back = orig->seen == value;
  for (std::uint32_t tid : procfs::thread_ids(p.pid)) {
    const auto it = orig->threads.find(tid);
    const long wanted = back && it != orig->threads.end() ? static_cast<long>(it->second) : v;
    if (::syscall(SYS_ioprio_set, kIoWhoProcess, static_cast<int>(tid), wanted) != 0 && errno != ESRCH)
      return sys_error();
  }
  if (back) forget(p, &StandIn::io);
  return {};
}

SysResult<Throttling> power_throttling(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  const int policy = ::sched_getscheduler(static_cast<pid_t>(p.pid));
  if (policy < 0) return sys_error();
  const bool batch = (policy & ~SCHED_RESET_ON_FORK) == SCHED_BATCH;
  const StandIn s = standin(p);
  Throttling t{s.control, s.state & ~1u};
  if (batch) t.control |= 1, t.state |= 1;
  return t;
}

SysResult<void> set_power_throttling(const ProcessRef& p, Throttling t) {
  const auto seen = power_throttling(p);
  if (!seen) return std::unexpected(seen.error());
  const auto orig = remember(p, &StandIn::policy, throttling_key(*seen), thread_policy);
  if (!orig) return std::unexpected(orig.error());
  // The state that was read: each thread gets its own policy back (a batch thread of a program
  // that was not throttled stays batch).
  const bool back = orig->seen == throttling_key(t);
  const int wanted = (t.control & 1) && (t.state & 1) ? SCHED_BATCH : SCHED_OTHER;
  sched_param param{};
  for (std::uint32_t tid : procfs::thread_ids(p.pid)) {
    const int policy = ::sched_getscheduler(static_cast<pid_t>(tid));
    if (policy < 0) continue;
    // Real-time and idle threads keep what their program chose.
    if (!fair_policy(policy)) continue;
    const auto it = orig->threads.find(tid);
    const int target = back && it != orig->threads.end() && fair_policy(static_cast<int>(it->second))
                           ? static_cast<int>(it->second)
                           : wanted | (policy & SCHED_RESET_ON_FORK);
    if (target == policy) continue;
    if (::sched_setscheduler(static_cast<pid_t>(tid), target, &param) != 0 && errno != ESRCH) return sys_error();
  }
  return update_standin(p, [&](StandIn& s) {
    s.control = t.control, s.state = t.state;
    if (back) s.policy = std::nullopt;
  });
}

SysResult<int> page_priority(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  return standin(p).page;
}

SysResult<void> set_page_priority(const ProcessRef& p, int value) {
  if (auto c = check(p); !c) return c;
  return update_standin(p, [&](StandIn& s) { s.page = value; });
}

SysResult<int> gpu_priority_class(const ProcessRef& p) {
  if (auto c = check(p); !c) return std::unexpected(c.error());
  return standin(p).gpu;
}

SysResult<void> set_gpu_priority_class(const ProcessRef& p, int value) {
  if (auto c = check(p); !c) return c;
  return update_standin(p, [&](StandIn& s) { s.gpu = value; });
}

SysResult<ThreadTimes> thread_times(std::uint32_t pid, std::uint32_t tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  if (auto text = io::read_file((dir + "/schedstat").c_str()))
    if (auto ns = procfs::parse_schedstat_runtime(*text)) return ThreadTimes{0, *ns / 100};
  const auto stat = procfs::read_stat_file(dir + "/stat");
  if (!stat) return std::unexpected(stat.error());
  const auto unit = 10'000'000ull / static_cast<std::uint64_t>(procfs::ticks_per_second());
  return ThreadTimes{stat->stime * unit, stat->utime * unit};
}

std::vector<std::uint32_t> threads(std::uint32_t pid) { return procfs::thread_ids(pid); }

SysResult<std::uint64_t> process_cpu_time(std::uint32_t pid) {
  const auto stat = procfs::read_stat(pid);
  if (!stat) return std::unexpected(stat.error());
  const auto unit = 10'000'000ull / static_cast<std::uint64_t>(procfs::ticks_per_second());
  const unsigned __int128 total = static_cast<unsigned __int128>(stat->utime + stat->stime) * unit;
  return total > ~0ull ? ~0ull : static_cast<std::uint64_t>(total);
}

#ifdef VARO_TEST_BUILD
void set_standin_dir(fs::path dir) {
  std::lock_guard lk(g_standin_mu);
  g_standin_dir = std::move(dir);
}
#endif

}  // namespace varo::platform::process_control

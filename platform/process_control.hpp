#pragma once
// The Windows process and thread scheduling interface as the performance tuner expects it, on what
// Linux has: priority classes and thread priorities are nice values on every thread, affinity is
// sched_setaffinity, I/O priority is ioprio, execution-speed throttling is SCHED_BATCH. Memory page
// priority, GPU scheduling class and the other throttling bits have no Linux counterpart: they live
// in a stand-in record per process instance and have no effect.
//
// Failures carry the errno of the refused call (EACCES when raising needs CAP_SYS_NICE or
// RLIMIT_NICE, ESRCH when the process is gone or is no longer the one that was opened).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace varo::platform::process_control {

template <class T>
using SysResult = std::expected<T, int>;

// Priority class values (as Windows numbers them) and the nice value each stands for.
inline constexpr std::uint32_t kIdle = 64, kBelowNormal = 16384, kNormal = 32, kAboveNormal = 32768, kHigh = 128,
                               kRealtime = 256;
// The nice of a class value; none for a value that is no class.
std::expected<int, int> class_nice(std::uint32_t priority_class);
// The class whose nice range holds `nice` (19…15 idle, 14…5 below normal, 4…−2 normal, −3…−7
// above normal, −8…−15 high, −16…−20 realtime).
std::uint32_t class_of_nice(int nice);
// A thread priority level relative to its class nice, and back: nice = class nice − 2 per level,
// clamped to −20…19; levels 15 and −15 are −20 and 19 whatever the class.
int nice_of_level(int class_nice, int level);
int level_of_nice(int class_nice, int nice);

// A process instance: the pid together with its creation time, so that a reused pid is never
// mistaken for it. Every operation checks the creation time again before it acts.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::uint64_t creation = 0;  // 100-ns units since 1601 (as Windows reports creation)
};
// Opens a process for reading, or for changes (the caller must be allowed to signal it).
SysResult<ProcessRef> open(std::uint32_t pid, bool for_update);
// Whether the instance still runs.
bool alive(const ProcessRef& p);

// The class of the process: the nice most of its threads share, by ranges.
SysResult<std::uint32_t> priority_class(const ProcessRef& p);
// Sets the class on every thread, keeping each thread's offset from the nice most threads had
// before the first change; setting the class that was read then gives every thread its own nice
// back. A refusal puts back the threads already changed.
SysResult<void> set_priority_class(const ProcessRef& p, std::uint32_t priority_class);

// Thread priority levels (−15, −2…2, 15) relative to the owning process's class. Writing back the
// level a thread had before this program first changed it gives the thread its own nice back.
SysResult<int> thread_priority(std::uint32_t pid, std::uint32_t tid);
SysResult<void> set_thread_priority(std::uint32_t pid, std::uint32_t tid, int level);

// Whether this program may change a thread's scheduling (it sets the thread's nice to what it is).
SysResult<void> thread_writable(std::uint32_t tid);
// Whether this process may lower a nice to `nice`: CAP_SYS_NICE, or a RLIMIT_NICE whose floor
// (20 − limit) reaches it. (Raising a nice needs neither.)
bool nice_permitted(int nice);
// The lowest nice in `floor`…`current` this process may give a thread: `floor` with CAP_SYS_NICE,
// else as far as RLIMIT_NICE's floor reaches; `current` when it reaches no lower.
int best_permitted_nice(int floor, int current);
// Gives the calling thread nice `nice`: a thread that runs higher (a lower nice) is put down to it,
// one that runs lower is raised as far towards it as this process may; returns the nice it runs
// at. Threads it starts and programs it runs from now on inherit that nice.
int settle_calling_thread(int nice);
// The nice most threads of a process share (its class as Linux has it); ESRCH when it is gone.
SysResult<int> process_nice(std::uint32_t pid);
// Every thread of this process and of the programs it started (and theirs) that runs at nice
// `from` is put to nice `to` (a lower priority: no right is needed); returns how many were.
int lower_own_threads(int from, int to);

// Affinity of the process (its main thread), and of every thread on write; writing the mask that
// was read before the first change gives every thread its own mask back.
SysResult<std::uint64_t> affinity(const ProcessRef& p);
SysResult<void> set_affinity(const ProcessRef& p, std::uint64_t mask);
// The online CPUs (the first 64), never 0.
std::uint64_t system_cpu_mask();

// I/O priority 0…3 (very low, low, normal, high) = IDLE, best effort 7, 4, 0; writing the value
// that was read before the first change gives every thread its own class and level back.
SysResult<int> io_priority(const ProcessRef& p);
SysResult<void> set_io_priority(const ProcessRef& p, int value);

// Power throttling masks: bit 0 (execution speed) is SCHED_BATCH on every thread; the other bits
// only live in the stand-in record. Writing the state read before the first change gives every
// thread its own policy back.
struct Throttling {
  std::uint32_t control = 0;
  std::uint32_t state = 0;
};
SysResult<Throttling> power_throttling(const ProcessRef& p);
SysResult<void> set_power_throttling(const ProcessRef& p, Throttling t);

// Stand-ins: memory page priority (default 5) and GPU scheduling class (default 2).
SysResult<int> page_priority(const ProcessRef& p);
SysResult<void> set_page_priority(const ProcessRef& p, int value);
SysResult<int> gpu_priority_class(const ProcessRef& p);
SysResult<void> set_gpu_priority_class(const ProcessRef& p, int value);

// CPU time of a thread in 100-ns units (kernel, user); the scheduler's exact run time when the
// kernel keeps it (reported as user time), else the stat file's tick counts.
struct ThreadTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
SysResult<ThreadTimes> thread_times(std::uint32_t pid, std::uint32_t tid);
std::vector<std::uint32_t> threads(std::uint32_t pid);

// Kernel plus user time of a whole process in 100-ns units.
SysResult<std::uint64_t> process_cpu_time(std::uint32_t pid);

#ifdef VARO_TEST_BUILD
// Where the stand-in records live (tests point it at a private folder).
void set_standin_dir(std::filesystem::path dir);
#endif

}  // namespace varo::platform::process_control

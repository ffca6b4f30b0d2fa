#pragma once
// Background processes: the identity checked before every write to one, the process list with its
// fixed name lists, and the primitives the automatic game mode lowers and restores them with.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "performance/process_tuning.hpp"

namespace varo::performance::background_throttle {

struct CandidateIdentity {
  std::string path;
  std::uint64_t creation = 0;
};
Result<CandidateIdentity> process_identity(std::uint32_t pid);
// Fails unless the pid still names the process whose creation time was recorded.
Status check_unchanged(std::uint64_t expected_creation, std::uint32_t pid);

}  // namespace varo::performance::background_throttle

namespace varo::performance::auto_mode {

inline constexpr std::string_view kHardExcludedReason = "反作弊/系统/安全软件/启动器，硬编码排除";

// Test builds can keep the automatic game mode and the game search to one process tree
// (VARO_TEST_AUTO_MODE_SCOPE=<pid>): CI runs as root, where a pass would lower any busy process
// of the machine. Always true in other builds.
bool in_test_scope(std::uint32_t pid);

// Never touched, and shown as excluded.
bool hard_excluded(std::string_view name);
// Never touched, but not shown as excluded.
bool companion_process(std::string_view name);
// Whether a process is on either list by its list name, its kernel name or its executable's name.
bool spared_process(std::uint32_t pid, std::string_view name);
// Whether a process runs as this program's user: another user's processes are never lowered,
// also when this program runs as root.
bool owned_by_us(std::uint32_t pid);

// One running process as the process list names it: a Wine program by its own executable name,
// any other by its executable's file name (the kernel's name when that cannot be read); invalid
// UTF-8 replaced, at most 260 UTF-16 units.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
};
std::string list_name(std::uint32_t pid);
// Every process in pid order; fails when /proc cannot be read.
Result<std::vector<ProcessEntry>> process_snapshot();

struct BackgroundProcess {
  std::string name;
  std::uint32_t pid = 0;
  bool excluded = false;
  std::optional<std::string> reason;
};
// Candidates of a snapshot: pid 0 and `own_pid` left out, names marked, sorted by lower-cased name
// (stable).
std::vector<BackgroundProcess> candidates(const std::vector<ProcessEntry>& snapshot, std::uint32_t own_pid);
std::vector<BackgroundProcess> check_suppressible();
nlohmann::ordered_json background_list_json(const std::vector<BackgroundProcess>& list);

// Processor time of a process between two samples, relative to one logical processor.
struct CpuSample {
  std::uint64_t cpuTime = 0;
  std::uint64_t sampledAtUnixMs = 0;
};
enum class CpuOutcome { Unavailable, First, Measured };
struct CpuReading {
  CpuOutcome outcome = CpuOutcome::Unavailable;
  double percent = 0;
  std::optional<CpuSample> sample;
};
CpuReading cpu_reading(std::optional<std::uint64_t> cpu_time, std::uint64_t now_unix_ms,
                       const std::optional<CpuSample>& previous);
CpuReading sample_cpu_percent(std::uint32_t pid, const std::optional<CpuSample>& previous);

// A lowered process as the suppression journal keeps it.
struct SuppressionEntry {
  std::uint32_t pid = 0;
  std::string exeName;
  std::uint64_t creationTime = 0;
  std::string originalPriority;
  bool throttleManaged = false;
  std::string originalThrottle;
  bool operator==(const SuppressionEntry&) const = default;
};

Result<process::Handle> open_verified(std::uint32_t pid, std::uint64_t expected_creation);
// Puts one lowered process back; true when it is gone (exited, or its pid is another process's).
// A process list that cannot be read is an error: the entry must be kept.
Result<bool> restore_entry(const SuppressionEntry& entry);
// The same with the process list taken by `snapshot`.
using SnapshotFn = Result<std::vector<ProcessEntry>> (*)();
Result<bool> restore_entry(const SuppressionEntry& entry, SnapshotFn snapshot);

struct SkippedProcess {
  std::string name;
  std::string reason;
};
// What the automatic game mode keeps in memory only.
struct SuppressionActivity {
  std::vector<SkippedProcess> skippedRecent;  // at most 20, oldest first
  std::uint64_t visibleWindowExempt = 0;
  std::map<std::uint32_t, std::uint32_t> failureCounts;
  std::map<std::uint32_t, std::uint32_t> busyStreaks;
  std::map<std::uint32_t, std::uint32_t> idleStreaks;
  std::map<std::uint32_t, CpuSample> cpuSamples;
  std::map<std::uint32_t, std::uint32_t> restoreAttempts;
  std::map<std::uint32_t, std::uint64_t> lastRestoreAttemptAtUnixMs;
  std::optional<std::string> lastError;
  std::uint64_t lastErrorAtUnixMs = 0;
};
// The one record and its lock (a template's own statics would give every caller a record of its own).
std::mutex& activity_mutex();
SuppressionActivity& activity_record();
// Runs fn on the one record under its lock (created empty on first use).
template <class F>
auto with_activity(F&& fn) {
  std::lock_guard lk(activity_mutex());
  return fn(activity_record());
}
// Stores a sample, returning the one it replaces; the caller holds the record's lock.
std::optional<CpuSample> store_cpu_sample(SuppressionActivity& activity, std::uint32_t pid, CpuSample sample);

}  // namespace varo::performance::auto_mode

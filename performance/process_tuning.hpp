#pragma once
// The tuner's only road to a process's scheduling settings and to the game's identity. Small
// operations, one system call each with its checks and its user-facing text; nothing here decides
// about plans. A process is "opened" as a checked instance (pid and creation time) so that a reused
// pid is never taken for the process that was identified.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "performance/capability.hpp"
#include "platform/process_control.hpp"

namespace varo::performance::process {

using Handle = platform::process_control::ProcessRef;

// "（errno N：<the error's text>）" for the errno of a refused call, or nothing for 0.
std::string win32_suffix(int code);

// Why a raise was refused, as an ordinary user meets it: Linux lets a program raise a priority
// only with CAP_SYS_NICE or a RLIMIT_NICE that reaches that far.
std::string raise_refused_text(std::uint32_t pid);

// The two executable names of the game, compared without regard to ASCII case.
bool is_game_name(std::string_view file_name);

// ---- Identity -------------------------------------------------------------------------------
struct PathAndCreation {
  std::string path;
  std::uint64_t creation = 0;
};
// The executable path (the resolved image when it bears a game name, else a Wine program's own
// path from its first argument, Z:\ mapped to /) and the creation time.
Result<PathAndCreation> image_path_and_creation(const Handle& handle);
// Path and creation time of a pid that runs one of the game's executables.
Result<PathAndCreation> varo_executable_path(std::uint32_t pid);
// Same creation time, and paths equal but for the case of ASCII letters.
bool same_identity(std::string_view path_a, std::uint64_t creation_a, std::string_view path_b,
                   std::uint64_t creation_b);
// The guard before each write to the game.
Status verify_identity(std::uint32_t pid, std::string_view expected_path, std::uint64_t expected_creation);

// The identity a journal recorded.
struct RecordedIdentity {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> path;
  std::optional<std::uint64_t> creation;
};
// Whether a change of a recorded transaction may still be restored: game-process changes of a game
// that has gone (or whose pid another process took) may not.
bool change_restorable(Capability capability, std::string_view target, const RecordedIdentity& recorded);
// Keeps, in order, the changes that may still be restored (each needs .capability and .target).
template <class Change>
std::vector<Change> restorable_changes(const std::vector<Change>& changes, const RecordedIdentity& recorded) {
  std::vector<Change> out;
  for (const auto& c : changes)
    if (change_restorable(c.capability, c.target, recorded)) out.push_back(c);
  return out;
}

// ---- Game process settings --------------------------------------------------------------------
struct TrustedIdentity {
  std::uint32_t pid = 0;
  std::string path;
  std::uint64_t creation = 0;
};
// The game process opened for QoS changes after checking it is the trusted instance.
Result<Handle> open_game_for_qos(const std::optional<TrustedIdentity>& trusted, std::uint32_t pid);
// Information classes of the QoS values.
inline constexpr int kIoPriorityClass = 33;
inline constexpr int kPagePriorityClass = 39;
Result<std::string> query_qos(const Handle& handle, int info_class);
Status set_qos(const Handle& handle, int info_class, std::int32_t value);
Status set_game_power_throttling(const Handle& handle, std::uint32_t control, std::uint32_t state);
Result<std::pair<std::uint32_t, std::uint32_t>> read_game_power_throttling(const Handle& handle);
Status set_gpu_priority(const Handle& handle, std::int32_t value);
Result<std::int32_t> read_gpu_priority(const Handle& handle);

// Priority class by name: idle, below_normal, normal, above_normal, high, realtime.
std::optional<std::uint32_t> priority_class_value(std::string_view name);
std::optional<std::string_view> priority_class_name(std::uint32_t value);
Status set_priority_class(std::uint32_t pid, std::string_view name);
// The class of a process by name (the read counterpart of set_priority_class).
Result<std::string> read_priority_class_name(std::uint32_t pid);

// The CPUs "all available" stands for: the online ones that this program was given (the user who
// pinned it pinned what it starts) or that the game already runs on, never 0. Resetting a game to
// them never moves it off a core it had nor onto one that neither was given.
Result<std::uint64_t> available_cpu_mask(std::uint32_t pid);
Result<std::uint64_t> read_affinity_mask(std::uint32_t pid);
Status set_affinity_mask(std::uint32_t pid, std::uint64_t mask);

// A decimal i32 (optional sign, no blanks) within [min, max]: "{label}值无效" / "{label}超出白名单".
Result<std::int32_t> parse_bounded_value(std::string_view text, std::int32_t min, std::int32_t max,
                                         std::string_view label);

// ---- Background processes -----------------------------------------------------------------------
Result<Handle> open_for_update(std::uint32_t pid);
Result<std::string> read_priority_class(const Handle& handle);
Status write_priority_class(const Handle& handle, std::string_view text);
struct ThrottleMasks {
  std::uint32_t control = 0;
  std::uint32_t state = 0;
  bool operator==(const ThrottleMasks&) const = default;
};
std::string render_power_throttling(ThrottleMasks masks);
Result<ThrottleMasks> parse_power_throttling(std::string_view text);
Result<std::string> read_power_throttling(const Handle& handle);
Status write_power_throttling(const Handle& handle, std::uint32_t control, std::uint32_t state);
Status set_background_throttling(std::uint32_t pid, std::string_view text);
Status set_background_priority(std::uint32_t pid, std::string_view text);

// ---- Frame threads --------------------------------------------------------------------------------
struct Times {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
using ThreadTimesSample = std::unordered_map<std::uint32_t, Times>;
using ThreadShares = std::vector<std::pair<double, std::uint32_t>>;  // (percent of one CPU, tid)
inline constexpr double kFrameThreadThreshold = 15.0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr std::int32_t kThreadPriorityErrorReturn = 2147483647;

Result<ThreadTimesSample> sample_thread_times(std::uint32_t pid);
// Shares of the threads present in both samples over a window of `window_ms` (at least 1).
ThreadShares thread_shares(const ThreadTimesSample& first, const ThreadTimesSample& second, std::uint64_t window_ms);
// Two samples 200 ms apart; blocks for that long.
Result<ThreadShares> sample_thread_cpu(std::uint32_t pid);
int frame_thread_count(std::string_view executable);
Result<std::vector<std::uint32_t>> pick_frame_threads(const ThreadShares& shares, int count);
Result<std::vector<std::uint32_t>> find_writable_frame_threads(std::uint32_t pid, std::string_view executable);
Result<std::int32_t> read_thread_priority(std::uint32_t tid);
Status set_thread_priority_checked(std::uint32_t tid, std::int32_t priority);
std::string format_thread_priorities(const std::vector<std::pair<std::uint32_t, std::int32_t>>& pairs);

}  // namespace varo::performance::process

namespace varo::performance {

// The running game as the scan found it: all four values, or none of them.
struct GameProcessIdentity {
  bool running = false;
  std::optional<std::uint32_t> processId;
  std::optional<std::string> executable;  // "r5varo.exe" or "r5varo_dx12.exe"
  std::optional<std::string> executablePath;
  std::optional<std::uint64_t> creationTime;
};
nlohmann::ordered_json identity_json(const GameProcessIdentity& id);

namespace auto_mode {
// The game's name of a process in the list: its kernel name, or a Wine program's own executable
// name; none when it runs no game executable.
std::optional<std::string> game_name(std::uint32_t pid);
// The first of `pids` that runs a game executable, with its identity; not running when there is
// none or the first one's identity cannot be read.
GameProcessIdentity find_varo_process_among(const std::vector<std::uint32_t>& pids);
GameProcessIdentity find_varo_process();
}  // namespace auto_mode

}  // namespace varo::performance

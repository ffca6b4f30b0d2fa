#pragma once
// Process identity from /proc: a process's creation time as 100-ns units since 1601
// (the form the parent passes back), liveness and the process tree.

#include <cstdint>
#include <optional>
#include <set>

#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

// Creation time of `pid`, or the error (as an HRESULT) of reading it.
struct CreationTimeResult {
  HRESULT error = 0;
  std::uint64_t value = 0;
};
CreationTimeResult ReadProcessCreationTime(std::uint64_t pid);

// Success when the process still has this creation time; 0x8007000D for a mismatch or 0.
HRESULT VerifyProcessCreationTime(std::uint64_t pid, std::uint64_t creation_time);

// Boot time in 100-ns units since 1601 (from /proc/stat) plus ticks since boot.
std::uint64_t FileTimeFromBootTicks(std::uint64_t boot_seconds, std::uint64_t ticks, long ticks_per_second);

// The process and all its descendants (reads the parent of every process in /proc).
std::set<std::uint32_t> ProcessTree(std::uint32_t root);

// Monotonic clock in 100-ns units.
std::uint64_t MonotonicNow100ns();

// A watch that becomes readable when the process ends (pidfd); -1 when unavailable.
int OpenProcessWatch(std::uint32_t pid);
// True when the process behind the watch (or the pid) has ended.
bool ProcessEnded(int watch_fd, std::uint32_t pid, std::uint64_t creation_time);

}  // namespace lumo::capture

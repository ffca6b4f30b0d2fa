#include "capture_helper/process_identity.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/procfs.hpp"

namespace lumo::capture {
namespace {

// A process that is gone reads as "no such process", as an open of its handle would fail.
HRESULT HresultOfStatError(int error) {
  if (error == ENOENT || error == 0) error = ESRCH;
  return HresultFromErrno(error);
}

}  // namespace

std::uint64_t FileTimeFromBootTicks(std::uint64_t boot_seconds, std::uint64_t ticks, long ticks_per_second) {
  return varo::procfs::filetime_from_boot_ticks(boot_seconds, ticks, ticks_per_second);
}

CreationTimeResult ReadProcessCreationTime(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return {HresultFromWin32(win32::kInvalidParameter), 0};
  const auto stat = varo::procfs::read_stat(pid);
  if (!stat) {
    // Unreadable text (the process ended while its file was read) is bad data, like a field missing.
    if (stat.error() == EINVAL) return {HresultFromWin32(win32::kInvalidData), 0};
    return {HresultOfStatError(stat.error()), 0};
  }
  const auto boot = varo::procfs::boot_time_seconds();
  if (!boot) return {HresultFromWin32(win32::kInvalidData), 0};
  return {0, FileTimeFromBootTicks(*boot, stat->start_ticks, varo::procfs::ticks_per_second())};
}

HRESULT VerifyProcessCreationTime(std::uint64_t pid, std::uint64_t creation_time) {
  const auto ct = ReadProcessCreationTime(pid);
  if (ct.error < 0) return ct.error;
  if (ct.value == 0 || ct.value != creation_time) return HresultFromWin32(win32::kInvalidData);
  return 0;
}

std::set<std::uint32_t> ProcessTree(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const int pid : varo::procfs::all_pids()) {
    const auto stat = varo::procfs::read_stat(static_cast<std::uint64_t>(pid));
    if (stat) children.emplace(stat->ppid, static_cast<std::uint32_t>(pid));
  }
  std::set<std::uint32_t> tree{root};
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const auto p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

std::uint64_t MonotonicNow100ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

int OpenProcessWatch(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  return -1;
#endif
}

bool ProcessEnded(int watch_fd, std::uint32_t pid, std::uint64_t creation_time) {
  if (watch_fd >= 0) {
    // The process descriptor turns readable when the process ends; nothing else to read.
    pollfd p{watch_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }
  // A zombie still has /proc entries; its state letter tells.
  const auto stat = varo::procfs::read_stat(pid);
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return VerifyProcessCreationTime(pid, creation_time) != 0;
}

}  // namespace lumo::capture

#include "capture_helper/process_identity.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lumo::capture {
namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;

std::optional<std::uint64_t> BootSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key && key == "btime" && ls >> value) return value;
  }
  return std::nullopt;
}

// Fields after the command name of /proc/<pid>/stat; errno set on failure.
bool ReadStatFields(std::uint64_t pid, std::string& after_comm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) {
    errno = errno ? errno : ESRCH;
    if (errno == ENOENT) errno = ESRCH;
    return false;
  }
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  after_comm = line.substr(close + 1);
  return true;
}

}  // namespace

std::uint64_t FileTimeFromBootTicks(std::uint64_t boot_seconds, std::uint64_t ticks, long ticks_per_second) {
  const auto tps = static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  return kUnixEpochAsFileTime + boot_seconds * 10'000'000ull + (ticks / tps) * 10'000'000ull +
         (ticks % tps) * 10'000'000ull / tps;
}

CreationTimeResult ReadProcessCreationTime(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return {HresultFromWin32(win32::invalid_parameter), 0};
  errno = 0;
  std::string rest;
  if (!ReadStatFields(pid, rest)) return {HresultFromErrno(errno), 0};
  std::istringstream fields(rest);
  std::string field;
  // After the command name: state is field 3; start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return {HresultFromWin32(win32::invalid_data), 0};
  }
  const auto boot = BootSeconds();
  if (!boot) return {HresultFromWin32(win32::invalid_data), 0};
  return {0, FileTimeFromBootTicks(*boot, std::stoull(field), sysconf(_SC_CLK_TCK))};
}

HRESULT VerifyProcessCreationTime(std::uint64_t pid, std::uint64_t creation_time) {
  const auto ct = ReadProcessCreationTime(pid);
  if (ct.error < 0) return ct.error;
  if (ct.value == 0 || ct.value != creation_time) return HresultFromWin32(win32::invalid_data);
  return 0;
}

std::set<std::uint32_t> ProcessTree(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (!end || *end != '\0' || pid == 0) continue;
      std::string rest;
      if (!ReadStatFields(pid, rest)) continue;
      std::istringstream fields(rest);
      std::string state;
      std::uint32_t ppid = 0;
      if (fields >> state >> ppid) children.emplace(ppid, static_cast<std::uint32_t>(pid));
    }
    ::closedir(dir);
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
  std::string rest;
  if (!ReadStatFields(pid, rest)) return true;
  std::istringstream fields(rest);
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return true;
  return VerifyProcessCreationTime(pid, creation_time) != 0;
}

}  // namespace lumo::capture

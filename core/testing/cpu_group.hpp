#pragma once
// A CPU control group of a test's own, for a stand-in whose threads must get the processor shares
// they ask for while busy loops of the same user fill every core: CFS gives each runnable thread its
// turn, so a thread that asks for 15 % of a core gets it late, then catches up in a burst, and a
// 200 ms window of it reads anything. The group sits at the top of the cpu hierarchy with the highest
// weight the kernel takes, so its members run when they ask. Members are moved in by pid (their
// later children follow them) and go back to where they were when the holder ends; the group is then
// removed. The cpu controller of cgroup v2 (cpu.weight) where it is mounted, else the v1 cpu
// hierarchy (cpu.shares). Making a group needs root.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace varo::testing {

class CpuGroup {
 public:
  static Result<std::unique_ptr<CpuGroup>> create() {
    const auto place = find_cpu_hierarchy();
    if (!place) return fail(place.error());
    std::unique_ptr<CpuGroup> g(new CpuGroup);
    g->home_ = place->home;
    g->dir_ = place->mount / ("varo-test-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!std::filesystem::create_directory(g->dir_, ec) && ec)
      return fail("cannot make " + g->dir_.string() + ": " + ec.message());
    g->made_ = true;
    if (auto w = write_value(g->dir_ / place->weight_file, place->weight); !w) return fail(w.error());
    return g;
  }

  // Moves a whole process (every thread of it) into the group.
  Status add(pid_t pid) { return write_value(dir_ / "cgroup.procs", std::to_string(pid)); }

  ~CpuGroup() {
    if (!made_) return;
    // Everyone still in it goes home (children that joined by birth too); exited ones leave by
    // themselves. The removal waits, bounded, for the kernel to let go of members that are ending.
    for (int round = 0; round < 100; ++round) {
      std::ifstream in(dir_ / "cgroup.procs");
      std::string pid;
      while (in >> pid) (void)write_value(home_ / "cgroup.procs", pid);
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  CpuGroup(const CpuGroup&) = delete;
  CpuGroup& operator=(const CpuGroup&) = delete;

 private:
  CpuGroup() = default;

  struct Place {
    std::filesystem::path mount, home;
    std::string weight_file, weight;
  };

  // One value per write: cgroup files take one pid or one number a call.
  static Status write_value(const std::filesystem::path& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + file.string() + ": " + std::strerror(errno));
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    const int err = errno;
    ::close(fd);
    if (!ok) return fail("cannot write " + value + " to " + file.string() + ": " + std::strerror(err));
    return {};
  }

  static bool has_word(const std::string& list, char sep, const std::string& word) {
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, sep);)
      if (item == word) return true;
    return false;
  }

  // The mount point of the hierarchy that carries the cpu controller and this process's group in it.
  static Result<Place> find_cpu_hierarchy() {
    std::string v1_mount, v2_mount;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      // id parent dev root mountpoint options [tags] - fstype source superoptions
      std::istringstream f(line);
      std::string id, parent, dev, root, point, options, word;
      f >> id >> parent >> dev >> root >> point >> options;
      while (f >> word && word != "-") {
      }
      std::string fstype, source, super;
      f >> fstype >> source >> super;
      if (root != "/") continue;
      if (fstype == "cgroup2" && v2_mount.empty()) {
        std::ifstream c(point + "/cgroup.controllers");
        std::string controllers((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
        std::istringstream words(controllers);
        for (std::string w; words >> w;)
          if (w == "cpu") v2_mount = point;
      }
      if (fstype == "cgroup" && v1_mount.empty() && has_word(super, ',', "cpu")) v1_mount = point;
    }
    // This process's own group in that hierarchy: "0::/path" in v2, "N:cpu,cpuacct:/path" in v1.
    std::ifstream own("/proc/self/cgroup");
    std::string v1_home, v2_home;
    for (std::string line; std::getline(own, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_home = path;
      else if (has_word(controllers, ',', "cpu")) v1_home = path;
    }
    const auto under = [](const std::string& mount, const std::string& path) {
      return std::filesystem::path(mount) / std::filesystem::path(path).relative_path();
    };
    if (!v2_mount.empty() && !v2_home.empty()) return Place{v2_mount, under(v2_mount, v2_home), "cpu.weight", "10000"};
    if (!v1_mount.empty() && !v1_home.empty()) return Place{v1_mount, under(v1_mount, v1_home), "cpu.shares", "262144"};
    return fail("no cpu controller is mounted here");
  }

  std::filesystem::path dir_, home_;
  bool made_ = false;
};

}  // namespace varo::testing

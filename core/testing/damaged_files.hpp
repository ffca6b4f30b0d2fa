#pragma once
// What can stand under the name of a file the program reads: the damages the file tests plant, and
// a load run so that a reader that waits on a FIFO fails its test instead of hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varo::testing {

enum class Damage { Fifo, Huge, Folder, Garbage, LinkLoop, DevZero, Unreadable, Cut, OtherType, Empty };

// The nine of every file table (Garbage is the state files' own tenth).
inline const std::vector<Damage> kNineDamages = {Damage::Fifo,    Damage::Folder,    Damage::Huge,
                                                 Damage::DevZero, Damage::LinkLoop,  Damage::Unreadable,
                                                 Damage::Cut,     Damage::OtherType, Damage::Empty};

inline const char* damage_name(Damage d) {
  switch (d) {
    case Damage::Fifo: return "FIFO";
    case Damage::Huge: return "300 MiB";
    case Damage::Folder: return "folder";
    case Damage::Garbage: return "garbage";
    case Damage::LinkLoop: return "link loop";
    case Damage::DevZero: return "link to /dev/zero";
    case Damage::Unreadable: return "unreadable";
    case Damage::Cut: return "cut JSON";
    case Damage::OtherType: return "JSON of another type";
    case Damage::Empty: return "empty";
  }
  return "";
}

// Damage to what a file holds, not to what stands under its name.
inline bool content_damage(Damage d) {
  return d == Damage::Garbage || d == Damage::Cut || d == Damage::OtherType || d == Damage::Empty;
}

// The user the unreadable file keeps out. Root passes every mode bit, so a test run as root reads
// through a thread whose file-system user is another one (which drops root's file capabilities
// for that thread alone); the folder is that user's, so what a reader sets aside it can move.
inline constexpr uid_t kOtherUser = 65534;

inline void plant(Damage d, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  fs::create_directories(file.parent_path());
  switch (d) {
    case Damage::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case Damage::Huge: {
      // Sparse: no disk used, and a reader that read it whole would hold 300 MiB.
      { std::ofstream(file) << "{\"enabled\":true}"; }
      fs::resize_file(file, 300u << 20);
      break;
    }
    case Damage::Folder:
      fs::create_directories(file);
      { std::ofstream(file / "inside") << "kept"; }
      break;
    case Damage::Garbage: std::ofstream(file) << "\x01 not a document {"; break;
    // A link to itself fails every open (ELOOP).
    case Damage::LinkLoop: fs::create_symlink(file.filename(), file); break;
    case Damage::DevZero: fs::create_symlink("/dev/zero", file); break;
    case Damage::Unreadable: {
      std::ofstream(file) << "{\"enabled\":true}";
    }
      fs::permissions(file, fs::perms::none);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.parent_path().c_str(), kOtherUser, kOtherUser), 0);
        // The other user must reach the folder: the test's own folders are private to root.
        const fs::path top = fs::temp_directory_path();
        for (fs::path p = file.parent_path(); p != top && p.has_relative_path(); p = p.parent_path())
          fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
      }
      break;
    case Damage::Cut: std::ofstream(file) << "{\"enabled\":tr"; break;
    case Damage::OtherType: std::ofstream(file) << "[1,2,3]"; break;
    case Damage::Empty: std::ofstream(file).flush(); break;
  }
}

// Runs `load` on a thread of its own, as the other user for an unreadable file. A load still
// running after a generous bound is held by the FIFO when that FIFO has a reader: opening its
// writing end then succeeds, and closing it again lets the load go on, so the test never hangs on
// the fault it looks for.
inline void load_without_hanging(const std::function<void()>& load, Damage d, const std::filesystem::path& file) {
  const bool as_other = d == Damage::Unreadable && ::geteuid() == 0;
  auto done = std::async(std::launch::async, [&] {
    // The raw call: glibc's setfsuid would change every thread of the process.
    if (as_other) ::syscall(SYS_setfsuid, kOtherUser);
    load();
    if (as_other) ::syscall(SYS_setfsuid, 0);
  });
  while (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    if (d != Damage::Fifo) continue;
    const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) {
      ADD_FAILURE() << "the load waits on the FIFO";
      ::close(w);
    }
  }
  done.get();
}

// The files set aside beside `file` ("<name>.corrupt-…", "<stem>.corrupt-….json").
inline std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::string stem = file.stem().string();
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(stem + ".") &&
        (name.find("corrupt-") != std::string::npos || name.find("unreadable-") != std::string::npos))
      out.push_back(e.path());
  }
  return out;
}

// The process's peak resident memory since the last reset, in KiB: a load that held a 300 MiB
// file raises it by that much, whichever reader it used.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace varo::testing

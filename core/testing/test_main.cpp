// The main of every test program. Tests run in private folders: HOME and the XDG data, config,
// cache and state folders point into a fresh temporary folder before any test starts, so no test
// writes into the real user's folders, and the log writer (which fixes its folder at its first
// line) logs into this run's own folder. TMPDIR points there too, so the folders, certificates and
// servers' files a test (or a fixture kept for the whole program) makes in "the temporary folder"
// go with it. The folder is removed at the end, however the program ends: normally, or by
// std::quick_exit, which the network fixtures use to skip the static destructors.
// The user's session bus is out of reach (no address, a private runtime folder): no test talks to
// the user's keyring or desktop. Tests that put programs on a display start a bus of their own or
// name one nobody listens on, so nothing autolaunches a bus that outlives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/applog.hpp"
#include "core/testing/log_lines.hpp"

// Held until the process ends. Outside the unnamed namespace: the pointer is kept where a leak
// checker finds it, not optimised away as a store nobody reads.
varo::applog::testing::WriterLockHold* g_writer_held_to_the_end = nullptr;

namespace {
namespace fs = std::filesystem;
fs::path g_root;
pid_t g_owner = 0;

// Each test reads the main log from where it stood when the test began.
class LogStartMark : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { varo::testing::mark_test_start(); }
};

// Runs at the program's exit, after main's own objects are gone. A forked child that ends by
// exit() leaves its parent's folder alone.
void remove_root() {
  if (::getpid() != g_owner) return;
  // A detached log writer may still write a late line, and make its folder again, while the
  // folder goes, leaving part of it behind: the lines queued are written first, and none after.
  varo::applog::flush_writer(varo::applog::Queue::File, std::chrono::milliseconds(200));
  varo::applog::flush_writer(varo::applog::Queue::Debug, std::chrono::milliseconds(200));
  varo::applog::testing::pause_file_writer(true);
  if (!g_writer_held_to_the_end) g_writer_held_to_the_end = new varo::applog::testing::WriterLockHold;
  std::error_code ec;
  fs::remove_all(g_root, ec);
}
}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "varo-test-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return 2;
  g_root = tmpl;
  g_owner = ::getpid();
  const fs::path& root = g_root;
  std::atexit(remove_root);
  std::at_quick_exit(remove_root);
  const struct {
    const char* name;
    const char* sub;
  } folders[] = {{"HOME", "home"},
                 {"XDG_DATA_HOME", "home/.local/share"},
                 {"XDG_CONFIG_HOME", "home/.config"},
                 {"XDG_CACHE_HOME", "home/.cache"},
                 {"XDG_STATE_HOME", "home/.local/state"}};
  for (const auto& f : folders) {
    fs::create_directories(root / f.sub, ec);
    ::setenv(f.name, (root / f.sub).c_str(), 1);
  }
  // Like /tmp: a test that drops to another user still reaches the folders it made there.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
  fs::create_directories(root / "tmp", ec);
  fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit, ec);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fs::create_directories(root / "run", ec);
  fs::permissions(root / "run", fs::perms::owner_all, ec);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  // The log writer's folder is fixed now, inside the private home: a test that points the app
  // folders elsewhere later (and deletes them after) never takes the process's log with it.
  (void)varo::applog::writer_logs_dir();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LogStartMark);
  return RUN_ALL_TESTS();
}

// The main of every test program. Tests run in private folders: HOME and the XDG data, config,
// cache and state folders point into a fresh temporary folder before any test starts, so no test
// writes into the real user's folders, and the log writer (which fixes its folder at its first
// line) logs into this run's own folder. The folder is removed at the end.
// The user's session bus is out of reach (no address, a private runtime folder): no test talks to
// the user's keyring or desktop. Tests that put programs on a display start a bus of their own or
// name one nobody listens on, so nothing autolaunches a bus that outlives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/applog.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "varo-test-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return 2;
  const fs::path root = tmpl;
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
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fs::create_directories(root / "run", ec);
  fs::permissions(root / "run", fs::perms::owner_all, ec);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  // The log writer's folder is fixed now, inside the private home: a test that points the app
  // folders elsewhere later (and deletes them after) never takes the process's log with it.
  (void)varo::applog::writer_logs_dir();
  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fs::remove_all(root, ec);
  return rc;
}

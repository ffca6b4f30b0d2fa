#pragma once
// A private local app folder per test, with the session slot and the data-protection key
// forgotten, so every test starts from a machine nobody has signed in on.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "account/session_store.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/data_protection.hpp"

namespace varo::account::test {

struct FreshStore {
  FreshStore() : env("LOCALAPPDATA", dir.path().c_str()) {
    testing::reset_store();
    platform::data_protection::reset_for_tests();
  }
  ~FreshStore() {
    testing::reset_store();
    platform::data_protection::reset_for_tests();
  }
  std::filesystem::path app_dir() const { return dir.path() / "com.varotoolkit.desktop"; }
  std::filesystem::path file() const { return app_dir() / "account.json"; }
  void write(const std::string& text) const { varo::testing::write_file(file(), text); }
  // Forgets the slot, as a new start of the program would.
  void restart() const {
    testing::reset_store();
    platform::data_protection::reset_for_tests();
  }

  varo::testing::TempDir dir;
  varo::testing::ScopedEnv env;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace varo::account::test

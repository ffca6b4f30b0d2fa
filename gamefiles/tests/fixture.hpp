#pragma once
// A private user for the game-file tests: LOCALAPPDATA and USERPROFILE point into a fresh folder
// of the test program's private home, so the save folder, profile.cfg and the lock live there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace varo::gamefiles_test {

class GameUser : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = fs::path(std::getenv("HOME")) / ("user-" + std::to_string(counter()++));
    fs::remove_all(root);
    fs::create_directories(root / "local");
    fs::create_directories(root / "profile");
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
    ::unsetenv("APPDATA");
    // Stand-in games of other tests running at the same time do not count here.
    ::setenv("VARO_TEST_PROCESS_SCOPE", ("gamefiles-" + std::to_string(::getpid())).c_str(), 1);
    save = root / "profile" / "Saved Games" / "Respawn" / "Varo";
    fs::create_directories(save / "profile");
    fs::create_directories(save / "local");
    profile = save / "profile" / "profile.cfg";
    video = save / "local" / "videoconfig.txt";
    management = root / "local" / "VaroVodorez" / "launch-management";
  }

  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path root, save, profile, video, management;
};

}  // namespace varo::gamefiles_test

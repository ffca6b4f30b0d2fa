#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "app/single_instance.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

TEST(SingleInstance, SecondStartHandsItsArgumentsOver) {
  TempDir dir;
  ScopedEnv run{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  auto first = single_instance::acquire("com.example.test", {"prog"}, "/", [&](std::vector<std::string> a, std::string c) {
    std::lock_guard lk(mu);
    got_args = std::move(a);
    got_cwd = std::move(c);
    cv.notify_all();
  });
  ASSERT_EQ(first, single_instance::Role::Primary);

  auto folder = dir.path() / "com.varotoolkit.desktop";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "com.example.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = single_instance::acquire("com.example.test", {"prog", "--autostart", "--hidden"}, "/tmp",
                                         [](std::vector<std::string>, std::string) { FAIL() << "not the running one"; });
  EXPECT_EQ(second, single_instance::Role::HandedOver);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(3), [&] { return !got_args.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"prog", "--autostart", "--hidden"}));
  EXPECT_EQ(got_cwd, "/tmp");
}

// Free output names and the private runtime folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/local_time.hpp"
#include "core/paths.hpp"
#include "core/testing/temp_dir.hpp"

namespace varo {
namespace {

namespace fs = std::filesystem;

TEST(UniqueOutputPath, NumbersTakenNames) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  EXPECT_EQ(unique_output_path(d, "clip.mp4"), d / "clip.mp4");
  testing::write_file(d / "clip.mp4", "");
  EXPECT_EQ(unique_output_path(d, "clip.mp4"), d / "clip_2.mp4");
  fs::create_directory(d / "clip_2.mp4");  // a folder takes the name too
  EXPECT_EQ(unique_output_path(d, "clip.mp4"), d / "clip_3.mp4");
  testing::write_file(d / "clip.v1.mp4", "");
  EXPECT_EQ(unique_output_path(d, "clip.v1.mp4"), d / "clip.v1_2.mp4");
  testing::write_file(d / "clip", "");
  EXPECT_EQ(unique_output_path(d, "clip"), d / "clip_2");
  fs::create_symlink(d / "nowhere", d / "dangling.mp4");
  EXPECT_EQ(unique_output_path(d, "dangling.mp4"), d / "dangling_2.mp4") << "a dangling link is a taken name";
}

TEST(UniqueOutputPath, AllNumbersTakenFallsBackToTheTime) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  testing::write_file(d / "c.mp4", "");
  for (int n = 2; n <= 999; ++n) testing::write_file(d / fmt::format("c_{}.mp4", n), "");
  const auto before = local_time_parts();
  const fs::path p = unique_output_path(d, "c.mp4");
  const auto after = local_time_parts();
  const std::string name = p.filename().string();
  ASSERT_EQ(name.size(), std::string("c_HHMMSS.mp4").size()) << name;
  const std::string stamp = name.substr(2, 6);
  EXPECT_TRUE(stamp == fmt::format("{:02}{:02}{:02}", before.hour, before.minute, before.second) ||
              stamp == fmt::format("{:02}{:02}{:02}", after.hour, after.minute, after.second))
      << name;
  // Writers replace what they write: the time-stamped name is never handed out when taken.
  testing::write_file(p, "earlier export");
  const fs::path next = unique_output_path(d, "c.mp4");
  EXPECT_NE(next, p);
  EXPECT_FALSE(fs::exists(next));
}

TEST(LocalTime, PartsOfAnInstant) {
  const auto utc = time_parts_at(0, false);
  EXPECT_EQ(utc.year, 1970);
  EXPECT_EQ(utc.month, 1);
  EXPECT_EQ(utc.day, 1);
  const auto before_1970 = time_parts_at(-100, false);
  EXPECT_EQ(before_1970.year, 1970);
  EXPECT_EQ(before_1970.second, 0);
  EXPECT_EQ(time_parts_at(400'000'000'000, false).year, 9999);
  const auto t = time_parts_at(1'700'000'000, false);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(t.year, 2023);
  EXPECT_EQ(t.month, 11);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.minute, 13);
  EXPECT_EQ(t.second, 20);
}

TEST(RuntimeDir, PrivateAndNeverThroughALink) {
  testing::TempDir dir;
  {
    testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
    auto r = paths::runtime_dir();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir.path() / "com.varotoolkit.desktop");
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  testing::TempDir other;
  fs::create_directory(other.path() / "elsewhere");
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "com.varotoolkit.desktop");
  testing::ScopedEnv env("XDG_RUNTIME_DIR", other.path().c_str());
  EXPECT_FALSE(paths::runtime_dir());
}

}  // namespace
}  // namespace varo

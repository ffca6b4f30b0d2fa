#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

struct LogTailFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv env{"LOCALAPPDATA", dir.path().c_str()};
  std::filesystem::path logs = dir.path() / "com.varotoolkit.desktop" / "logs";
  void put(const std::string& suffix, const std::string& content) {
    varo::testing::write_file(logs / (std::string(applog::kMainFile) + suffix), content);
  }
};

TEST_F(LogTailFixture, JoinsGenerationsOldestFirstWhenTheyFit) {
  put(".2", "two\n");
  put(".1", std::string(300, 'o') + "\n");
  put("", "current\n");
  EXPECT_EQ(applog::read_log_tail(1024), "two\n" + std::string(300, 'o') + "\ncurrent\n");
  // A missing ".1" leaves ".2" in its place in the order; the debug log is never part of it.
  std::filesystem::remove(logs / "varo-vodorez.log.1");
  varo::testing::write_file(logs / applog::kDebugFile, "debug\n");
  EXPECT_EQ(applog::read_log_tail(1024), "two\ncurrent\n");
}

TEST_F(LogTailFixture, CutsAfterALineFeedAndNeverInsideACharacter) {
  struct Case {
    std::string content;
    std::uint64_t max;
    std::string expected;
  };
  const std::string line = "第一行日志\n";  // 16 bytes
  const Case cases[] = {
      {std::string(4000, 'a') + "\nlast line\n", 1024, "last line\n"},
      // No line feed after the cut: start at the next character boundary.
      {"前" + std::string(1, 'x') + "中文字符", 7, "字符"},
      // The only line feed after the cut is the last byte: nothing follows it.
      {std::string(2000, 'b') + "\n", 1024, ""},
      {line + line, 20, line},
  };
  for (const auto& c : cases) {
    put("", c.content);
    std::string got = applog::read_log_tail(c.max);
    EXPECT_EQ(got, c.expected) << c.content.substr(0, 40);
    EXPECT_LE(got.size(), c.max);
  }
}

TEST_F(LogTailFixture, ReadsOnlyAsManyGenerationsAsNeeded) {
  put(".1", "\xff\xfe not utf8 in old generation\n");
  put("", std::string(5000, 'z') + "\n");
  std::string got = applog::read_log_tail(1024);
  EXPECT_EQ(got.find("old generation"), std::string::npos);
  EXPECT_LE(got.size(), 1024u);
}

TEST_F(LogTailFixture, ALogCutMidCharacterByACrashIsStillShown) {
  std::string crashed = "before crash\n中文";
  crashed.resize(crashed.size() - 1);  // the last character lost its final byte
  put("", crashed);
  std::string got = applog::read_log_tail(1024);
  EXPECT_TRUE(got.starts_with("before crash\n中"));
  EXPECT_TRUE(got.ends_with("\xEF\xBF\xBD"));
}

TEST(LogTail, WithoutAnAppFolderEverythingIsEmpty) {
  ScopedEnv a{"LOCALAPPDATA", nullptr}, b{"XDG_DATA_HOME", nullptr}, c{"HOME", nullptr};
  EXPECT_FALSE(applog::logs_dir());
  EXPECT_EQ(applog::read_log_tail(4096), "");
}

}  // namespace

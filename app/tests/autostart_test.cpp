/*
 * Runs the autostart code against real entry files in the test environment, partly through the
 * commands a page would call and partly through the functions beneath them. What goes through the
 * commands is then checked from three sides: the JSON answer, the text of the entry file and the
 * log. The fixture clears the entry folder first, so its tests start with nothing registered. The
 * plain tests at the end cover splitting, parsing, path comparison and status, which need no
 * registered entry.
 */
#include "app/autostart.hpp"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/tests/sys_test_env.hpp"

namespace varo::autostart {
namespace {

namespace fs = std::filesystem;

fs::path entry() { return *entry_file(); }

class Autostart : public ::testing::Test {
 protected:
  // Clears whatever stands at the folder's path, even a plain file, which one of the tests leaves
  // there. The error code overload keeps a failed removal from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(*entry_dir(), ec);
    exe_ = *current_exe_text();
  }
  // Puts an entry in place the way another tool or an older install would have.
  void put_entry(std::string_view command) { systest::write_file(entry(), desktop_entry(command)); }
  // Path of the running test program, without quotes. The self-repair test replaces it with an
  // installed-looking path, because a program in a build tree is never repaired.
  std::string exe_;
};

TEST_F(Autostart, SetSilentWritesTheExactCommandAndStatusReportsIt) {
  auto empty = systest::call("autostart_status", nlohmann::ordered_json::object());
  ASSERT_TRUE(empty) << empty.error();
  // The answer, keys in their fixed order, as the page receives it (this test program runs from
  // the build tree, so it is a development build).
  std::string answer = empty->dump();
  // Dumping the path as JSON gives it the same quotes and escapes as in the answer, so the search
  // finds it. The placeholder then keeps the golden file independent of where the build tree lies.
  // If the path were absent, replace would throw.
  const std::string quoted_exe = nlohmann::ordered_json(exe_).dump();
  answer.replace(answer.find(quoted_exe), quoted_exe.size(), "\"<currentExe>\"");
  std::string golden = systest::read_file(fs::path(VARO_SOURCE_DIR) / "app/tests/autostart_status.golden");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(answer, golden);

  auto set = systest::call("autostart_set", {{"enabled", true}, {"silent", true}});
  ASSERT_TRUE(set) << set.error();
  const std::string command = "\"" + exe_ + "\" --autostart --hidden";
  EXPECT_EQ((*set)["registeredCommand"], command);
  EXPECT_EQ((*set)["enabled"], true);
  EXPECT_EQ((*set)["stale"], false);
  EXPECT_EQ((*set)["silent"], true);

  const std::string file = systest::read_file(entry());
  // The newlines on both sides make this match a whole line, so extra arguments or a prefix would
  // fail it.
  EXPECT_NE(file.find("\nExec=" + command + "\n"), std::string::npos) << file;
  EXPECT_TRUE(file.starts_with("[Desktop Entry]\n")) << file;
  EXPECT_NE(file.find("\nType=Application\n"), std::string::npos);

  auto status = systest::call("autostart_status", nlohmann::ordered_json::object());
  ASSERT_TRUE(status) << status.error();
  // A fresh status read must equal what set answered, so set cannot report a state that is not on
  // disk.
  EXPECT_EQ(*status, *set);
  EXPECT_NE(systest::log_text().find("已写入开机自启文件 " + entry().string() + "（已读回校验）：" + command),
            std::string::npos);

  auto off = systest::call("autostart_set", {{"enabled", false}, {"silent", false}});
  ASSERT_TRUE(off) << off.error();
  // With nothing registered the command is an empty string, not null, and the file itself is gone.
  EXPECT_EQ((*off)["registeredCommand"], "");
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_NE(systest::log_text().find("已删除开机自启文件 " + entry().string()), std::string::npos);
}

TEST_F(Autostart, RemovingWithoutAnEntryOrFolderSucceeds) {
  // SetUp has removed the folder, so this is the case without a folder; the second call below has
  // the folder but no entry in it. Both count as success.
  EXPECT_TRUE(remove());
  EXPECT_NE(systest::log_text().find("移除开机自启项：开机自启目录不存在，视为已移除"), std::string::npos);
  fs::create_directories(*entry_dir());
  EXPECT_TRUE(remove());
}

// A failure names the folder or file and the system's own error number and text.
TEST_F(Autostart, FailuresNameThePathAndTheErrorNumber) {
  const fs::path dir = *entry_dir();
  // A plain file where the folder belongs makes both creating and opening it fail with ENOTDIR,
  // whatever rights the test runs with.
  systest::write_file(dir, "not a folder");
  const std::string not_dir = fmt::format("（errno {}：路径中有一项不是文件夹）", ENOTDIR);
  auto reg = register_command(command_line(exe_, false));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), "创建开机自启目录失败：" + dir.string() + not_dir);
  auto read = read_value();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "打开开机自启目录失败：" + dir.string() + not_dir);
}

TEST_F(Autostart, ExecLineRoundTripsAwkwardPaths) {
  for (std::string exe : {"/opt/Varo Vodorez/varo-vodorez", "/home/u/100%/bin/app", "/tmp/a$b/c`d\\e/app"}) {
    // The command is encoded on the way into the file and decoded on the way out, so callers see
    // only the plain form. A dollar sign gets two backslashes in the file: one level for the
    // quoted argument, one for the entry file's own string escapes.
    const std::string command = command_line(exe, true);
    ASSERT_TRUE(register_command(command)) << exe;
    auto back = read_value();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, command);
  }
  // What a desktop session would run: the percent sign doubled, the specials escaped in quotes.
  EXPECT_EQ(exec_encode("\"/a 100%/x$y\" --autostart"), "\"/a 100%%/x\\\\$y\" --autostart");
}

TEST_F(Autostart, EntriesThatAreNotLaunchersAreRefusedAndHiddenOnesCountAsRemoved) {
  systest::write_file(entry(), "[Desktop Entry]\nType=Link\nURL=https://example.invalid/\n");
  auto r = read_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动项值类型不是字符串，已拒绝解析");
  // The command passes the reader's error on unchanged instead of answering with an empty status.
  auto status = systest::call("autostart_status", nlohmann::ordered_json::object());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "启动项值类型不是字符串，已拒绝解析");

  // A hidden entry reads as success without a value, which differs from the error above even
  // though its Exec line is well formed.
  systest::write_file(entry(), "[Desktop Entry]\nType=Application\nExec=\"/x\" --autostart\nHidden=true\n");
  auto hidden = read_value();
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
}

TEST_F(Autostart, SelfRepairRewritesOnlyOurEntryPointingAtAMissingProgram) {
  // Nothing is ever created at this path, which is what makes an entry naming it count as pointing
  // at a missing program.
  const std::string gone = (systest::root() / "old-install" / "varo-vodorez").string();
  // This test program lives in a build tree; the repair runs for an installed program.
  exe_ = (systest::root() / "installed" / "varo-vodorez").string();
  const fs::path dev_tree = systest::root() / "checkout" / "build";
  // The cache file one level above `bin` is what marks `dev_exe` as a development build.
  systest::write_file(dev_tree / "CMakeCache.txt", "# build tree\n");
  const std::string dev_exe = (dev_tree / "bin" / "varo-vodorez").string();
  struct Case {
    const char* name;
    std::string value;
    std::string exe;
    std::string after;  // expected value afterwards
    bool repaired;
  } cases[] = {
      {"missing, hidden kept", "\"" + gone + "\" --autostart --hidden", exe_, "\"" + exe_ + "\" --autostart --hidden",
       true},
      {"missing, not silent", "\"" + gone + "\" --autostart", exe_, "\"" + exe_ + "\" --autostart", true},
      {"another existing program", "\"/bin/sh\" --autostart", exe_, "\"/bin/sh\" --autostart", false},
      {"without --autostart", "\"" + gone + "\" --hidden", exe_, "\"" + gone + "\" --hidden", false},
      {"--autostart only as a prefix", "\"" + gone + "\" --autostart=1", exe_, "\"" + gone + "\" --autostart=1", false},
      {"already ours", "\"" + exe_ + "\" --autostart", exe_, "\"" + exe_ + "\" --autostart", false},
      {"unparsable", "\"\" --autostart", exe_, "\"\" --autostart", false},
      {"development build", "\"" + gone + "\" --autostart", dev_exe, "\"" + gone + "\" --autostart", false},
  };
  // Repair needs a parsable command, a missing program, the exact `--autostart` argument and a
  // current program outside a build tree. When it happens only the path changes: `--hidden` stays
  // if it was there and is not added otherwise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_entry(c.value);
    self_repair_for(c.exe);
    auto v = read_value();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, c.after);
    const std::string line = "启动项指向的程序已不存在（原值 " + c.value + "），已自动修正为当前程序：" + c.after;
    // The log line is the only proof for "already ours", where value and expected result are the
    // same text and a needless rewrite would not show. Lines from earlier cases cannot match,
    // since the line names both the old and the new command.
    EXPECT_EQ(systest::log_text().find(line) != std::string::npos, c.repaired) << line;
  }
}

TEST_F(Autostart, SelfRepairLogsWhyItCouldNotFinish) {
  // The program path arrives as a result, so a failure to find it can be passed in directly. It
  // ends in the log and is not thrown or returned.
  self_repair_for(fail("无法确定当前程序路径：测试"));
  EXPECT_NE(systest::log_text().find("开机自启项自愈未完成：无法确定当前程序路径：测试"), std::string::npos);
}

TEST(AutostartText, SplitParseAndCompare) {
  // Repeated spaces give no empty argument. A tab does not separate, and text right after a
  // closing quote joins the same argument, so `"--hidden"`, a tab and `--x` come out as one.
  EXPECT_EQ(split_args("\"C:\\A B\\x.exe\"  --autostart \"--hidden\"\t--x"),
            (std::vector<std::string>{"C:\\A B\\x.exe", "--autostart", "--hidden\t--x"}));

  struct Parse {
    const char* text;
    // The program path and whether `--hidden` was given; no value when the text names no program.
    std::optional<std::pair<std::string, bool>> want;
  } parses[] = {
      {"  \"/opt/v/app\" --autostart --hidden ", std::make_pair(std::string("/opt/v/app"), true)},
      {"\"/opt/v/app\" --autostart", std::make_pair(std::string("/opt/v/app"), false)},
      {"/opt/v/app --autostart --hiddenx", std::make_pair(std::string("/opt/v/app"), false)},
      {"\"/opt/v/app\" \"--hidden\"", std::make_pair(std::string("/opt/v/app"), true)},
      {"\"/opt/no end --hidden", std::make_pair(std::string("/opt/no end --hidden"), false)},
      {"\"\" --autostart", std::nullopt},
      {"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  // An unclosed quote runs to the end of the text, so in `"/opt/no end --hidden` the flag becomes
  // part of the path and silent stays false. `--hiddenx` does not count as the flag either.
  for (const auto& p : parses) EXPECT_EQ(parse_command(p.text), p.want) << p.text;

  // Paths compare as this system compares them: case matters, a backslash is part of a name.
  EXPECT_TRUE(same_path("/opt/Varo/app/", "\"/opt/Varo/app\""));
  EXPECT_FALSE(same_path("/opt/Varo/app", "/opt/varo/app"));
  EXPECT_FALSE(same_path("/opt/varo/app", "/opt/varo/app2"));
  EXPECT_FALSE(same_path("/opt/varo\\app", "/opt/varo/app"));

  // A program counts as a development build when the cache file lies in its own folder or the one
  // above. In `tree` the file is only in a subfolder, so a program there does not, and names such
  // as `target/debug` in a path mean nothing.
  const fs::path tree = systest::root() / "dev-check";
  systest::write_file(tree / "build" / "CMakeCache.txt", "");
  EXPECT_TRUE(is_dev_build((tree / "build" / "bin" / "varo-vodorez").string()));
  EXPECT_TRUE(is_dev_build((tree / "build" / "varo-vodorez").string()));
  EXPECT_FALSE(is_dev_build((tree / "varo-vodorez").string()));
  EXPECT_FALSE(is_dev_build("/opt/target/debug/varo"));
  EXPECT_FALSE(is_dev_build("C:\\w\\target\\debug\\varo.exe"));

  // Surrounding spaces and line ends are trimmed before the path is quoted.
  EXPECT_EQ(command_line("  /opt/v/app \n", false), "\"/opt/v/app\" --autostart");
  EXPECT_EQ(command_line("/opt/v/app", true), "\"/opt/v/app\" --autostart --hidden");
}

TEST(AutostartText, StatusFromTheRegisteredValue) {
  const std::string exe = "/opt/Varo/app";
  // No value is neither enabled nor stale. A value is enabled when its path equals the current
  // program, with a trailing slash ignored, and stale otherwise, including text that cannot be
  // parsed. Silent is reported only for our own program: the entry for `/usr/bin/other` has
  // `--hidden` and still gives false.
  struct Case {
    std::optional<std::string> value;
    bool enabled, stale, silent;
  } cases[] = {
      {std::nullopt, false, false, false},
      {"\"/opt/Varo/app/\" --autostart --hidden", true, false, true},
      {"\"/OPT/varo/app\" --autostart", false, true, false},
      {"\"/opt/Varo/app\" --autostart", true, false, false},
      {"\"/usr/bin/other\" --autostart --hidden", false, true, false},
      {"\"\"", false, true, false},
      {"  ", false, true, false},
  };
  for (const auto& c : cases) {
    auto s = status(c.value, exe);
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.stale, c.stale);
    EXPECT_EQ(s.silent, c.silent);
    // The registered text is handed back as it stands, even when it is only spaces and cannot be
    // parsed.
    EXPECT_EQ(s.registered_command, c.value.value_or(""));
    EXPECT_EQ(s.current_exe, exe);
    EXPECT_TRUE(s.supported);
  }
}

}  // namespace
}  // namespace varo::autostart

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/command_registry.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "gamefiles/tests/fixture.hpp"
#include "maintenance/commands.hpp"
#include "maintenance/repair/fix_actions.hpp"
#include "maintenance/repair/game_file_fixes.hpp"
#include "maintenance/repair/runtime_check.hpp"

using namespace varo;
using commands::json;
using varo::testing::read_file;
using varo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Stand-in tools first on PATH; each records its argv (one line per call) in <bin>/<name>.argv.
class Tools {
 public:
  Tools() {
    fs::create_directories(dir_ / "bin");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~Tools() { ::setenv("PATH", old_path_.c_str(), 1); }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + argv_file(name).string() + "\"\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  fs::path argv_file(const std::string& name) const { return dir_ / "bin" / (name + ".argv"); }
  std::string calls(const std::string& name) const { return read_file(argv_file(name)); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  varo::testing::TempDir dir_;
  std::string old_path_ = std::getenv("PATH");
};

std::string all_installed_except(const std::string& missing) {
  std::string out;
  for (const auto& p : runtime_repair::packages())
    out += std::string(p.id) + (p.id == missing ? " un " : " ii 1.0-" + std::string(p.id).substr(0, 3)) + "\n";
  return out;
}

Result<json> call(const char* name, json args = json::object()) {
  runtime::start(2, 2);
  static commands::CommandRegistry registry = [] {
    commands::CommandRegistry r;
    commands::declare_rows(r, maintenance::command_rows());
    maintenance::register_commands(r);
    return r;
  }();
  const auto* def = registry.find(name);
  EXPECT_TRUE(def && def->bound) << name;
  commands::Args a;
  for (auto& [k, v] : args.items()) a.set(k, v);
  return runtime::block_on(def->async(commands::CallContext{name, "main", nullptr, nullptr}, a));
}

}  // namespace

// ---- the package database ----------------------------------------------------------------------

TEST(DpkgOutput, ReadsStatesInAnyOrderAndSkipsNonsense) {
  struct Case {
    const char* text;
    std::vector<std::tuple<std::string, bool, std::string>> want;
  } cases[] = {
      {"ffmpeg ii 7:5.1.6-0+deb12u1\n", {{"ffmpeg", true, "7:5.1.6-0+deb12u1"}}},
      {"b un \na ii 2\r\n", {{"b", false, ""}, {"a", true, "2"}}},
      {"x rc 1.0\ny iU 1.0\nz iW 3\nw ii 4",
       {{"x", false, "1.0"}, {"y", false, "1.0"}, {"z", true, "3"}, {"w", true, "4"}}},
      {"x iiR 1.0\n", {{"x", false, "1.0"}}},  // reinstallation required: broken
      {"\n \nnospace\nshort i\n", {}},
  };
  for (const auto& c : cases) {
    auto got = runtime_repair::parse_dpkg_output(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].package, std::get<0>(c.want[i])) << c.text;
      EXPECT_EQ(got[i].installed, std::get<1>(c.want[i])) << c.text;
      EXPECT_EQ(got[i].version, std::get<2>(c.want[i])) << c.text;
    }
  }
}

TEST(RuntimeCheck, OneQueryReportsEveryPackageInTableOrder) {
  Tools tools;
  // dpkg-query prints in its own order and exits 1 for a name it never heard of.
  tools.script("dpkg-query",
               "cat <<'X'\nlibsecret-1-0 ii 0.20.5-3\ngstreamer1.0-nice un \nffmpeg ii 7:5.1.6\nX\n"
               "printf 'dpkg-query: \\303\\050 no packages found matching tesseract-ocr-chi-sim\\n' >&2; exit 1");
  auto st = runtime_repair::detect();
  ASSERT_EQ(st.items.size(), 9u);
  EXPECT_EQ(st.items[0].id, "libwebkit2gtk-4.1-0");
  EXPECT_GT(st.checked_at_unix_ms, 0);
  auto item = [&](const std::string& id) {
    for (auto& i : st.items)
      if (i.id == id) return i;
    ADD_FAILURE() << id;
    return runtime_repair::RuntimeRepairItem{};
  };
  EXPECT_TRUE(item("ffmpeg").installed);
  EXPECT_EQ(item("ffmpeg").version, "7:5.1.6");
  EXPECT_TRUE(item("libsecret-1-0").installed);
  EXPECT_FALSE(item("gstreamer1.0-nice").installed);
  EXPECT_EQ(item("gstreamer1.0-nice").version, std::nullopt);
  EXPECT_EQ(item("gstreamer1.0-nice").importance, "required");
  EXPECT_FALSE(item("tesseract-ocr-chi-sim").installed);
  EXPECT_TRUE(item("tesseract-ocr-chi-sim").missing_detail.empty());
  const std::string argv = tools.calls("dpkg-query");
  EXPECT_TRUE(argv.starts_with("-W -f ${Package} ${db:Status-Abbrev}${Version}\\n libwebkit2gtk-4.1-0 ")) << argv;
  // Keys in the published order.
  auto j = runtime_repair::to_json(st.items[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "arch", "installed", "version", "importance",
                                            "missingDetail"}));
  EXPECT_EQ(j["kind"], "debPackage");
}

TEST(RuntimeCheck, DatabaseThatCannotBeReadMarksEveryItemUnknown) {
  Tools tools;
  tools.script("dpkg-query", "printf '\\264\\355\\316\\363' >&2; exit 2");  // GBK "错误"
  auto st = runtime_repair::detect();
  for (const auto& i : st.items) {
    EXPECT_FALSE(i.installed);
    ASSERT_EQ(i.missing_detail.size(), 2u);
    EXPECT_EQ(i.missing_detail[0], "未知");
    EXPECT_EQ(i.missing_detail[1], "dpkg-query 退出码 2：错误");
  }
}

TEST(RuntimeCheck, HangingQueryIsEndedAtTheLimit) {
  Tools tools;
  tools.script("dpkg-query", "exec sleep 60");
  auto st = runtime_repair::detect();
  EXPECT_EQ(st.items[3].missing_detail, (std::vector<std::string>{"未知", "dpkg-query 超时（5 秒）"}));
}

TEST(RuntimeRepair, AnswersTheExactAptCommandAndRunsNothingElse) {
  Tools tools;
  tools.script("dpkg-query", "cat <<'X'\n" + all_installed_except("gstreamer1.0-nice") + "X");
  tools.script("apt-get", "exit 0");
  tools.script("sudo", "exit 0");
  auto r = call("runtime_repair_install", {{"ids", {"gstreamer1.0-nice", "ffmpeg", "gstreamer1.0-nice"}}});
  ASSERT_TRUE(r) << r.error();
  const auto& out = (*r)["outcomes"];
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(),
            R"({"itemId":"gstreamer1.0-nice","success":false,"exitCode":null,"requiresReboot":false,)"
            R"("message":"需要手动安装：sudo apt-get install --no-install-recommends gstreamer1.0-nice"})");
  EXPECT_EQ(out[1]["message"], "检测到已安装，已跳过");
  EXPECT_EQ((*r)["status"]["items"].size(), 9u);
  EXPECT_FALSE(fs::exists(tools.argv_file("apt-get")));
  EXPECT_FALSE(fs::exists(tools.argv_file("sudo")));
}

TEST(RuntimeRepair, RefusesBadIdLists) {
  Tools tools;
  tools.script("dpkg-query", "exit 0");
  struct Case {
    json ids;
    const char* error;
  } cases[] = {
      {json::array(), "未选择任何修复项"},
      {json(std::vector<std::string>(15, "ffmpeg")), "修复项数量异常"},
      {{"ffmpeg", "vc14-x64"}, "未知修复项 id：vc14-x64"},
      {{"ffmpeg; rm -rf ~"}, "未知修复项 id：ffmpeg; rm -rf ~"},
  };
  for (const auto& c : cases) {
    auto r = call("runtime_repair_install", {{"ids", c.ids}});
    ASSERT_FALSE(r) << c.ids;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(tools.argv_file("dpkg-query")));
}

TEST(RuntimeRepair, SecondRunMeanwhileIsRefused) {
  Tools tools;
  const fs::path release = tools.dir() / "release";
  // The first run's query waits (bounded) until the test lets it go.
  tools.script("dpkg-query", "i=0; while [ ! -e '" + release.string() +
                                 "' ] && [ $i -lt 400 ]; do sleep 0.01; i=$((i+1)); done\ncat <<'X'\n" +
                                 all_installed_except("ffmpeg") + "X");
  Result<json> first = fail("");
  std::thread t([&] { first = runtime_repair::install({"ffmpeg"}); });
  for (int i = 0; i < 400 && !fs::exists(tools.argv_file("dpkg-query")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = call("runtime_repair_install", {{"ids", {"ffmpeg"}}});
  write_file(release, "");
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), runtime_repair::kBusy);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["outcomes"][0]["success"], false);
  EXPECT_TRUE(call("runtime_repair_install", {{"ids", {"ffmpeg"}}}));  // free again
}

// ---- the tool runner and the backup folder -----------------------------------------------------

TEST(FixRunner, MessagesFromExitCodeAndOutput) {
  Tools tools;
  struct Case {
    const char* body;
    bool ok;
    const char* message;
  } cases[] = {
      {"printf '  \\n'; exit 0", true, "执行成功"},
      {"echo ' done '; exit 0", true, "done"},
      {"echo 'only stdout'; exit 1", false, "退出码 1：only stdout"},
      {"echo out; echo err >&2; exit 5", false, "退出码 5：err"},
      {"printf '\\262\\331\\327\\367\\263\\311\\271\\246'; exit 0", true, "操作成功"},  // GBK
  };
  for (const auto& c : cases) {
    tools.script("tool", c.body);
    auto r = fix_actions::run_command("tool", {"a", "b"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first, c.ok) << c.body;
    EXPECT_EQ(r->second, c.message) << c.body;
  }
  auto missing = fix_actions::run_command("no-such-tool-here", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("执行命令失败（no-such-tool-here x）：")) << missing.error();
}

class Backups : public gamefiles_test::GameUser {
 protected:
  void SetUp() override {
    GameUser::SetUp();
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    backups = root / "roaming" / "com.varotoolkit.desktop" / "fix-backups";
    settings = save / "local" / "settings.cfg";
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (fs::exists(backups))
      for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path backups, settings;
};

TEST_F(Backups, SameMillisecondGetsSuffixAndPruningKeepsNewestFive) {
  fs::create_directories(backups);
  const std::string stamp = fix_actions::backup_stamp();
  EXPECT_GE(stamp.size(), 13u);
  auto a = fix_actions::free_backup_entry(backups, "videoconfig.txt", "videoconfig", "1765432109876");
  EXPECT_EQ(a.filename(), "videoconfig.txt_videoconfig_1765432109876");
  write_file(a, "x");
  auto b = fix_actions::free_backup_entry(backups, "videoconfig.txt", "videoconfig", "1765432109876");
  EXPECT_EQ(b.filename(), "videoconfig.txt_videoconfig_1765432109876-1");
  write_file(b, "x");
  for (int i = 0; i < 5; ++i) write_file(backups / ("x_settings_000000000000" + std::to_string(i)), "x");
  fs::create_directories(backups / "profile_profile_1765432109000" / "sub");
  write_file(backups / "my notes.txt", "mine");
  fix_actions::prune_backups(backups);
  std::vector<std::string> want{"my notes.txt",
                                "profile_profile_1765432109000",
                                "videoconfig.txt_videoconfig_1765432109876",
                                "videoconfig.txt_videoconfig_1765432109876-1",
                                "x_settings_0000000000004",
                                "x_settings_0000000000003"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
}

TEST_F(Backups, ConfigFilesBackedUpThenDeletedAndSixRunsKeepFiveNewest) {
  for (int run = 0; run < 6; ++run) {
    write_file(video, "video" + std::to_string(run));
    write_file(settings, "settings" + std::to_string(run));
    auto r = call("fix_delete_config_files");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              json({{"success", true},
                    {"message", "✅ videoconfig.txt → 已备份\n✅ settings.cfg → 已备份\n游戏启动时会自动重建默认配置。"},
                    {"requires_reboot", false}})
                  .dump());
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(settings));
    // Both copies of this run survive the run's own pruning.
    int video_copies = 0, settings_copies = 0;
    for (const auto& n : entries()) {
      if (read_file(backups / n) == "video" + std::to_string(run)) ++video_copies;
      if (read_file(backups / n) == "settings" + std::to_string(run)) ++settings_copies;
    }
    EXPECT_EQ(video_copies, 1) << run;
    EXPECT_EQ(settings_copies, 1) << run;
  }
  std::set<std::string> contents;
  for (const auto& n : entries()) contents.insert(read_file(backups / n));
  EXPECT_EQ(contents, (std::set<std::string>{"video5", "settings5", "video4", "settings4", "settings3"}));
}

TEST_F(Backups, SingleFilesAndNothingToDo) {
  auto none = call("fix_delete_config_files");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["message"], "配置文件不存在，无需操作。");
  EXPECT_EQ((*call("fix_delete_videoconfig"))["message"], "videoconfig.txt 不存在，无需操作。");
  write_file(settings, "s");
  auto only = call("fix_delete_config_files");
  EXPECT_EQ((*only)["message"], "✅ settings.cfg → 已备份\n游戏启动时会自动重建默认配置。");
  write_file(video, "v");
  auto one = call("fix_delete_videoconfig");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(entries().size(), 2u);
  const fs::path copy = backups / entries()[1];
  EXPECT_EQ((*one)["message"], "videoconfig.txt 已删除（备份于 " + copy.string() + "），游戏启动时会自动重建。");
  EXPECT_EQ(read_file(copy), "v");
}

TEST_F(Backups, ProfileTreeCopiedWholeBeforeItIsDeleted) {
  write_file(save / "profile" / "profile.cfg", "p");
  write_file(save / "profile" / "sub" / "deep" / "k.txt", "k");
  const fs::path outside = root / "outside.txt";
  write_file(outside, "keep me");
  fs::create_symlink(outside, save / "profile" / "link");
  auto r = call("fix_delete_profile");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(entries().size(), 1u);
  const fs::path copy = backups / entries()[0];
  EXPECT_TRUE(entries()[0].starts_with("profile_profile_"));
  EXPECT_EQ(read_file(copy / "sub" / "deep" / "k.txt"), "k");
  EXPECT_TRUE(fs::is_symlink(copy / "link"));
  EXPECT_FALSE(fs::exists(save / "profile"));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE((*r)["message"].get<std::string>().starts_with("profile 目录已备份并删除（备份于：" + copy.string()));
  EXPECT_EQ((*call("fix_delete_profile"))["message"], "profile 目录不存在，无需操作。");
}

TEST_F(Backups, SaveFolderLinkedOutsideHomeIsRefusedAndNothingDeleted) {
  varo::testing::TempDir elsewhere;
  write_file(elsewhere / "local/videoconfig.txt", "v");
  write_file(elsewhere / "local/settings.cfg", "s");
  write_file(elsewhere / "profile/profile.cfg", "p");
  fs::remove_all(save);
  fs::create_symlink(elsewhere.path(), save);
  for (const char* name : {"fix_delete_config_files", "fix_delete_videoconfig", "fix_delete_profile"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("存档目录经链接指向用户目录之外")) << r.error();
  }
  EXPECT_TRUE(fs::exists(elsewhere / "local/videoconfig.txt"));
  EXPECT_TRUE(fs::exists(elsewhere / "profile/profile.cfg"));
  EXPECT_FALSE(fs::exists(backups));
  // A link that stays inside the home is fine.
  fs::remove(save);
  fs::create_directories(root / "profile" / "real-save");
  write_file(root / "profile" / "real-save" / "local" / "settings.cfg", "s");
  fs::create_symlink(root / "profile" / "real-save", save);
  EXPECT_TRUE(call("fix_delete_settings_cfg"));
  EXPECT_FALSE(fs::exists(root / "profile" / "real-save" / "local" / "settings.cfg"));
}

TEST_F(Backups, SaveFolderThatIsMissingOrAFileDeletesNothing) {
  fs::remove_all(save);
  EXPECT_EQ((*call("fix_delete_videoconfig"))["message"], "videoconfig.txt 不存在，无需操作。");
  EXPECT_EQ((*call("fix_delete_profile"))["message"], "profile 目录不存在，无需操作。");
  EXPECT_FALSE(fs::exists(save));
  write_file(save, "not a folder");
  EXPECT_EQ((*call("fix_delete_config_files"))["message"], "配置文件不存在，无需操作。");
  EXPECT_EQ((*call("fix_delete_profile"))["message"], "profile 目录不存在，无需操作。");
  EXPECT_EQ(read_file(save), "not a folder");
}

// ---- opening pages and settings ----------------------------------------------------------------

TEST(OpenFixes, OpensThroughTheRealHelpersAndReportsFailures) {
  Tools tools;
  tools.script("xdg-open", "exit 0");
  tools.script("pavucontrol", "exit 0");
  auto page = call("fix_open_ea_ban_page");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["success"], true);
  EXPECT_EQ(tools.calls("xdg-open"), "https://help.ea.com/help/account/information-about-ban-suspensions/\n");
  auto sound = call("fix_open_sound_settings");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(tools.calls("pavucontrol"), "\n");
  // A helper that cannot open the target is an error, not a success.
  tools.script("xdg-open", "exit 3");
  auto failed = call("fix_open_ea_ban_page");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "打开页面失败：xdg-open 退出码 3");
}

TEST(OpenFixes, SoundSettingsWithoutPavucontrolIsAnError) {
  Tools tools;
  varo::testing::ScopedEnv path("PATH", tools.dir().c_str());
  auto r = call("fix_open_sound_settings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开声音设置失败：未找到 pavucontrol");
}

TEST(OpenFixes, ActionsWithoutCounterpartSayThatAndStartNothing) {
  Tools tools;
  for (const char* name : {"fix_open_event_viewer", "fix_open_mic_privacy", "fix_open_firewall", "fix_run_eac_setup",
                           "fix_run_eac_repair", "fix_delete_eac_drivers", "fix_disable_ipv6", "fix_network_reset"}) {
    tools.script("cmd", "exit 0");
    auto r = call(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->dump(), json({{"success", false},
                               {"message", std::string("Linux 上没有对应的操作：") + name},
                               {"requires_reboot", false}})
                             .dump());
  }
  EXPECT_FALSE(fs::exists(tools.argv_file("cmd")));
}

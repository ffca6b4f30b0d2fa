#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/command_registry.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "gamecfg/bodies.hpp"
#include "gamecfg/commands.hpp"
#include "gamecfg/reconcile.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/profile_lock.hpp"
#include "gamefiles/tests/fixture.hpp"
#include "platform/file_attributes.hpp"

using namespace varo;
using namespace varo::gamecfg;
using varo::gamefiles_test::GameUser;
using varo::profile_cfg::ProfileLockFile;
namespace fs = std::filesystem;

namespace {

const std::string kProfile =
    "// player settings\r\nmouse_sensitivity \"1.0\"\r\nfov \"1.55\"\r\nbind x\r\nmouse_sensitivity   \"1.2\"  \r\n";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode;
}

bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".varotoolkit-") != std::string::npos) return true;
  return false;
}

class ProfileCfg : public GameUser {
 protected:
  void SetUp() override {
    GameUser::SetUp();
    write(profile, kProfile);
  }
  fs::path backup() const { return backup_path(profile); }
};

TEST_F(ProfileCfg, WritePatchesOnlyThoseLinesAndRestoresByteForByte) {
  auto r = write_profile_cfg({{"mouse_sensitivity", "2.5"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "已保存 1 项（首次备份：" + backup().string() +
                                       "）\n提示：下次启动游戏即应用；若游戏内重新调整设置会覆盖本次修改。");
  EXPECT_EQ(
      read(profile),
      "// player settings\r\nmouse_sensitivity \"2.5\"\r\nfov \"1.55\"\r\nbind x\r\nmouse_sensitivity \"2.5\"\r\n");
  EXPECT_EQ(read(backup()), kProfile);
  ASSERT_TRUE(write_profile_cfg({{"fov", "1.6"}, {"new_key", "1"}}));
  EXPECT_EQ(read(backup()), kProfile);  // made once, never refreshed
  EXPECT_TRUE(read(profile).ends_with("fov \"1.6\"\r\nbind x\r\nmouse_sensitivity \"2.5\"\r\nnew_key \"1\"\r\n"));
  EXPECT_FALSE(has_temp_files(profile.parent_path()));

  auto doc = read_profile_cfg();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["entries"].size(), 4u);
  EXPECT_EQ((*doc)["unparsed"], json({"// player settings", "bind x"}));

  ASSERT_EQ(restore_profile_cfg()->get<std::string>(), "已从备份恢复");
  EXPECT_EQ(read(profile), kProfile);
  EXPECT_TRUE(fs::exists(backup()));
}

// A profile.cfg kept as a link: the write reaches the file it leads to, keeps that file's mode, and
// the link stays a link.
TEST_F(ProfileCfg, ALinkIsWrittenThroughAndItsTargetKeepsItsMode) {
  const fs::path real = profile.parent_path().parent_path() / "synced" / "profile.cfg";
  write(real, kProfile);
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::remove(profile);
  fs::create_symlink(real, profile);
  ASSERT_TRUE(write_profile_cfg({{"fov", "1.7"}}));
  EXPECT_TRUE(fs::is_symlink(profile));
  EXPECT_NE(read(real).find("fov \"1.7\""), std::string::npos);
  EXPECT_EQ(mode_of(real) & 0777, 0600u);
  ASSERT_TRUE(restore_profile_cfg());
  EXPECT_TRUE(fs::is_symlink(profile));
  EXPECT_EQ(read(real), kProfile);
  EXPECT_EQ(mode_of(real) & 0777, 0600u);
  EXPECT_FALSE(has_temp_files(profile.parent_path()));
  EXPECT_FALSE(has_temp_files(real.parent_path()));
}

// A FIFO (or a folder) under the name of either game file is refused at once instead of holding
// the reader for good, and the write says the same as the read: a write once tried the backup copy
// first and answered with the system's word for it ("备份失败：参数无效").
TEST_F(ProfileCfg, AFifoOrFolderUnderAGameFileIsRefusedByReadAndWriteAlike) {
  const fs::path video_file = video;
  const struct {
    const char* label;
    fs::path file;
    std::function<Result<json>()> read, write;
  } files[] = {
      {"profile.cfg", profile, [] { return read_profile_cfg(); },
       [] {
         return write_profile_cfg({{"fov", "1.7"}});
       }},
      {"videoconfig.txt", video_file, [] { return read_videoconfig(); },
       [] {
         return write_videoconfig({{"setting.fullscreen", "0"}});
       }},
  };
  for (const auto& f : files) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(f.label) + (fifo ? " FIFO" : " folder"));
      std::error_code ec;
      fs::remove_all(f.file, ec);
      fs::remove(backup_path(f.file), ec);
      fs::create_directories(f.file.parent_path());
      if (fifo) ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0);
      else fs::create_directories(f.file);
      const std::string refused = fmt::format("读取 {} 失败：不是普通文件", f.label);
      auto r = f.read();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refused);
      auto w = f.write();
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), refused);
      EXPECT_FALSE(fs::exists(backup_path(f.file)));
    }
  }
}

TEST_F(ProfileCfg, RefusalsTouchNothing) {
  struct Case {
    json patches;
    std::string error;
  };
  const Case cases[] = {
      {{{"a\nexec x", "1"}}, "键 a\nexec x 含空白、引号或换行，拒绝写入"},
      {{{"ok", "1"}, {"k", "x\"y"}}, "键 k 的值含引号或换行，拒绝写入"},
      {{{" ", "1"}}, "存在空键名的修改项"},
  };
  for (const Case& c : cases) {
    auto r = write_profile_cfg(c.patches);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read(profile), kProfile);
    EXPECT_FALSE(fs::exists(backup()));
  }
  fs::remove(profile);
  EXPECT_EQ(write_profile_cfg({{"a", "1"}}).error(), "未找到 profile.cfg：" + profile.string());
  // The test's folder is no Proton prefix: the text says where the game writes on Linux.
  EXPECT_TRUE(
      read_profile_cfg().error().starts_with("未找到 profile.cfg：" + profile.string() +
                                             "\n没有找到游戏的 Proton 前缀：在 Linux 上游戏把配置写在 Steam 库的 "
                                             "steamapps/compatdata/1172470/pfx/"))
      << read_profile_cfg().error();
  EXPECT_EQ(restore_profile_cfg().error(), "没有可恢复的备份");
  write(backup(), "// only a comment\n\n");
  EXPECT_EQ(restore_profile_cfg().error(), "备份内容异常（无可解析条目），已中止恢复");
  write(backup(), "a \"1\"\n");
  ASSERT_TRUE(restore_profile_cfg());  // a missing profile.cfg is made from the backup
  EXPECT_EQ(read(profile), "a \"1\"\n");
}

TEST_F(ProfileCfg, FailedReadBackPutsTheOldBytesAndModeBack) {
  ASSERT_TRUE(profile_cfg::set_readonly(profile));
  // Something else rewrites the file between the write and its read-back.
  atomic_file::set_step_hook([&](std::string_view step) {
    if (step == "renamed") {
      atomic_file::set_step_hook(nullptr);
      std::ofstream(profile, std::ios::binary | std::ios::trunc) << "mouse_sensitivity \"9\"\n";
    }
  });
  auto r = write_profile_cfg({{"mouse_sensitivity", "2.5"}});
  atomic_file::set_step_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写后读回校验失败：键 mouse_sensitivity 预期 \"2.5\"，实际 \"9\"（可用备份恢复：" +
                           backup().string() + "）");
  EXPECT_EQ(read(profile), kProfile);
  EXPECT_TRUE(profile_cfg::is_readonly(profile));
}

TEST_F(ProfileCfg, StatusAndReadOnlyWithoutGuard) {
  auto s = profile_cfg_status();
  EXPECT_EQ(s.dump(), json({{"exists", true}, {"path", profile.string()}, {"readonly", false}}).dump());
  ASSERT_TRUE(profile_cfg::set_readonly(profile));
  EXPECT_TRUE(profile_cfg_status()["readonly"].get<bool>());
  ASSERT_TRUE(write_profile_cfg(json::object()));
  EXPECT_FALSE(profile_cfg::is_readonly(profile));  // no guard: the write leaves it writable
  const std::string home = std::getenv("HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(profile_cfg_status().dump(), R"({"exists":false,"path":"","readonly":false})");
  ::setenv("HOME", home.c_str(), 1);
}

// Dies at a step of the writer, 200 times: profile.cfg is always the whole old or the whole new
// text, and leftovers of killed writes are never read as the file.
TEST_F(ProfileCfg, KilledMidWriteLeavesOldOrNew) {
  const std::string old_text = kProfile;
  ASSERT_TRUE(write_profile_cfg({{"fov", "1.55"}}));  // backup exists; content unchanged
  const char* steps[] = {"writing", "written", "renamed"};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string before = read(profile);
    const std::string value = std::to_string(i);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string step = steps[i % 3];
      atomic_file::set_step_hook([step](std::string_view s) {
        if (s == step) ::kill(::getpid(), SIGKILL);
      });
      (void)write_profile_cfg({{"fov", value}});
      ::_exit(0);
    }
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      if (waited == 1000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "writer child did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string after = read(profile);
    const std::string expected_new = profile_cfg::apply_patches(before, {{"fov", value}}).text;
    ASSERT_TRUE(after == before || after == expected_new) << i;
    seen.insert(after == before ? "old" : "new");
    ASSERT_TRUE(read_profile_cfg());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(read(backup()), old_text);
  // What the killed writes left behind is swept, and the next write does not trip over it.
  atomic_file::sweep_stale_working_files(profile.parent_path(), std::chrono::seconds(0));
  EXPECT_FALSE(has_temp_files(profile.parent_path()));
  ASSERT_TRUE(write_profile_cfg({{"fov", "2"}}));
}

// ---- profile lock ------------------------------------------------------------------------------

class ProfileLock : public ProfileCfg {};

TEST_F(ProfileLock, EnableWithGuardStatusAndDisable) {
  EXPECT_EQ(profile_lock_enable(json::object(), true).error(), "锁定内容为空");
  EXPECT_EQ(profile_lock_enable({{"a\nexec x", "1"}}, true).error(), "键 a\nexec x 含空白、引号或换行，拒绝写入");
  EXPECT_FALSE(fs::exists(management / "profile-lock.json"));

  auto r = profile_lock_enable({{"mouse_sensitivity", "3"}}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(),
            "已锁定 1 项玩家设置：每次从工具箱启动 Varo 前自动回写这些值。\n"
            "已按锁定快照回写 1 项玩家设置（只读保护已启用）；profile.cfg 已设为只读");
  EXPECT_EQ(mode_of(profile) & 0222, 0u);
  auto s = profile_lock_status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["key_count"], 1);
  EXPECT_EQ(s["keys"], json({{"mouse_sensitivity", "3"}}));
  EXPECT_EQ(s["read_only_guard"], true);
  const std::string lock_file = read(management / "profile-lock.json");
  EXPECT_TRUE(lock_file.starts_with("{\n  \"version\": 1,\n  \"locked_at_ms\": ")) << lock_file;
  EXPECT_TRUE(
      lock_file.ends_with("\"keys\": {\n    \"mouse_sensitivity\": \"3\"\n  },\n  \"read_only_guard\": true\n}"));

  // A write keeps the guard; the message says so.
  auto w = write_profile_cfg({{"fov", "1.7"}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->get<std::string>().ends_with("；profile.cfg 保持只读保护"));
  EXPECT_TRUE(profile_cfg::is_readonly(profile));

  EXPECT_EQ(profile_lock_disable()->get<std::string>(),
            "已解除锁定，玩家设置不再自动回写；profile.cfg 只读保护已解除，文件恢复可写");
  EXPECT_FALSE(profile_cfg::is_readonly(profile));
  EXPECT_EQ(profile_lock_disable()->get<std::string>(), "当前没有锁定的玩家设置");
  EXPECT_EQ(profile_lock_status().dump(),
            R"({"enabled":false,"key_count":0,"locked_at_ms":null,"keys":{},"read_only_guard":false})");
  write(management / "profile-lock.json", "{broken");
  EXPECT_EQ(profile_lock_disable()->get<std::string>(), "已解除锁定，玩家设置不再自动回写");
  // A damaged lock that a read meets is set aside with a line, not left in force unsaid.
  write(management / "profile-lock.json", "{broken");
  EXPECT_EQ(profile_lock_status()["enabled"], false);
  EXPECT_FALSE(fs::exists(management / "profile-lock.json"));
  EXPECT_EQ(profile_lock_disable()->get<std::string>(), "当前没有锁定的玩家设置");
}

TEST_F(ProfileLock, EnableWithoutGuardOrFileOrWhileTheGameRuns) {
  EXPECT_EQ(profile_lock_enable({{"fov", "2"}}, false)->get<std::string>(),
            "已锁定 1 项玩家设置：每次从工具箱启动 Varo 前自动回写这些值。");
  EXPECT_EQ(read(profile), kProfile);
  fs::remove(profile);
  EXPECT_EQ(profile_lock_enable({{"fov", "2"}}, true).error(),
            "已锁定 1 项玩家设置：每次从工具箱启动 Varo 前自动回写这些值。\n但立即回写失败：未找到 profile.cfg：" +
                profile.string());
  EXPECT_TRUE(profile_lock_status()["enabled"].get<bool>());
  write(profile, kProfile);

  auto game = process::spawn({.program = FAKE_GAME_EXE, .args = {"r5varo.exe"}});
  ASSERT_TRUE(game) << game.error();
  char ready[6] = {};
  ASSERT_EQ(::read(game->stdout_fd(), ready, 6), 6);
  EXPECT_TRUE(profile_cfg::game_running());
  EXPECT_EQ(profile_lock_enable({{"fov", "2"}}, true)->get<std::string>(),
            "已锁定 1 项玩家设置：每次从工具箱启动 Varo 前自动回写这些值。\n"
            "Varo 正在运行，本次未回写锁定设置（下次启动时自动回写并开启只读保护）");
  profile_cfg::LockReconciler watcher;
  EXPECT_EQ(watcher.pass().kind, profile_cfg::PassOutcome::Kind::Nothing);
  EXPECT_EQ(read(profile), kProfile);
  game->kill();
  EXPECT_FALSE(profile_cfg::game_running());
  auto note = watcher.pass();
  EXPECT_EQ(note.kind, profile_cfg::PassOutcome::Kind::Note);
  EXPECT_EQ(note.text,
            "检测到 profile.cfg 被外部改动（Steam 换账号云同步/游戏退出写回等），已自动回写；"
            "已按锁定快照回写 1 项玩家设置（只读保护已启用）");
}

TEST_F(ProfileLock, WatcherPutsValueAndModeBackAfterAnOutsideEdit) {
  ASSERT_TRUE(profile_lock_enable({{"mouse_sensitivity", "3"}}, true));
  std::atomic<bool> stop{false};
  std::thread watcher([&] { profile_cfg::run_lock_watcher(std::chrono::milliseconds(200), &stop); });
  ASSERT_TRUE(profile_cfg::clear_readonly(profile));
  std::ofstream(profile, std::ios::binary | std::ios::trunc) << "mouse_sensitivity \"0.5\"\r\n";
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {  // 10 s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = profile_cfg::is_readonly(profile) && read(profile) == "mouse_sensitivity \"3\"\r\n";
  }
  stop = true;
  watcher.join();
  EXPECT_TRUE(back) << read(profile);
}

TEST_F(ProfileLock, WatcherStopsRewritingWhereTheGuardCannotTake) {
  platform::file_attributes::set_fixed_mode_folder_for_tests(save);
  ProfileLockFile lock;
  lock.keys = {{"fov", "1.55"}};
  lock.read_only_guard = true;
  write(management / "profile-lock.json", profile_cfg::lock_text(lock));
  profile_cfg::LockReconciler watcher;
  auto first = watcher.pass_and_log();
  EXPECT_EQ(first.kind, profile_cfg::PassOutcome::Kind::Failure);
  EXPECT_EQ(first.text, "设置只读属性未生效（文件可能被占用），文件仍可被覆写。");
  const auto stamp = fs::last_write_time(profile);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(watcher.pass().kind, profile_cfg::PassOutcome::Kind::Nothing);  // values match: no rewrite
  EXPECT_EQ(fs::last_write_time(profile), stamp);
  // A changed value is still written back, without the guard that cannot take.
  write(profile, "fov \"9\"\n");
  auto again = watcher.pass();
  EXPECT_EQ(again.kind, profile_cfg::PassOutcome::Kind::Note);
  EXPECT_EQ(read(profile), "fov \"1.55\"\n");
  // A new lock tries the guard again.
  lock.locked_at_ms = 7;
  write(management / "profile-lock.json", profile_cfg::lock_text(lock));
  EXPECT_EQ(watcher.pass().kind, profile_cfg::PassOutcome::Kind::Failure);
  platform::file_attributes::set_fixed_mode_folder_for_tests(std::nullopt);
}

TEST_F(ProfileLock, WatcherFailuresAreLoggedOncePerText) {
  ProfileLockFile lock;
  lock.keys = {{"fov", "2"}};
  write(management / "profile-lock.json", profile_cfg::lock_text(lock));
  fs::remove(profile);
  profile_cfg::LockReconciler watcher;
  EXPECT_EQ(watcher.pass_and_log().text, "profile.cfg 不存在，跳过本轮对账");
  write(profile, kProfile);
  EXPECT_EQ(watcher.pass_and_log().kind, profile_cfg::PassOutcome::Kind::Note);
  EXPECT_EQ(read(profile).find("fov \"2\""), kProfile.find("fov \"1.55\""));
  // A concurrent command write of the same value and a write-back never collide.
  std::thread t([] { EXPECT_TRUE(profile_cfg::enforce_lock()); });
  auto w = write_profile_cfg({{"fov", "2"}});
  t.join();
  EXPECT_TRUE(w) << w.error();
}

// ---- videoconfig.txt ---------------------------------------------------------------------------

const std::string kVideo =
    "\"VideoConfig\"\r\n{\r\n\t// written by the game\r\n\t\"setting.defaultres\"\t\t\"1280\"\r\n"
    "\t\"setting.fullscreen\"\t\t\"1\"\r\n\t\"setting.defaultres\"\t\t\"1600\"\r\n\t\"setting.bare\" 0.5\r\n}\r\n";

class VideoConfig : public GameUser {
 protected:
  void SetUp() override {
    GameUser::SetUp();
    write(video, kVideo);
  }
};

TEST_F(VideoConfig, WriteGivesTheWriterFormAndRestoreIsByteIdentical) {
  EXPECT_EQ(read_videoconfig()->dump(),
            R"({"setting.bare":"0.5","setting.defaultres":"1600","setting.fullscreen":"1"})");
  ASSERT_TRUE(profile_cfg::set_readonly(video));
  auto r = write_videoconfig({{"setting.defaultres", 1920},
                              {"setting.gamma", 1.0},
                              {"setting.a", "x"},
                              {"skip", nullptr},
                              {"skip2", json::array()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(),
            "已保存（首次备份：" + backup_path(video).string() +
                "）\n提示：修改永久生效，下次启动游戏即应用；若游戏内重新调整设置会覆盖本次修改。");
  EXPECT_EQ(read(video),
            "\"VideoConfig\"\n{\n \"setting.a\"\t\t\"x\"\n \"setting.bare\"\t\t\"0.5\"\n"
            " \"setting.defaultres\"\t\t\"1920\"\n \"setting.fullscreen\"\t\t\"1\"\n \"setting.gamma\"\t\t\"1\"\n}\n");
  EXPECT_FALSE(profile_cfg::is_readonly(video));
  EXPECT_EQ(read(backup_path(video)), kVideo);
  ASSERT_TRUE(write_videoconfig("not an object"));
  EXPECT_EQ(read(backup_path(video)), kVideo);
  EXPECT_EQ(restore_videoconfig()->get<std::string>(), "已从备份恢复");
  EXPECT_EQ(read(video), kVideo);
}

TEST_F(VideoConfig, RefusalsAndStructure) {
  struct Case {
    json settings;
    std::string error;
  };
  const Case cases[] = {
      {{{"a\nexec x", "1"}}, "画面设置 a\nexec x 的键或值含引号/换行，拒绝写入"},
      {{{"  ", 5}}, "存在空键名的画面设置"},
      {{{"b", "x\"y"}, {"a", "\r"}}, "画面设置 a 的键或值含引号/换行，拒绝写入"},
  };
  for (const Case& c : cases) {
    auto r = write_videoconfig(c.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read(video), kVideo);
  }
  write(video, "\"videoconfig\" { \"a\" \"1\" }");
  EXPECT_EQ(read_videoconfig()->dump(), "{}");
  EXPECT_EQ(write_videoconfig(json::object()).error(), "videoconfig.txt 结构异常（缺少 VideoConfig 块）");
  write(video, "\"VideoConfig\" \"text\"");
  EXPECT_EQ(read_videoconfig()->dump(), "\"text\"");
  write(video, "\"VideoConfig\" {");
  EXPECT_EQ(read_videoconfig().error(), "解析 videoconfig.txt 失败：VDF: 块未闭合");
  write(video, std::string(2097153, ' '));
  EXPECT_EQ(read_videoconfig().error(), "videoconfig.txt 超过 2 MB，疑似异常文件，拒绝读取（可用备份恢复）。");
  write(backup_path(video), "\"x\"");
  EXPECT_EQ(restore_videoconfig().error(), "备份内容损坏，已中止恢复：VDF: 意外结束");
  fs::remove(video);
  EXPECT_EQ(write_videoconfig(json::object()).error(), "未找到 videoconfig.txt：" + video.string());
  EXPECT_EQ(videoconfig_status().dump(),
            json({{"exists", false}, {"path", video.string()}, {"readonly", false}}).dump());
}

TEST(VideoNumbers, Table) {
  const std::pair<double, const char*> cases[] = {{60, "60"},         {1.0, "1"},   {0.5, "0.5"},
                                                  {-2, "-2"},         {0.1, "0.1"}, {1e21, "1000000000000000000000"},
                                                  {1e-7, "0.0000001"}};
  for (auto [v, text] : cases) EXPECT_EQ(number_text(v), text);
}

// ---- save folder commands ----------------------------------------------------------------------

class SavePathCommands : public GameUser {};

TEST_F(SavePathCommands, SetStatusClear) {
  EXPECT_EQ(
      save_path_set("relative/x").error(),
      "请选择绝对路径（如 /home/<用户名>/.local/share/Steam/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo）");
  EXPECT_EQ(save_path_set(" \u3000 ").error(), "目录不能为空");
  EXPECT_EQ(save_path_set("/a\"b").error(), "目录路径含非法字符");
  EXPECT_EQ(save_path_set((root / "nope").string()).error(), "目录不存在：" + (root / "nope").string());
  fs::create_directories(root / "empty");
  EXPECT_TRUE(save_path_set((root / "empty").string()).error().ends_with("当前选择：" + (root / "empty").string()));
  fs::create_directories(root / "other" / "local");
  auto r = save_path_set("  " + (root / "other").string() + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(),
            "已启用自定义存档目录：" + (root / "other").string() +
                "\n玩家设置与画面设置此后读写该目录下的配置文件；如需恢复默认请点「恢复默认」。");
  auto s = save_path_status();
  EXPECT_EQ(s.dump(), json({{"default_dir", save.string()},
                            {"custom_dir", (root / "other").string()},
                            {"active_dir", (root / "other").string()},
                            {"is_custom", true},
                            {"config_error", nullptr}})
                          .dump());
  EXPECT_EQ(profile_cfg::profile_cfg_path().value(), root / "other" / "profile" / "profile.cfg");
  write(management / "varo-save-path.json", std::string(16385, ' '));
  s = save_path_status();
  EXPECT_EQ(s["config_error"], "存档目录设置文件异常（超限），已忽略；可删除该文件后重试。");
  EXPECT_EQ(s["active_dir"], save.string());
  EXPECT_EQ(save_path_clear()->get<std::string>(), "已恢复默认存档目录：" + save.string());
  EXPECT_FALSE(fs::exists(management / "varo-save-path.json"));
  EXPECT_TRUE(save_path_clear());
}

// ---- through the command table -----------------------------------------------------------------

TEST_F(ProfileCfg, CommandsRefuseBadArgumentsAndAnswerThroughTheRuntime) {
  runtime::start(1, 1);
  commands::CommandRegistry registry;
  commands::declare_rows(registry, command_rows());
  register_commands(registry);
  auto call = [&](const char* name, json args) {
    const auto* def = registry.find(name);
    EXPECT_TRUE(def && def->bound);
    commands::Args a;
    for (auto& [k, v] : args.items()) a.set(k, v);
    return runtime::block_on(def->async(commands::CallContext{name, "main", nullptr, nullptr}, a));
  };
  auto bad = call("write_profile_cfg", {{"patches", {{"k", 1}}}});
  ASSERT_FALSE(bad);
  // Chinese first; the reader's words behind the detail mark.
  EXPECT_TRUE(bad.error().starts_with("程序未能读取界面发来的参数「patches」，这次操作没有执行")) << bad.error();
  EXPECT_NE(bad.error().find("\n详情：invalid args `patches` for command `write_profile_cfg`"), std::string::npos)
      << bad.error();
  auto ok = call("write_profile_cfg", {{"patches", {{"fov", "2"}}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(call("profile_cfg_status", json::object())->at("exists"), true);
  EXPECT_EQ(call("profile_lock_status", json::object())->at("enabled"), false);
  for (const auto& row : command_rows()) EXPECT_TRUE(registry.find(row.name)->bound) << row.name;
  runtime::stop();
}

}  // namespace

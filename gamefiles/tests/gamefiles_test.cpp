#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <sys/stat.h>

#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/procfs.hpp"
#include "gamefiles/missing_hint.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/profile_lock.hpp"
#include "gamefiles/save_path.hpp"
#include "gamefiles/tests/fixture.hpp"

using namespace varo;
using namespace varo::profile_cfg;
using varo::gamefiles_test::GameUser;
namespace fs = std::filesystem;

namespace {

// ---- profile.cfg lines ---------------------------------------------------------------------------

TEST(ProfileLine, Table) {
  struct Case {
    std::string line;
    std::optional<Entry> entry;
  };
  const Case cases[] = {
      {"bind \"jump\"", Entry{"bind", "jump"}},
      {"   bind    \"jump\"  ", Entry{"bind", "jump"}},
      {"bind\t\"jump\"", Entry{"bind", "jump"}},
      {"k \"\"", Entry{"k", ""}},
      {"k \"a\" \"b\"", Entry{"k", "a\" \"b"}},
      {"\"quoted\" \"v\"", Entry{"\"quoted\"", "v"}},
      {"k\u3000\"v\"", Entry{"k", "v"}},
      {"\xEF\xBB\xBFk \"v\"", Entry{"\xEF\xBB\xBFk", "v"}},
      {"k \"", std::nullopt},
      {"k word", std::nullopt},
      {"k", std::nullopt},
      {"k \"v\" // note", std::nullopt},
      {"k \"v\"x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_line(c.line), c.entry);
  }
}

TEST(ProfileDocument, EntriesUnparsedAndMap) {
  const auto doc = parse_entries("a \"1\"\r\n// comment\n\n   \nb x\na \"2\"\nlast \"v\"");
  EXPECT_EQ(doc.entries, (std::vector<Entry>{{"a", "1"}, {"a", "2"}, {"last", "v"}}));
  EXPECT_EQ(doc.unparsed, (std::vector<std::string>{"// comment", "b x"}));
  EXPECT_EQ(entries_to_map(doc.entries), (KeyMap{{"a", "2"}, {"last", "v"}}));
}

TEST(ProfilePatch, Table) {
  struct Case {
    std::string text;
    PatchSet patches;
    std::string out;
    std::vector<Entry> applied;
  };
  const Case cases[] = {
      {"a \"1\"\r\nb   \"2\"  \r\nc \"3\"\r\n", {{"b", "9"}}, "a \"1\"\r\nb \"9\"\r\nc \"3\"\r\n", {{"b", "9"}}},
      {"x \"1\"", {{"n2", "b"}, {"n1", "a"}}, "x \"1\"\nn1 \"a\"\nn2 \"b\"\n", {{"n1", "a"}, {"n2", "b"}}},
      {"x \"1\"\r\ny \"2\"", {{"n", "a"}}, "x \"1\"\r\ny \"2\"\r\nn \"a\"\r\n", {{"n", "a"}}},
      {"", {{"n", "a"}}, "n \"a\"\n", {{"n", "a"}}},
      {"k \"1\"\nk \"2\"\n", {{"k", "3"}}, "k \"3\"\nk \"3\"\n", {{"k", "3"}}},
      {"Key \"1\"\n", {{"key", "2"}}, "Key \"1\"\nkey \"2\"\n", {{"key", "2"}}},
      {"a \"1\"\n", {}, "a \"1\"\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Patched p = apply_patches(c.text, c.patches);
    EXPECT_EQ(p.text, c.out);
    EXPECT_EQ(p.applied, c.applied);
  }
}

TEST(ProfilePatch, ValidateRefusesWhatWouldWriteAnotherLine) {
  struct Case {
    std::string key, value, error;
  };
  const Case cases[] = {
      {"mouse_sensitivity", "2.5", ""},
      {"   ", "1", "存在空键名的修改项"},
      {"a\nexec x", "1", "键 a\nexec x 含空白、引号或换行，拒绝写入"},
      {"a\rb", "1", "键 a\rb 含空白、引号或换行，拒绝写入"},
      {"a b", "1", "键 a b 含空白、引号或换行，拒绝写入"},
      {"a\"b", "1", "键 a\"b 含空白、引号或换行，拒绝写入"},
      {std::string("a\0b", 3), "1", "NUL"},
      {"k", "x\"y", "键 k 的值含引号或换行，拒绝写入"},
      {"k", "x\ny", "键 k 的值含引号或换行，拒绝写入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = validate_patch(c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      if (c.key.find('\0') == std::string::npos) {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

// ---- capped reading -----------------------------------------------------------------------------

class ProfileRead : public GameUser {};

TEST_F(ProfileRead, CapsUtf8AndNul) {
  write(profile, std::string(1048576, 'a'));
  EXPECT_TRUE(read_text_capped(profile, "profile.cfg"));
  write(profile, std::string(1048577, 'a'));
  EXPECT_EQ(read_text_capped(profile, "profile.cfg").error(),
            "profile.cfg 超过 1 MB，疑似异常文件，拒绝读取（可用备份恢复）。");
  write(profile, "a \"\xff\"");
  EXPECT_TRUE(read_text_capped(profile, "备份").error().starts_with("读取 备份 失败："));
  write(profile, std::string("a\0 \"1\"", 6));
  EXPECT_EQ(*read_text_capped(profile, "profile.cfg"), "a \"1\"");
  EXPECT_TRUE(read_text_capped(save / "missing", "profile.cfg").error().starts_with("读取 profile.cfg 失败："));
}

TEST_F(ProfileRead, ReadOnlySwitchesUseTheModeBits) {
  write(profile, "a \"1\"\n");
  ASSERT_TRUE(set_readonly(profile));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_TRUE(is_readonly(profile));
  ASSERT_TRUE(clear_readonly(profile));
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(is_readonly(profile));
  EXPECT_TRUE(clear_readonly(save / "missing").error().starts_with("清除只读属性失败："));
}

// A missing file inside the game's Proton prefix appears once the game has run; anywhere else the
// player is told where the prefix is.
TEST(MissingFileHint, InsideThePrefixOrWhereItIs) {
  const std::string start_once = "请先启动一次 Varo 游戏（进入大厅即可）生成配置文件。";
  struct Case {
    const char* file;
    bool in_prefix;
  } cases[] = {
      {"/home/u/.local/share/Steam/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo/local/videoconfig.txt",
       true},
      {"/mnt/games/SteamLibrary/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo/profile/profile.cfg",
       true},
      {"/home/u/Saved Games/Respawn/Varo/local/videoconfig.txt", false},
      {"/home/u/compatdata/videoconfig.txt", false},
  };
  for (const auto& c : cases) {
    const std::string hint = varo::varo_save_path::missing_file_hint(c.file);
    if (c.in_prefix) {
      EXPECT_EQ(hint, start_once) << c.file;
    } else {
      EXPECT_TRUE(hint.starts_with("没有找到游戏的 Proton 前缀")) << c.file;
      EXPECT_NE(hint.find("steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo"),
                std::string::npos);
    }
  }
}

TEST(ProcessCheck, FindsThisProgramAndNotOthers) {
  ::unsetenv("VARO_TEST_PROCESS_SCOPE");
  EXPECT_TRUE(process_running(procfs::image_name(static_cast<std::uint64_t>(::getpid())).value()));
  EXPECT_FALSE(process_running("no-such-program-here.exe"));
}

// ---- save folder --------------------------------------------------------------------------------

class SavePath : public GameUser {};

TEST_F(SavePath, SettingFileTable) {
  using K = varo_save_path::Setting::Kind;
  struct Case {
    std::string content;
    K kind;
    std::string text;  // the folder, or how the error begins
  };
  const std::string dir = (root / "games").string();
  const Case cases[] = {
      {"{\n  \"version\": 1,\n  \"custom_dir\": \"" + dir + "\"\n}", K::Custom, dir},
      {"{\"version\": 7, \"custom_dir\": \"  " + dir + " \", \"extra\": 1}", K::Custom, dir},
      {"[0, \"" + dir + "\"]", K::Custom, dir},
      {"{\"version\": 1, \"custom_dir\": \"   \"}", K::None, ""},
      {"{\"custom_dir\": \"x\"}", K::Error, "存档目录设置损坏："},
      {"{\"version\": -1, \"custom_dir\": \"x\"}", K::Error, "存档目录设置损坏："},
      {"{\"version\": 1.5, \"custom_dir\": \"x\"}", K::Error, "存档目录设置损坏："},
      {"{\"version\": 1, \"version\": 1, \"custom_dir\": \"x\"}", K::Error, "存档目录设置损坏："},
      {"\xEF\xBB\xBF{\"version\": 1, \"custom_dir\": \"x\"}", K::Error, "存档目录设置损坏："},
      {"{\"version\": 1, \"custom_dir\": \"x\"} x", K::Error, "存档目录设置损坏："},
      {"\xff", K::Error, "读取存档目录设置失败："},
      {std::string(16385, ' '), K::Error, "存档目录设置文件异常（超限），已忽略；可删除该文件后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    write(management / "varo-save-path.json", c.content);
    const auto s = varo_save_path::load_setting();
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_TRUE(s.text.starts_with(c.text)) << s.text;
    // A damage is said in Chinese; the JSON reader's English stands only behind 详情.
    if (c.text == "存档目录设置损坏：") {
      const std::string sentence = varo::text::without_detail(s.text);
      EXPECT_FALSE(
          std::regex_search(sentence, std::regex("invalid|missing|expected|duplicate|syntax|trailing|line [0-9]")))
          << sentence;
      EXPECT_NE(s.text.find(varo::text::kDetailMark), std::string::npos) << s.text;
    }
  }
  // UTF-16LE without a mark, ASCII only: the NULs go and it reads as UTF-8.
  std::string utf16;
  for (char ch : "{\"version\":1,\"custom_dir\":\"/d\"}") {
    if (!ch) break;
    utf16 += ch;
    utf16 += '\0';
  }
  write(management / "varo-save-path.json", utf16);
  EXPECT_EQ(varo_save_path::load_setting().text, "/d");
  // Exactly 16,384 bytes is still read.
  std::string padded = "{\"version\": 1, \"custom_dir\": \"/d\"}";
  padded += std::string(16384 - padded.size(), ' ');
  write(management / "varo-save-path.json", padded);
  EXPECT_EQ(varo_save_path::load_setting().kind, K::Custom);
}

// Whatever stands under the setting's name is answered the same way by every read and left where it
// is: the status and the active folder are read side by side, and a file moved by the first read
// made the second see no setting at all.
TEST_F(SavePath, ARefusedSettingStaysAndEveryReadSaysTheSame) {
  const fs::path file = management / "varo-save-path.json";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string text;
  } cases[] = {
      {"too large", [&] { write(file, std::string(16385, ' ')); },
       "存档目录设置文件异常（超限），已忽略；可删除该文件后重试。"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "读取存档目录设置失败：是一个命名管道，不是普通文件"},
      {"folder", [&] { fs::create_directories(file / "inside"); }, "读取存档目录设置失败：是一个文件夹，不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    fs::create_directories(management);
    c.plant();
    for (int read = 0; read < 2; ++read) {
      const auto s = varo_save_path::load_setting();
      EXPECT_EQ(s.kind, varo_save_path::Setting::Kind::Error);
      EXPECT_EQ(s.text, c.text);
      EXPECT_EQ(*varo_save_path::active_save_dir(), save);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(management)) ++entries;
    EXPECT_EQ(entries, 1u) << "something was set aside";
  }
  fs::remove_all(file);
}

TEST_F(SavePath, ActiveFolderFallsBackToTheDefault) {
  EXPECT_EQ(*varo_save_path::active_save_dir(), save);
  write(management / "varo-save-path.json", std::string(16385, ' '));
  EXPECT_EQ(*varo_save_path::active_save_dir(), save);
  write(management / "varo-save-path.json", varo_save_path::setting_text("/elsewhere"));
  EXPECT_EQ(*varo_save_path::active_save_dir(), fs::path("/elsewhere"));
  EXPECT_EQ(varo_save_path::setting_text("D:\\Games"), "{\n  \"version\": 1,\n  \"custom_dir\": \"D:\\\\Games\"\n}");
}

TEST_F(SavePath, DefaultFindsTheProtonPrefixWithoutUserProfile) {
  ::unsetenv("USERPROFILE");
  const fs::path home = std::getenv("HOME");
  EXPECT_EQ(*varo_save_path::default_save_dir(), home / "Saved Games" / "Respawn" / "Varo");
  const fs::path library = root / "library";
  write(home / ".local" / "share" / "Steam" / "steamapps" / "libraryfolders.vdf",
        "\"libraryfolders\"\n{\n \"0\"\n {\n  \"path\"\t\t\"" + library.string() + "\"\n }\n}\n");
  const fs::path prefixed = library / "steamapps" / "compatdata" / "1172470" / "pfx" / "drive_c" / "users" /
                            "steamuser" / "Saved Games" / "Respawn" / "Varo";
  fs::create_directories(prefixed);
  EXPECT_EQ(*varo_save_path::default_save_dir(), prefixed);
  // The prefix comes first also where a Windows-style profile variable is set.
  ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
  EXPECT_EQ(*varo_save_path::default_save_dir(), prefixed);
  fs::remove_all(home / ".local" / "share" / "Steam");
  EXPECT_EQ(*varo_save_path::default_save_dir(), root / "profile" / "Saved Games" / "Respawn" / "Varo");
}

TEST_F(SavePath, ARelativeFolderInTheFileIsRefusedAsTheCommandRefusesIt) {
  using K = varo_save_path::Setting::Kind;
  for (const char* dir : {"saves", "./Varo", "../x", "D:\\Games"}) {
    write(management / "varo-save-path.json", varo_save_path::setting_text(dir));
    const auto s = varo_save_path::load_setting();
    EXPECT_EQ(s.kind, K::Error) << dir;
    EXPECT_NE(s.text.find("不是绝对路径"), std::string::npos) << dir << ": " << s.text;
    EXPECT_EQ(*varo_save_path::active_save_dir(), save) << dir;
  }
  write(management / "varo-save-path.json", varo_save_path::setting_text("/games/Varo"));
  EXPECT_EQ(varo_save_path::load_setting().kind, K::Custom);
}

TEST_F(SavePath, ManagementFolderOrder) {
  EXPECT_EQ(*launcher::management_dir(), management);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  EXPECT_EQ(*launcher::management_dir(), root / "roaming" / "VaroVodorez" / "launch-management");
  ::unsetenv("APPDATA");
  EXPECT_EQ(*launcher::management_dir(), root / "profile" / "VaroVodorez" / "launch-management");
}

// ---- profile lock file --------------------------------------------------------------------------

class LockFile : public GameUser {};

TEST_F(LockFile, ReadingTable) {
  struct Case {
    std::string content;
    bool ok;
    std::size_t keys;
    bool guard;
  };
  const Case cases[] = {
      {"{\"version\":1,\"locked_at_ms\":5,\"keys\":{\"a\":\"1\"},\"read_only_guard\":true}", true, 1, true},
      {"{\"keys\":{},\"locked_at_ms\":5,\"version\":9,\"other\":[1]}", true, 0, false},
      {std::string("{\"version\":1,\0\"locked_at_ms\":5,\"keys\":{\"a\":\"1\"}}", 48), true, 1, false},
      {"[1, 5, {\"a\": \"1\", \"b\": \"2\"}]", true, 2, false},
      {"{\"version\":1,\"locked_at_ms\":5}", false, 0, false},
      {"{\"version\":1,\"locked_at_ms\":5,\"keys\":{\"a\":1}}", false, 0, false},
      {"{\"version\":1,\"locked_at_ms\":5,\"keys\":{},\"keys\":{}}", false, 0, false},
      {"{\"version\":1,\"locked_at_ms\":-5,\"keys\":{}}", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write(management / "profile-lock.json", c.content);
    auto r = load_lock();
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error());
    if (!c.ok) {
      EXPECT_TRUE(r.error().starts_with("锁定快照损坏：")) << r.error();
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->keys.size(), c.keys);
    EXPECT_EQ((*r)->read_only_guard, c.guard);
  }
  fs::remove(management / "profile-lock.json");
  EXPECT_FALSE(*load_lock());
  std::string big = "{\"version\":1,\"locked_at_ms\":5,\"keys\":{}}";
  write(management / "profile-lock.json", big + std::string(262144 - big.size(), ' '));
  EXPECT_TRUE(load_lock());
  write(management / "profile-lock.json", big + std::string(262145 - big.size(), ' '));
  EXPECT_EQ(load_lock().error(), "锁定快照超过 256 KB，疑似异常文件，拒绝使用（可删除该文件后重新锁定）。");
}

TEST_F(LockFile, EnforceWritesVerifiesAndGuards) {
  EXPECT_FALSE(*enforce_lock());  // no lock: nothing to do
  ProfileLockFile lock;
  lock.keys = {{"a", "1"}, {"new", "x"}};
  lock.read_only_guard = true;
  write(management / "profile-lock.json", lock_text(lock));
  auto missing = enforce_lock();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到 profile.cfg：" + profile.string());
  write(profile, "a \"0\"\r\nb \"2\"\r\n");
  auto note = enforce_lock();
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(**note, "已按锁定快照回写 2 项玩家设置（只读保护已启用）");
  EXPECT_EQ(read(profile), "a \"1\"\r\nb \"2\"\r\nnew \"x\"\r\n");
  EXPECT_TRUE(is_readonly(profile));
  EXPECT_TRUE(lock_guard_active());
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "launcher/launcher.hpp"
#include "platform/registry.hpp"

namespace varo::launcher {
namespace {

using testing::TempDir;

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string get(const fs::path& p) { return io::read_file(p.c_str()).value_or("<missing>"); }

std::string localconfig(std::string_view options) {
  return std::string(
             "\"UserLocalConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
             "\t\t\t\t\"apps\"\n\t\t\t\t{\n\t\t\t\t\t\"1172470\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"LastPlayed\"\t\t\"1\"\n"
             "\t\t\t\t\t\t\"LaunchOptions\"\t\t\"") +
         std::string(options) + "\"\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n// a comment the client keeps\n";
}

std::string loginusers(std::initializer_list<std::pair<std::string, bool>> users) {
  std::string out = "\"users\"\n{\n";
  for (const auto& [id, recent] : users)
    out += "\t\"" + id + "\"\n\t{\n\t\t\"AccountName\"\t\t\"a\"\n\t\t\"MostRecent\"\t\t\"" + (recent ? "1" : "0") +
           "\"\n\t}\n";
  return out + "}\n";
}

// A Steam tree in a private folder: one account (1001) logged in, user options "-high", the
// registry store pointing at it, and a recording URL opener first on PATH.
class FakeSteam : public ::testing::Test {
 protected:
  TempDir t;
  fs::path steam, config, bin;
  std::string old_path;

  void SetUp() override {
    set_pause_ms_for_tests(5);
    // Only the stand-in processes of this test program count (and can be signalled).
    ::setenv("VARO_TEST_PROCESS_SCOPE", ("launcher-tests-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("LOCALAPPDATA", (t / "local").c_str(), 1);
    ::setenv("USERPROFILE", (t / "profile").c_str(), 1);
    platform::registry::set_store_dir(t / "registry");
    steam = t / "Steam";
    config = steam / "userdata" / "1001" / "config" / "localconfig.vdf";
    put(config, localconfig("-high"));
    put(steam / "config" / "loginusers.vdf", loginusers({{"76561197960266729", true}}));
    ASSERT_TRUE(
        platform::registry::write(platform::registry::Hive::LocalMachine, kSteamKey, "InstallPath", steam.string()));
    bin = t / "bin";
    // The stand-in writes its arguments under another name and moves the file into place: the file
    // the test waits for is whole once it is there (a busy machine shows the name before the lines).
    put(bin / "xdg-open",
        "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/opened.part\"; done\n"
        "mv \"$d/opened.part\" \"$d/opened\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The opener's arguments once it has written them (it runs detached).
  std::string opened() {
    for (int i = 0; i < 500 && !fs::exists(bin / "opened"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return get(bin / "opened");
  }

  // A process whose image name is `name` until the holder is dropped.
  process::Child run_as(const std::string& name) {
    fs::copy_file("/bin/sleep", bin / name, fs::copy_options::overwrite_existing);
    return VARO_MUST(process::spawn(process::Spec{.program = bin / name, .args = {"30"}}));
  }

  LaunchPlan plan(std::vector<std::string> lines) { return VARO_MUST(build_launch_plan("steam", lines)); }
  ApplyRequest request(const LaunchPlan& p, std::vector<std::string> lines) {
    return ApplyRequest{"steam", std::move(lines), true, p.review_fingerprint};
  }
};

TEST(LauncherOptions, GroupsAndComparableForm) {
  struct Case {
    const char* line;
    std::vector<std::string> normal;
  } cases[] = {
      {"-novid -high +fps_max 190", {"+fps_max 190", "-high", "-novid"}},
      {"+FPS_MAX 190 -NoVid", {"+fps_max 190", "-novid"}},
      {"+fps_max -1", {"+fps_max", "-1"}},
      {"+EXEC +foo", {"+exec +foo"}},
      {"+name \"A B\"", {"+name \"a", "b\""}},
      {"C:\\cfg\\ \\", {"c:\\cfg"}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_options(c.line), c.normal) << c.line;
  EXPECT_EQ(option_key(option_groups("+exec Varotoolkit.cfg")[0]), "+exec varotoolkit.cfg");
}

TEST(LauncherOptions, WhitelistTable) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  } cases[] = {
      {"+fps_max 190", ""},
      {"+CL_ShowFPS 1", ""},
      {"-refresh 144", ""},
      {"+cl_liveapi_ws_servers ws://127.0.0.1:+7777", ""},
      {"+cl_liveapi_requests_psk abc-123", ""},
      {"+fps_max 190;+cl_showfps 1", "启动参数不允许包含空字符或分号串联"},
      {std::string("-novid\0x", 8), "启动参数不允许包含空字符或分号串联"},
      {"+EXEC foo.cfg", "启动参数不允许包含 +exec 命令执行"},
      {"-novid +exec", "启动参数值无效：-novid +exec"},
      {"+fps_max 190 144", "启动参数格式或名称无效：+fps_max 190 144"},
      {"-dev", "启动参数格式或名称无效：-dev"},
      {"fps_max 190", "启动参数格式或名称无效：fps_max 190"},
      {"+", "启动参数格式或名称无效：+"},
      {"-refresh", "启动参数值无效：-refresh"},
      {"+fps_max $(reboot)", "启动参数值无效：+fps_max $(reboot)"},
      {"+fps_max '1'", "启动参数值无效：+fps_max '1'"},
      {"+fps_max " + std::string(65, 'a'), "启动参数值无效：+fps_max " + std::string(65, 'a')},
      {"+cl_liveapi_ws_servers ws://127.0.0.1:80", "启动参数值无效：+cl_liveapi_ws_servers ws://127.0.0.1:80"},
      {"+cl_liveapi_ws_servers ws://127.0.0.1:65536", "启动参数值无效：+cl_liveapi_ws_servers ws://127.0.0.1:65536"},
      {"+cl_liveapi_ws_servers ws://localhost:7777", "启动参数值无效：+cl_liveapi_ws_servers ws://localhost:7777"},
      {"+cl_liveapi_ws_servers ws://127.0.0.1:7777/", "启动参数值无效：+cl_liveapi_ws_servers ws://127.0.0.1:7777/"},
  };
  for (const auto& c : cases) {
    auto r = validate_arg_lines({c.line});
    if (c.error.empty()) EXPECT_TRUE(r) << c.line << ": " << r.error();
    else EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.error) << c.line;
  }
  EXPECT_EQ(VARO_MUST(validate_arg_lines({"  -novid  ", "", " "})), std::vector<std::string>{"-novid"});
}

TEST(LauncherOptions, FingerprintSteamIdsAndEncoding) {
  EXPECT_EQ(review_fingerprint("ea", "C:\\a.ini", "abc", std::nullopt, "-novid"), "616a65e781d7639a");
  EXPECT_EQ(review_fingerprint("steam", "C:\\x", "", std::nullopt, ""), "e2d744a614dfcd52");
  EXPECT_EQ(steam_account_id("76561197960265729"), "1");
  EXPECT_EQ(steam_account_id("+76561197960265729"), "1");
  EXPECT_EQ(steam_account_id("12345"), "12345");
  EXPECT_EQ(steam_account_id("99999999999999999999"), "99999999999999999999");
  EXPECT_EQ(steam_account_id("+"), "+");
  EXPECT_EQ(percent_encode("-a & b's"), "-a%20%26%20b%27s");
  EXPECT_EQ(option_lines("-novid\r\n-high\n"), (std::vector<std::string>{"-novid", "-high"}));
}

TEST(LauncherState, StrictReading) {
  const std::string good =
      R"({"version":1,"platforms":{"steam":{"target_path":"/x","last_applied_options":"-a","last_applied_at":5}}})";
  auto s = parse_state(good);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, 2);
  EXPECT_FALSE(s->platforms.at("steam").game_path);
  for (std::string bad : std::vector<std::string>{
           "\xEF\xBB\xBF{}", std::string(R"({"version":256})"), std::string(R"({"version":1,"version":1})"),
           std::string(R"({"platforms":{"steam":{"target_path":"/x","last_applied_options":""}}})"),
           std::string("{} x")})
    EXPECT_FALSE(parse_state(bad)) << bad;
  EXPECT_TRUE(parse_state("{}"));
}

TEST(LauncherState, CopyNames) {
  for (const char* ok : {"01-platform-steam-config.bak", "a_b.c-d"}) EXPECT_TRUE(valid_copy_name(ok)) << ok;
  for (std::string bad :
       std::vector<std::string>{"../x", "/etc/passwd", "a..b", "a b", "a/b", std::string(121, 'a'), std::string()})
    EXPECT_FALSE(valid_copy_name(bad)) << bad;
  EXPECT_TRUE(valid_snapshot_id(std::string(120, 'a')));
  EXPECT_FALSE(valid_snapshot_id(std::string(121, 'a')));
  EXPECT_FALSE(valid_snapshot_id("a_b"));
  EXPECT_TRUE(same_path_text("C:/x//y/./", "c:\\x\\y"));
  EXPECT_FALSE(same_path_text("/a/B", "/a/b"));
}

TEST_F(FakeSteam, ReviewApplyAndByteExactRestore) {
  const std::string original = get(config);
  const std::vector<std::string> lines{"+fps_max 190", "-novid"};
  const LaunchPlan p = plan(lines);
  EXPECT_EQ(p.desired_options, "-high +fps_max 190 -novid");
  std::vector<std::string> codes;
  for (const auto& r : p.risks) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"preserved-platform-options", "external-write-confirmation"}));
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].action, "update");

  // A stale fingerprint, or the right one with a blank, writes nothing.
  for (std::string fp : {std::string("0000000000000000"), p.review_fingerprint + " "}) {
    auto req = request(p, lines);
    req.fingerprint = fp;
    auto r = apply_plan(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("审阅期间检测到")) << r.error();
  }
  EXPECT_EQ(get(config), original);

  auto applied = apply_plan(request(p, lines));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["message"], "启动方案已安全应用。");
  const std::string id = (*applied)["snapshot_id"];
  const fs::path snap = t / "local" / "VaroVodorez" / "launch-management" / "snapshots" / id;
  EXPECT_EQ(get(snap / "01-platform-steam-config.bak"), original);
  EXPECT_TRUE(fs::exists(snap / "snapshot.json"));
  EXPECT_EQ(VARO_MUST(steam_launch_options(get(config))), "-high +fps_max 190 -novid");
  const fs::path state_file = t / "local" / "VaroVodorez" / "launch-management" / "state.json";
  struct stat st {};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((snap / "01-platform-steam-config.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto state = VARO_MUST(load_state());
  EXPECT_EQ(state.platforms.at("steam").managed_option_lines, lines);

  auto restored = restore_launch_snapshot(id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(get(config), original);
  EXPECT_EQ(VARO_MUST(list_snapshots("steam")).size(), 2u);  // the applied one and the rollback one
  EXPECT_FALSE(VARO_MUST(load_state()).platforms.contains("steam"));
}

TEST_F(FakeSteam, RestoreRefusesAnotherAccountsFile) {
  const fs::path other = steam / "userdata" / "2002" / "config" / "localconfig.vdf";
  put(other, localconfig("-other"));
  auto snap = VARO_MUST(create_snapshot("steam", {{"platform-steam-config", other}}));
  put(other, localconfig("-changed"));
  auto r = restore_launch_snapshot(snap.manifest.id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("快照目标路径与当前可信路径不一致，已拒绝恢复"), std::string::npos) << r.error();
  EXPECT_EQ(VARO_MUST(steam_launch_options(get(other))), "-changed");
}

TEST_F(FakeSteam, PlanOwnershipTable) {
  struct Case {
    std::string current;
    std::vector<std::string> owned, lines;
    std::string expect;  // desired options, or the start of the error
    std::string risk;
  } cases[] = {
      {"-novid +fps_max 200",
       {"+fps_max 190"},
       {"+fps_max 144"},
       "-novid +fps_max 144",
       "managed-option-externally-modified"},
      {"-novid +fps_max 190", {"+fps_max 190"}, {"+fps_max 144"}, "-novid +fps_max 144", ""},
      {"-novid", {"+fps_max 190"}, {}, "-novid", "managed-option-externally-removed"},
      {"+fps_max 190", {}, {"+fps_max 144"}, "检测到用户已有同名启动参数（+fps_max）", ""},
      {"", {}, {"-novid", "-NOVID"}, "同一批启动参数中出现两条同 key 参数（-novid）", ""},
      {"+exec varotoolkit-ea.cfg", {}, {}, "检测到另一平台（ea）", ""},
  };
  for (const auto& c : cases) {
    put(config, localconfig(c.current));
    LaunchState s;
    s.platforms["steam"] = PlatformLaunchState{
        .target_path = config.string(), .last_applied_options = c.current, .managed_option_lines = c.owned};
    ASSERT_TRUE(save_state(s));
    auto p = build_launch_plan("steam", c.lines);
    if (!p) {
      EXPECT_TRUE(p.error().starts_with(c.expect)) << c.current << " → " << p.error();
      continue;
    }
    EXPECT_EQ(p->desired_options, c.expect) << c.current;
    if (!c.risk.empty()) {
      bool found = false;
      for (const auto& r : p->risks) found = found || r.code == c.risk;
      EXPECT_TRUE(found) << c.current << " lacks " << c.risk;
    }
  }
}

TEST_F(FakeSteam, TwoMostRecentAccountsAreRefused) {
  put(steam / "config" / "loginusers.vdf", loginusers({{"76561197960266729", true}, {"76561197960267730", true}}));
  auto r = build_launch_plan("steam", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Steam 登录记录包含多个最近账户，无法安全选择要修改的账户");
}

TEST_F(FakeSteam, ApplyWaitsForSteamAndRefusesWhileItRuns) {
  const std::string original = get(config);
  const LaunchPlan p = plan({"-novid"});
  auto client = run_as("steam");
  auto r = apply_plan(request(p, {"-novid"}));
  client.kill();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Steam 客户端仍在运行")) << r.error();
  EXPECT_EQ(get(config), original);
}

// A client that writes its old file back right after the launcher's write: gone again within the
// pause, the write is repeated and checked; come back to stay, the apply rolls back.
TEST_F(FakeSteam, ClientRewritingTheFileAfterTheWrite) {
  const std::string original = get(config);
  for (const bool stays : {false, true}) {
    put(config, original);
    const LaunchPlan p = plan({"-novid"});
    int renames = 0;
    std::optional<process::Child> client;
    atomic_file::set_step_hook([&](std::string_view step) {
      if (step != "renamed" || ++renames != 1) return;
      put(config, original);
      if (stays) client.emplace(run_as("steam"));
    });
    auto r = apply_plan(request(p, {"-novid"}));
    atomic_file::set_step_hook(nullptr);
    if (client) client->kill();
    if (!stays) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(VARO_MUST(steam_launch_options(get(config))), "-high -novid");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("应用失败：写入后校验失败：")) << r.error();
      EXPECT_NE(r.error().find("且 Steam 客户端已重新运行"), std::string::npos) << r.error();
      EXPECT_TRUE(r.error().ends_with("已自动从快照回滚。")) << r.error();
      EXPECT_EQ(get(config), original);
    }
  }
}

TEST_F(FakeSteam, LiveStateReportsAnOutsideEdit) {
  const LaunchPlan p = plan({"-novid"});
  ASSERT_TRUE(apply_plan(request(p, {"-novid"})));
  auto same = VARO_MUST(live_state("steam"));
  EXPECT_TRUE(same["ever_applied"].get<bool>());
  EXPECT_FALSE(same["externally_modified"].get<bool>());
  put(config, localconfig("-NOVID -high"));  // order and case do not count
  EXPECT_FALSE(VARO_MUST(live_state("steam"))["externally_modified"].get<bool>());
  put(config, localconfig("-high"));
  EXPECT_TRUE(VARO_MUST(live_state("steam"))["externally_modified"].get<bool>());
  EXPECT_FALSE(live_state("Steam"));
}

TEST_F(FakeSteam, LaunchSendsEachArgumentAndNamesDroppedOnes) {
  auto r = launch("steam", std::string("-novid\n+fps_max 144\n+exec x.cfg"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(opened(), "steam://rungameid/1172470//-novid%20%2Bfps_max%20144\n");
  EXPECT_EQ(r->dropped, std::vector<std::string>{"+exec x.cfg"});
  EXPECT_NE(r->result["message"].get<std::string>().find("+exec x.cfg"), std::string::npos);
  EXPECT_FALSE(launch("Steam", std::nullopt));
}

// Which lines of libraryfolders.vdf name a library: the game sits only in the library `lib`.
TEST_F(FakeSteam, LibraryFolderLines) {
  const fs::path lib = t / "lib";
  put(lib / "steamapps" / "common" / "Varo Legends" / "r5varo_dx12.exe", "");
  const std::string L = lib.string();
  struct Case {
    std::string line;
    bool found;
  } cases[] = {
      {"\t\t\"path\"\t\t\"" + L + "\"", true},
      {"\t\"1\"\t\t\"" + L + "\"\r", true},  // older layout, CRLF
      {"\"\"\t\"" + L + "\"", true},         // an empty key is all digits
      {"\t\t\"contentid\"\t\t\"" + L + "\"", false},
      {"\t\"path\"\t\"" + L + "\"\t\"x\"", false},  // three quoted texts
      {"\t\"" + L + "\"", false},                   // one quoted text
      {"\t\"path\"\t\"\"", false},                  // an empty value
  };
  for (const auto& c : cases) {
    put(steam / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\"\n{\n" + c.line + "\n}\n");
    EXPECT_EQ(detect().varo_in_steam, c.found) << c.line;
  }
  fs::remove(steam / "steamapps" / "libraryfolders.vdf");
  EXPECT_FALSE(detect().varo_in_steam);  // only the Steam folder itself is searched then
  put(steam / "steamapps" / "common" / "Varo Legends" / "r5varo.exe", "");
  EXPECT_TRUE(detect().varo_in_steam);
}

// The EA app: its launch helper gets the address with the options encoded, in one argument; an
// EA app that does not stay up is reported and the helper is not asked.
TEST_F(FakeSteam, EaLaunchThroughTheHelper) {
  const fs::path ea = t / "EA";
  ASSERT_TRUE(
      platform::registry::write(platform::registry::Hive::LocalMachine, kEaAppKey, "InstallLocation", ea.string()));
  const fs::path helper = ea / "EA Desktop" / "EALaunchHelper.exe";
  put(helper,
      "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/asked.part\"; done\n"
      "mv \"$d/asked.part\" \"$d/asked\"\n");
  fs::permissions(helper, fs::perms::owner_all);
  auto r = launch("ea", std::string("-novid\n+fps_max 144"));
  ASSERT_TRUE(r) << r.error();
  const fs::path asked = helper.parent_path() / "asked";
  for (int i = 0; i < 500 && !fs::exists(asked); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get(asked), "origin2://game/launch/?offerIds=194908&cmdParams=-novid%20%2Bfps_max%20144\n");
  fs::remove(asked);
  // An EA app that never shows up in the process list (a script runs as its shell).
  put(helper.parent_path() / "EADesktop.exe", "#!/bin/sh\nexit 0\n");
  fs::permissions(helper.parent_path() / "EADesktop.exe", fs::perms::owner_all);
  auto late = launch("ea", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "EA app 启动超时，请手动打开 EA app 登录后重试。");
  EXPECT_FALSE(fs::exists(asked));
}

TEST_F(FakeSteam, QuitSteamEndsTheClientAndSparesTheGame) {
  auto game = run_as("r5varo.exe");
  // Not our child, as a real client is not: it is reparented at once, so its end is seen at once.
  fs::copy_file("/bin/sleep", bin / "steam", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(process::launch_detached(process::Spec{.program = bin / "steam", .args = {"60"}}));
  for (int i = 0; i < 500 && !steam_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(steam_running());
  auto refused = quit_steam_staged();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Varo 正在运行，不能退出 Steam")) << refused.error();
  game.kill();
  auto r = quit_steam_staged();
  if (!r) (void)quit_steam_staged();  // never leave the stand-in client behind
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Steam 已强制退出");  // the fake tree has no steam.sh
  EXPECT_FALSE(steam_running());
}

}  // namespace
}  // namespace varo::launcher

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/shutdown.hpp"
#include "crosshair/commands.hpp"
#include "crosshair/foreground.hpp"
#include "crosshair/image_import.hpp"
#include "crosshair/lifecycle.hpp"
#include "crosshair/overlay.hpp"
#include "crosshair/per_game.hpp"
#include "crosshair/share_code.hpp"
#include "crosshair/tests/fake_desktop.hpp"
#include "platform/fake_shell.hpp"

namespace {

using namespace varo;
using namespace varo::crosshair;
using varo::crosshair::testing::FakeDesktop;
namespace fs = std::filesystem;

struct TestApp : commands::AppHandle {
  commands::StateRegistry reg;
  shell::FakeShell sh;
  commands::StateRegistry& states() override { return reg; }
  shell::Shell* shell() override { return &sh; }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CrosshairCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    APP_EXITING.store(false);
    events::set_sink(std::make_shared<events::RecordingSink>());
    desktop = std::make_shared<FakeDesktop>();
    state = std::make_shared<CrosshairState>();
    state->desktop = desktop;
    app.reg.manage(kStateType, state);
    set_desktop_factory([d = desktop] { return d; });
    path = *config_path();
    fs::remove(path);
    commands::declare_rows(registry, command_rows());
    register_commands(registry);
    runtime::start(2, 2);
  }
  void TearDown() override {
    runtime::stop();
    events::set_sink(nullptr);
    set_desktop_factory([] { return open_x11_desktop(); });
  }

  Result<json> call(const char* name, json args = json::object()) {
    const auto* def = registry.find(name);
    EXPECT_TRUE(def && def->bound) << name;
    commands::Args a;
    for (auto& [k, v] : args.items()) a.set(k, v);
    commands::CallContext ctx{name, "main", &app, def->state_type.empty() ? nullptr : state};
    if (def->mode == commands::Mode::Sync) return def->sync(ctx, a);
    return runtime::block_on(def->async(ctx, a));
  }
  CrosshairConfig stored() { return *state->config.get(); }

  TestApp app;
  commands::CommandRegistry registry;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<CrosshairState> state;
  fs::path path;
};

TEST_F(CrosshairCommands, EveryRowIsBound) {
  for (const auto& row : command_rows()) EXPECT_TRUE(registry.find(row.name)->bound) << row.name;
  // The import reads a file: it runs off the dispatcher's thread while its row stays synchronous.
  EXPECT_TRUE(registry.find("crosshair_import_image")->blocking);
}

TEST_F(CrosshairCommands, ShareCodesImportExportAndCount) {
  auto r = call("crosshair_import_code", {{"code", " vrx2-aibbiaaebdeab7yaf4 "}});
  ASSERT_TRUE(r) << r.error();
  const auto& preset = r->at("presets").back();
  EXPECT_EQ(preset["name"], "导入准星");
  EXPECT_EQ(preset["shape"]["arms"]["length"], 10.0);
  EXPECT_EQ(preset["shape"]["arms"]["width"], 2.0);
  EXPECT_EQ(preset["shape"]["arms"]["gap"], 4.0);
  EXPECT_EQ(preset["shape"]["arms"]["color"], "#00ff00");
  EXPECT_EQ(r->at("activePresetId"), preset["id"]);
  EXPECT_EQ(stored().activePresetId, preset["id"].get<std::string>());
  EXPECT_EQ(slurp(path), to_file_text(stored()));
  EXPECT_EQ(*call("crosshair_export_code", {{"id", preset["id"]}}), "vrx2-aibbiaaebdeab7yaf4");

  ASSERT_TRUE(call("crosshair_import_code", {{"code", "vrx2-aiaae"}}));
  auto third = call("crosshair_import_code", {{"code", "vrx2-aiaae"}});
  ASSERT_TRUE(third);
  const auto& presets = third->at("presets");
  EXPECT_EQ(presets[presets.size() - 2]["name"], "导入准星 2");
  EXPECT_EQ(presets.back()["name"], "导入准星 3");
  std::set<std::string> ids;
  for (const auto& p : presets) ids.insert(p["id"].get<std::string>());
  EXPECT_EQ(ids.size(), presets.size()) << "imports within one millisecond still get distinct ids";

  // A refused code leaves the stored configuration and the file alone.
  const std::string before = slurp(path);
  auto bad = call("crosshair_import_code", {{"code", "vrx2-0189"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "分享码含有无效字符");
  EXPECT_EQ(slurp(path), before);

  auto reset = call("crosshair_reset_preset", {{"id", "builtin-t-shape"}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->at("activePresetId"), "builtin-t-shape");
  EXPECT_EQ(call("crosshair_reset_preset", {{"id", "user-1"}}).error(), "仅内置预设可恢复默认；自定义预设请直接删除");
}

TEST_F(CrosshairCommands, SaveRepairsWhatItStoresAndRefusesWhatItCannotRead) {
  json config = to_json(CrosshairConfig{});
  config["presets"][0]["shape"]["arms"] = {
      {"length", 250}, {"width", 0.5}, {"gap", -3}, {"color", "#ABCDEF"}, {"opacity", 120}};
  config["offsetX"] = 1e6;
  for (int i = 0; i < 70; ++i) config["perGame"][fmt::format("g{:02}.exe", i)] = json::object();
  auto r = call("crosshair_save_config", {{"config", config}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("presets")[0]["shape"]["arms"],
            (json{{"length", 200.0}, {"width", 1.0}, {"gap", 0.0}, {"color", "#abcdef"}, {"opacity", 100.0}}));
  EXPECT_EQ(r->at("offsetX"), 500.0);
  EXPECT_EQ(r->at("perGame").size(), 64u);
  EXPECT_EQ(slurp(path), to_file_text(stored()));
  EXPECT_EQ(*r, to_json(stored()));

  const std::string before = slurp(path);
  json bad = config;
  bad["presets"][0]["imageScale"] = "2";
  auto refused = call("crosshair_save_config", {{"config", bad}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("程序未能读取界面发来的参数「config」，这次操作没有执行")) << refused.error();
  EXPECT_NE(refused.error().find("\n详情：invalid args `config` for command `crosshair_save_config`: invalid type: "
                                 "string \"2\", expected f64"),
            std::string::npos)
      << refused.error();
  EXPECT_EQ(slurp(path), before);

  // An empty object stores the defaults, not a merge with what was in force.
  auto empty = call("crosshair_save_config", {{"config", json::object()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(stored(), [] {
    CrosshairConfig d;
    d.normalize();
    return d;
  }());

  APP_EXITING.store(true);
  EXPECT_EQ(call("crosshair_save_config", {{"config", config}}).error(), "正在退出，本次修改未保存");
  APP_EXITING.store(false);
}

TEST_F(CrosshairCommands, PerGameKeysSaveAndRemove) {
  const std::string long_name(124, 'a');
  struct Case {
    std::string typed;
    std::string key_or_error;
    bool ok;
  } cases[] = {
      {" R5VARO_DX12.EXE ", "r5varo.exe", true},
      {"r5varo_dx12", "r5varo.exe", true},
      {"MyGame", "mygame.exe", true},
      {"my game.exe", "my game.exe", true},
      {long_name, long_name + ".exe", true},
      {long_name + "a", "进程名过长（上限 128 字节）", false},
      {"\u3000 ", "exe 名为空", false},
      {"C:\\x.exe", "请填写进程名（如 r5varo.exe），不要填完整路径", false},
      {"Games/x.exe", "请填写进程名（如 r5varo.exe），不要填完整路径", false},
      {"x:y", "请填写进程名（如 r5varo.exe），不要填完整路径", false},
  };
  for (const auto& c : cases) {
    auto k = per_game_key(c.typed);
    EXPECT_EQ(k ? *k : k.error(), c.key_or_error) << c.typed;
    EXPECT_EQ(bool(k), c.ok) << c.typed;
  }

  auto saved = call("crosshair_per_game_save", {{"exe", " R5VARO_DX12.EXE "}});
  ASSERT_TRUE(saved) << saved.error();
  // The watcher has not recorded a resolution yet: the primary monitor's is stored.
  EXPECT_EQ(saved->at("perGame")["r5varo.exe"], (json{{"presetId", "builtin-cross-small"},
                                                      {"offsetX", 0.0},
                                                      {"offsetY", 0.0},
                                                      {"savedAtResolution", "1920x1080"},
                                                      {"gameOnly", false}}));

  // gameOnly survives a second save; preset, offsets and resolution are replaced.
  auto c = stored();
  c.perGame["r5varo.exe"].gameOnly = true;
  c.activePresetId = "builtin-t-shape";
  c.offsetX = 12;
  ASSERT_TRUE(apply_config(app, *state, c));
  (void)state->resolution.set(std::string("2560x1440"));
  auto again = call("crosshair_per_game_save", {{"exe", "r5varo.exe"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("perGame")["r5varo.exe"], (json{{"presetId", "builtin-t-shape"},
                                                      {"offsetX", 12.0},
                                                      {"offsetY", 0.0},
                                                      {"savedAtResolution", "2560x1440"},
                                                      {"gameOnly", true}}));

  EXPECT_EQ(call("crosshair_per_game_save", {{"exe", "C:\\x.exe"}}).error(),
            "请填写进程名（如 r5varo.exe），不要填完整路径");
  // Removing with a refused name answers success and removes nothing.
  auto kept = call("crosshair_per_game_remove", {{"exe", "C:\\r5varo.exe"}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->at("perGame").contains("r5varo.exe"));
  auto gone = call("crosshair_per_game_remove", {{"exe", "r5varo_dx12.exe"}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->at("perGame").empty());
}

TEST_F(CrosshairCommands, ForegroundAppReadsWhatTheWatcherRecorded) {
  EXPECT_EQ(*call("crosshair_foreground_app"), (json{{"exe", nullptr}, {"rawExe", nullptr}, {"resolution", nullptr}}));
  (void)state->foreground_exe.set(std::string("r5varo.exe"));
  (void)state->raw_foreground_exe.set(std::string("danmu.exe"));
  (void)state->resolution.set(std::string("1920x1080"));
  EXPECT_EQ(*call("crosshair_foreground_app"),
            (json{{"exe", "r5varo.exe"}, {"rawExe", "danmu.exe"}, {"resolution", "1920x1080"}}));
}

// Ends a child within a bound whatever it does.
struct Running {
  process::Child child;
  ~Running() {
    if (child.pid() > 0) child.kill();
  }
};

TEST_F(CrosshairCommands, ProcessListSplitsWindowOwnersFromTheRest) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("procs-{}", ::getpid());
  fs::create_directories(dir);
  const std::string bname = fmt::format("b-{}.exe", ::getpid());
  const auto sleep_bin = process::find_in_path("sleep");
  ASSERT_TRUE(sleep_bin);
  fs::copy_file(*sleep_bin, dir / bname, fs::copy_options::overwrite_existing);

  process::Spec game{"bash", {"-c", "exec -a 'C:\\Games\\r5varo.exe' sleep 60"}};
  Running g{VARO_MUST(process::spawn(game))};
  Running b{VARO_MUST(process::spawn(process::Spec{dir / bname, {"60"}}))};
  Running hidden{VARO_MUST(process::spawn(game))};
  // Wait (bounded) until each child runs its program: bash become the "Windows" one, sleep the copy.
  auto named = [](const Running& r, const std::string& want) {
    for (int i = 0; i < 1000 && process_image_name(static_cast<std::uint32_t>(r.child.pid())) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_image_name(static_cast<std::uint32_t>(r.child.pid())) == want;
  };
  ASSERT_TRUE(named(g, "r5varo.exe"));
  ASSERT_TRUE(named(hidden, "r5varo.exe"));
  ASSERT_TRUE(named(b, bname));

  {
    std::lock_guard lk(desktop->mu);
    desktop->windows[1] = {static_cast<std::uint32_t>(g.child.pid()), WindowFacts{true, false, true}, "Varo"};
    desktop->windows[2] = {static_cast<std::uint32_t>(b.child.pid()), WindowFacts{true, true}, ""};         // no title
    desktop->windows[3] = {static_cast<std::uint32_t>(hidden.child.pid()), WindowFacts{true, false}, "x"};  // unmapped
  }
  auto r = call("crosshair_list_processes");
  ASSERT_TRUE(r) << r.error();
  auto has = [&](const char* list, const std::string& name) {
    const auto& l = r->at(list);
    return std::find(l.begin(), l.end(), name) != l.end();
  };
  EXPECT_TRUE(has("apps", "r5varo.exe"));  // minimised, titled: an application
  EXPECT_TRUE(has("background", bname));
  EXPECT_FALSE(has("apps", bname));
  EXPECT_TRUE(has("background", "r5varo.exe")) << "the copy without a shown window";
  for (const char* list : {"apps", "background"}) {
    std::vector<std::string> names = r->at(list);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const auto& n : names) EXPECT_TRUE(n.ends_with(".exe")) << n;
  }
}

class CrosshairImageImport : public ::testing::Test {
 protected:
  void SetUp() override {
    src = fs::path(::testing::TempDir()) / fmt::format("img-src-{}", ::getpid());
    fs::remove_all(src);
    fs::create_directories(src);
    dest = *paths::app_roaming_dir() / "crosshair";
    fs::remove_all(dest);
  }
  fs::path write(const std::string& name, std::size_t size, char fill = 'x') {
    std::ofstream(src / name, std::ios::binary) << std::string(size, fill);
    return src / name;
  }
  fs::path src, dest;
};

TEST_F(CrosshairImageImport, NamesByContentAndRefusesWhatItMustNotRead) {
  const auto exact = write("big.PNG", kMaxImageBytes);
  auto r = import_image(exact.string());
  ASSERT_TRUE(r) << r.error();
  const std::string expect_dir = dest.string() + "/";
  EXPECT_TRUE(r->starts_with(expect_dir)) << *r;
  const std::string stored = r->substr(expect_dir.size());
  EXPECT_EQ(stored.size(), 14u);
  EXPECT_TRUE(stored.ends_with(".png"));
  EXPECT_EQ(fs::file_size(*r), kMaxImageBytes);
  EXPECT_EQ(*import_image(exact.string()), *r) << "the same file twice: one copy";

  // jpg and jpeg of one content: two files with the same ten digits.
  const auto a = import_image(write("a.jpg", 10).string());
  const auto b = import_image(write("b.Jpeg", 10).string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(*a).stem(), fs::path(*b).stem());
  EXPECT_EQ(fs::path(*b).extension(), ".jpeg");
  // Zero bytes: the digest of nothing.
  EXPECT_EQ(fs::path(*import_image(write("e.gif", 0).string())).filename(), "e3b0c44298.gif");

  ASSERT_EQ(::mkfifo((src / "x.png").c_str(), 0600), 0);
  fs::create_directories(src / "folder.png");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {write("over.png", kMaxImageBytes + 1).string(), "图片超过 2 MB 限制"},
      {(src / "x.png").string(), "读取文件失败：不是普通文件"},  // a FIFO: refused at once, never waited on
      {"/dev/zero.png", "读取文件失败："},
      {(src / "folder.png").string(), "读取文件失败："},
      {(src / "missing.png").string(), "读取文件失败："},
      {"/a.b/noext", "文件没有扩展名"},
      {(src / ".png").string(), "文件没有扩展名"},
      {(src / "..").string(), "文件没有扩展名"},
      {(src / "x.").string(), "不支持的图片格式 .（支持 png/jpg/webp/gif/svg）"},
      {"/nowhere/x.bmp", "不支持的图片格式 .bmp（支持 png/jpg/webp/gif/svg）"},
  };
  for (const auto& c : cases) {
    auto e = import_image(c.path);
    ASSERT_FALSE(e) << c.path;
    EXPECT_TRUE(e.error().starts_with(c.error)) << c.path << ": " << e.error();
  }
  // /dev/zero itself under an image name: a device is no regular file either.
  fs::create_symlink("/dev/zero", src / "zero.webp");
  EXPECT_EQ(import_image((src / "zero.webp").string()).error(), "读取文件失败：不是普通文件");

  // Nothing but the finished copies stands in the folder.
  for (auto& e : fs::directory_iterator(dest)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace

/*
 * Runs the crosshair's live parts against a fake shell, a fake desktop and a recording event sink.
 * In most tests apply_config takes a configuration through repair, overlay window, file, shared
 * state and broadcast, and the test then looks at each of those ends. Foreground tests call
 * foreground_cycle by hand, one step at a time, while the last startup tests go through init_state
 * and may start the real watcher thread. The exit flag, the event sink, the desktop factory and
 * the configuration path are shared by the whole process, so tests have to reset what they depend
 * on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/events.hpp"
#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/shutdown.hpp"
#include "crosshair/foreground.hpp"
#include "crosshair/lifecycle.hpp"
#include "crosshair/overlay.hpp"
#include "crosshair/tests/fake_desktop.hpp"
#include "platform/fake_shell.hpp"

namespace {

using namespace varo;
using namespace varo::crosshair;
using varo::crosshair::testing::FakeDesktop;
namespace fs = std::filesystem;

// The smallest app the crosshair code can run in: a state registry, through which functions that
// are given just the app find the crosshair state, and a fake shell holding the windows.
struct TestApp : commands::AppHandle {
  commands::StateRegistry reg;
  shell::FakeShell sh;
  commands::StateRegistry& states() override { return reg; }
  shell::Shell* shell() override { return &sh; }
  // Closes the registry while the shell still exists. Members are destroyed in reverse order, so
  // without this call sh would be gone before the registered states are released.
  ~TestApp() override { reg.close(); }
};

class CrosshairRuntime : public ::testing::Test {
 protected:
  // Has to work when called repeatedly on one fixture, since
  // FailuresLeaveFileAndConfigurationAlone calls it for each of its cases. It replaces the sink,
  // the desktop and the state, but app and its shell stay the same.
  void SetUp() override {
    APP_EXITING.store(false);
    sink = std::make_shared<events::RecordingSink>();
    events::set_sink(sink);
    desktop = std::make_shared<FakeDesktop>();
    state = std::make_shared<CrosshairState>();
    state->desktop = desktop;
    // Registration is what lets on_hotkey and close_overlay_by_user reach this state, as they
    // receive only the app.
    app.reg.manage(kStateType, state);
    auto p = config_path();
    ASSERT_TRUE(p);
    path = *p;
    // The path is the same for every test here, so a file from an earlier one would spoil the
    // checks that nothing was written.
    fs::remove(path);
  }
  void TearDown() override {
    APP_EXITING.store(false);
    events::set_sink(nullptr);
  }
  std::string file() {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Takes the recorded events out of the sink, including those that do not match, so a second call
  // for another name would not find them. Payloads are compared as compact JSON text.
  std::vector<std::string> events_named(const std::string& name, const std::string& target) {
    std::vector<std::string> out;
    for (auto& e : sink->take())
      if (e.name == name && e.target == target) out.push_back(e.payload.dump());
    return out;
  }

  TestApp app;
  std::shared_ptr<events::RecordingSink> sink;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<CrosshairState> state;
  fs::path path;
};

TEST_F(CrosshairRuntime, SwitchingOnCreatesTheClickThroughWindowWritesAndBroadcasts) {
  CrosshairConfig c;
  c.enabled = true;
  c.offsetX = 900;
  // The returned value is the repaired configuration, not the argument. File, state and broadcast
  // are all compared with it below, so the three must agree on the repaired form.
  auto r = apply_config(app, *state, c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->offsetX, 500);  // repaired
  auto* w = app.sh.window(kOverlayLabel);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->spec.title, "Varo Vodorez 准星");
  EXPECT_EQ(w->spec.url, "varo://localhost/overlay.html");
  EXPECT_TRUE(w->spec.transparent && w->spec.always_on_top && w->spec.skip_taskbar && w->spec.skip_pager);
  EXPECT_FALSE(w->spec.visible || w->spec.focused || w->spec.accept_focus || w->spec.decorations || w->spec.closable);
  EXPECT_FALSE(w->visible) << "hidden until the page reports ready";
  EXPECT_TRUE(w->passthrough);
  EXPECT_EQ(w->size, (shell::Size{1920, 1080}));
  // The click-through check added both bits to the native window.
  const auto handle = app.sh.native_handle(kOverlayLabel);
  ASSERT_TRUE(handle);
  // The fake starts a window's style at 0, so both bits must have come from apply_config. The
  // handle is narrowed because the desktop interface identifies windows by 32-bit ids.
  EXPECT_EQ(desktop->styles[static_cast<std::uint32_t>(*handle)], kStyleLayered | kStyleTransparent);
  EXPECT_EQ(file(), to_file_text(*r));
  EXPECT_EQ(state->config.get(), *r);
  EXPECT_EQ(events_named("crosshair-config", "main"), std::vector<std::string>{to_json(*r).dump()});

  // The page reports ready: the window shows.
  state->overlay_ready = true;
  // No foreground program is given: with the global switch on, readiness of the page is all that
  // was still holding the window back.
  sync_overlay_visibility(app, *state, *r, std::nullopt);
  EXPECT_TRUE(w->visible);

  // Switching off destroys the window and clears the ready flag. If the flag stayed set, the next
  // window would be shown before its own page had loaded.
  c.enabled = false;
  ASSERT_TRUE(apply_config(app, *state, c));
  EXPECT_FALSE(app.sh.has_window(kOverlayLabel));
  EXPECT_FALSE(state->overlay_ready);
}

TEST_F(CrosshairRuntime, FailuresLeaveFileAndConfigurationAlone) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The rows fail at different stages, each ahead of the save: the exit check, finding the
  // monitor, asking for it, and creating the window. The prefix of the message tells which stage
  // stopped the commit.
  const std::vector<Case> cases = {
      {"exiting", [] { APP_EXITING.store(true); }, "正在退出，本次修改未保存"},
      {"no monitor", [this] { desktop->monitor = std::optional<DesktopMonitor>(); }, "未找到主显示器"},
      {"monitor query fails", [this] { desktop->monitor = fail("连接断开"); }, "枚举显示器失败：连接断开"},
      {"window refused", [this] { app.sh.fail_op("create"); }, "创建准星窗口失败：create 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each row a new desktop and state and clears the exit flag, so the previous row's
    // failure does not carry over.
    SetUp();
    c.arrange();
    CrosshairConfig next;
    next.enabled = true;
    auto r = apply_config(app, *state, next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The window step comes before the commit, so a failure there must leave no file and keep the
    // old, switched-off configuration in the state.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(state->config.get()->enabled);
    APP_EXITING.store(false);
  }
}

TEST_F(CrosshairRuntime, GameOnlyEntriesDecideVisibility) {
  CrosshairConfig c;
  // The global switch is off in this configuration; the last field of the entry alone asks for the
  // window.
  c.perGame["r5varo.exe"] = PerGameEntry{"", 0, 0, "", true};
  auto r = apply_config(app, *state, c);
  ASSERT_TRUE(r);
  ASSERT_TRUE(app.sh.has_window(kOverlayLabel)) << "a game-only entry wants the window";
  auto* w = app.sh.window(kOverlayLabel);
  sync_overlay_visibility(app, *state, *r, std::string("R5Varo_DX12.exe"));
  EXPECT_FALSE(w->visible) << "not before the page reported ready";
  state->overlay_ready = true;
  sync_overlay_visibility(app, *state, *r, std::string("R5Varo_DX12.exe"));
  EXPECT_TRUE(w->visible);
  sync_overlay_visibility(app, *state, *r, std::string("other.exe"));
  EXPECT_FALSE(w->visible);
  // A failing visibility query counts as hidden: the full show sequence runs.
  app.sh.fail_queries(true);
  // The window is hidden at this point, so becoming visible proves that the sync did not stop at
  // the failed query.
  sync_overlay_visibility(app, *state, *r, std::string("r5varo.exe"));
  app.sh.fail_queries(false);
  EXPECT_TRUE(w->visible);
}

TEST_F(CrosshairRuntime, OverlayViewAppliesTheBindingOnlyAtItsResolution) {
  struct Case {
    std::optional<std::string> resolution;
    std::string saved;
    bool applied;
  };
  // A binding applies when its saved resolution is empty, when the current one is unknown, or when
  // both are equal without regard to case. At 1920x1080 a binding saved for 2560x1440 is left out,
  // so the view keeps builtin-cross-small and offset 0 instead of builtin-t-shape and 7.
  const std::vector<Case> cases = {
      {"1920x1080", "2560x1440", false}, {"1920x1080", "", true},          {std::nullopt, "2560x1440", true},
      {"1920X1080", "1920x1080", true},  {"1920x1080", "1920x1080", true},
  };
  for (const auto& c : cases) {
    CrosshairConfig cfg;
    cfg.perGame["r5varo.exe"] = PerGameEntry{"builtin-t-shape", 7, -3, c.saved, false};
    (void)state->foreground_exe.set(std::string("r5varo_dx12.exe"));
    (void)state->resolution.set(c.resolution);
    const auto view = overlay_config(*state, cfg);
    EXPECT_EQ(view.activePresetId, c.applied ? "builtin-t-shape" : "builtin-cross-small") << c.saved;
    EXPECT_EQ(view.offsetX, c.applied ? 7 : 0) << c.saved;
  }
  CrosshairConfig cfg;
  // Foreground program and resolution are still set from the last row, and the empty resolution
  // makes this binding apply. Its unknown preset gives way to the global one without discarding
  // its offsets.
  cfg.perGame["r5varo.exe"] = PerGameEntry{"no-such-preset", 4, 5, "", false};
  const auto view = overlay_config(*state, cfg);
  EXPECT_EQ(view.activePresetId, "builtin-cross-small");
  EXPECT_EQ(view.offsetY, 5) << "the offsets move the crosshair even without the preset";
}

// Two commits at once could leave crosshair.json holding one configuration and the state another.
TEST_F(CrosshairRuntime, ParallelCommitsLeaveFileAndStateAlike) {
  // Sixteen threads make 25 commits each. Unless file and state change as one step, A could write
  // the file, B write the file and set the state, and A set the state last, leaving B on disk and
  // A in memory.
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([this, t] {
      // Seeding with the thread number makes each thread's configurations the same on every run;
      // just the interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 25; ++i) {
        CrosshairConfig c;
        c.enabled = rng() % 2;
        c.offsetX = static_cast<double>(rng() % 100);
        c.activePresetId = builtin_presets()[rng() % 8].id;
        (void)apply_config(app, *state, c);
      }
    });
  for (auto& th : threads) th.join();
  // The file is read without repair, so the comparison also shows that the stored form was already
  // normalised.
  auto stored = read_config_text(file());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, *state->config.get());
}

TEST_F(CrosshairRuntime, SavesStayHeldWhileTheUnsavedFileStands) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "user's own bytes";
  state->held.set(HeldFile{path, 0, 0, "原文件无法保留"});
  struct stat st {};
  // The real device and inode are needed because the hold applies to this particular file, not to
  // whatever stands at the path.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  state->held.set(HeldFile{path, st.st_dev, st.st_ino, "原文件无法保留"});
  CrosshairConfig c;
  c.enabled = true;
  auto r = apply_config(app, *state, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "原文件无法保留");
  EXPECT_EQ(file(), "user's own bytes");
  // Moving the file away frees the name while its bytes survive. The held file is then no longer
  // at the path, so the next save goes through without anyone clearing the hold.
  fs::rename(path, path.string() + ".moved-by-user");
  EXPECT_TRUE(apply_config(app, *state, c));
  EXPECT_TRUE(read_config_text(file()));
}

TEST_F(CrosshairRuntime, ClosingTheWindowSwitchesOffAndSaves) {
  CrosshairConfig c;
  c.enabled = true;
  ASSERT_TRUE(apply_config(app, *state, c));
  // Closing must also change the stored configuration. If it stayed enabled, the next foreground
  // cycle would find the window missing and build it again.
  close_overlay_by_user(app);
  EXPECT_FALSE(state->config.get()->enabled);
  EXPECT_FALSE(read_config_text(file())->enabled);
}

TEST(CrosshairHotkeys, PresetCycleAndErrorTexts) {
  auto p = builtin_presets();
  p.resize(3);
  // Cycling wraps from the last preset to the first. An unknown id is treated as the first, so the
  // step leads to the second, and a list of one returns the same preset.
  EXPECT_EQ(preset_after(p, p[2].id), p[0].id);
  EXPECT_EQ(preset_after(p, "unknown"), p[1].id);
  EXPECT_EQ(preset_after({p[0]}, p[0].id), p[0].id);

  std::vector<HotkeyBinding> b;
  std::vector<std::string> e;
  // Texts that parse become bindings and the others become messages, each list in input order.
  // Case and spaces around the parts do not matter for parsing, but the label keeps the text as
  // typed. F99 fails because function keys end at F24.
  for (const char* text : {"Alt+F99", "Ctrl+", "Alt+X", " Ctrl + Shift + f24 "}) push_binding(b, e, 1, text);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].label, "Alt+X");
  EXPECT_EQ(b[1].label, " Ctrl + Shift + f24 ");
  EXPECT_EQ(e, (std::vector<std::string>{"Alt+F99（无法解析，仅支持修饰键+字母/数字/F1-F24）",
                                         "Ctrl+（无法解析，仅支持修饰键+字母/数字/F1-F24）"}));

  CrosshairState s;
  // A null control means that no hotkey thread exists, which is reported as an error; a control
  // with empty lists means that all is well.
  EXPECT_EQ(hotkey_error(s), "热键线程未启动");
  s.hotkeys = std::make_shared<HotkeyControl>();
  EXPECT_EQ(hotkey_error(s), std::nullopt);
  s.hotkeys->failed.set({"Alt+X", "Alt+C"});
  EXPECT_EQ(hotkey_error(s), "热键注册失败：Alt+X、Alt+C（可能被其它程序占用）");
  s.hotkeys->parse_errors.set({"Q（无法解析，仅支持修饰键+字母/数字/F1-F24）"});
  // With both kinds present, parse errors come first and the two parts are joined into one
  // message.
  EXPECT_EQ(hotkey_error(s),
            "热键无法解析：Q（无法解析，仅支持修饰键+字母/数字/F1-F24）；注册失败：Alt+X、Alt+C（可能被其它程序占用）");
  s.hotkeys->parse_errors.set({});
  s.hotkeys->failed.set({});
  // A key missing from the current layout has its own wording, since another program holding the
  // hotkey is not the cause.
  s.hotkeys->missing.set({"Ctrl+F13"});
  EXPECT_EQ(hotkey_error(s), "热键注册失败：Ctrl+F13（当前键盘布局没有这个键）");
}

TEST_F(CrosshairRuntime, CycleHotkeyMovesTheGamesBindingOrTheGlobalPreset) {
  CrosshairConfig c;
  c.perGame["r5varo.exe"] = PerGameEntry{"builtin-cross-medium", 1, 2, "1920x1080", false};
  ASSERT_TRUE(apply_config(app, *state, c));
  (void)state->foreground_exe.set(std::string("r5varo_dx12.exe"));
  // Action 2 cycles presets. The foreground name resolves to the r5varo.exe entry, so the game's
  // binding moves from medium to dot and the global preset stays as it was.
  on_hotkey(app, 2);
  auto now = *state->config.get();
  EXPECT_EQ(now.perGame.at("r5varo.exe").presetId, "builtin-cross-dot");
  EXPECT_EQ(now.activePresetId, "builtin-cross-small");
  (void)state->foreground_exe.set(std::string("other.exe"));
  // other.exe has no binding, so the same action now moves the global preset from small to medium.
  on_hotkey(app, 2);
  EXPECT_EQ(state->config.get()->activePresetId, "builtin-cross-medium");
  // Action 1 toggles the global switch, which was off until here, and the commit behind it creates
  // the window.
  on_hotkey(app, 1);
  EXPECT_TRUE(state->config.get()->enabled);
  EXPECT_TRUE(app.sh.has_window(kOverlayLabel));
}

TEST_F(CrosshairRuntime, ForegroundFollowsTheWindowInFrontWithIgnoreListAndHeldGame) {
  // Process names are found by pid, and the windows below map their id to a pid: window 1 belongs
  // to the game, 2 to the ignored program and 3 to one that is neither bound nor ignored.
  desktop->names = {{10, "r5varo_dx12.exe"}, {20, "discord.exe"}, {30, "notepad.exe"}};
  desktop->windows = {{1, {10}}, {2, {20}}, {3, {30}}};
  CrosshairConfig c;
  c.perGame["r5varo.exe"] = PerGameEntry{};
  c.ignoreForeground = {"Discord"};
  ASSERT_TRUE(apply_config(app, *state, c));
  // Reused across all the cycles below, because it carries what one cycle passes on to the next.
  ForegroundWatch watch;
  auto fields = [this] {
    // In order: the effective program, which can be a held game; the program really in front; and
    // the monitor's resolution.
    return std::make_tuple(*state->foreground_exe.get(), *state->raw_foreground_exe.get(), *state->resolution.get());
  };
  using F = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
  // Drops the events of apply_config so the next check sees those of the first cycle alone.
  sink->take();

  desktop->front = 1;
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F("r5varo_dx12.exe", "r5varo_dx12.exe", "1920x1080"));
  EXPECT_EQ(
      events_named("crosshair-foreground", "main"),
      std::vector<std::string>{R"({"exe":"r5varo_dx12.exe","rawExe":"r5varo_dx12.exe","resolution":"1920x1080"})"});

  desktop->front = 2;  // ignored, the game still shows a window: it is kept
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F("r5varo_dx12.exe", "discord.exe", "1920x1080"));

  desktop->windows[1].facts.minimised = true;  // …until it has no visible window left
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F(std::nullopt, "discord.exe", "1920x1080"));

  // The game is visible again before the next step, so losing it there is due to the unbound
  // program in front and not to a hidden game window.
  desktop->windows[1].facts.minimised = false;
  desktop->front = 3;  // an unbound program in front drops the held game
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F("notepad.exe", "notepad.exe", "1920x1080"));
  desktop->windows[3].facts.input_empty = true;  // a click-through window counts as hidden
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F(std::nullopt, "notepad.exe", "1920x1080"));

  desktop->front = std::nullopt;  // nothing in front: both names absent, nothing else lost
  desktop->monitor = std::optional<DesktopMonitor>(DesktopMonitor{"screen", 0, 0, 1280, 720});
  sink->take();
  foreground_cycle(app, *state, watch);
  EXPECT_EQ(fields(), F(std::nullopt, std::nullopt, "1280x720"));
  // The raw name and the resolution both change in this cycle, yet they go out together in a
  // single event.
  EXPECT_EQ(events_named("crosshair-foreground", "main").size(), 1u);
}

TEST_F(CrosshairRuntime, WatcherRemovesAnUnwantedWindowAndRebuildsAMissingOne) {
  CrosshairConfig on;
  on.enabled = true;
  ASSERT_TRUE(apply_config(app, *state, on));
  ForegroundWatch watch;
  (void)app.sh.destroy_window(kOverlayLabel);
  // The window was destroyed behind the configuration's back. The configuration still wants it, so
  // the cycle creates it again.
  foreground_cycle(app, *state, watch);
  EXPECT_TRUE(app.sh.has_window(kOverlayLabel));
  (void)state->config.set(CrosshairConfig{});
  // Setting the state directly bypasses apply_config, which would have removed the window itself.
  // That leaves the removal to the cycle.
  foreground_cycle(app, *state, watch);
  EXPECT_FALSE(app.sh.has_window(kOverlayLabel));
}

TEST(CrosshairProcesses, ImageNamesOfLiveAndGoneProcesses) {
  EXPECT_EQ(process_image_name(static_cast<std::uint32_t>(::getpid())), "crosshair_tests");
  EXPECT_EQ(process_image_name(0), std::nullopt);
  // A Wine-style first argument that is not UTF-8 gives text, not bytes.
  process::Spec spec;
  spec.program = "bash";
  // After C++ and bash have both processed the escapes, the first argument is C:\G\, the bytes FF
  // and FE, then R5.EXE. exec -a gives sleep this name while its image stays the ordinary one.
  spec.args = {"-c", "exec -a $'C:\\\\G\\\\\\xff\\xfeR5.EXE' sleep 30"};
  auto child = process::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  // Bounded wait until the exec has put its arguments in place: the kernel name is "sleep" a
  // moment before they are, and a name read in that moment is the image's, not the Windows one.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  for (int i = 0; i < 200 && !procfs::wine_argv0(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The directory part is dropped, each invalid byte becomes one U+FFFD (EF BF BD in UTF-8), and
  // the rest is put in lower case.
  EXPECT_EQ(process_image_name(pid), "\xEF\xBF\xBD\xEF\xBF\xBDr5.exe");
  child->kill();
  EXPECT_EQ(process_image_name(static_cast<std::uint32_t>(child->pid())), std::nullopt);
}

TEST(CrosshairStartup, LoadPathsTable) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    bool set_aside;
    bool enabled;
  };
  // A missing file is a normal first start and leaves nothing aside. A file that is empty or blank
  // is not: it cannot be read as a configuration, so it is kept under another name before defaults
  // are written.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, false},
      {"empty object", "{}", false, false},
      {"enabled", "{\"enabled\":true}", false, true},
      {"trailing text", "{}x", true, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", true, false},
      {"empty", "", true, false},
      {"white space", " \n ", true, false},
      {"wrong type", "{\"enabled\":1}", true, false},
  };
  const fs::path dir = config_path()->parent_path() / "load-test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "crosshair.json";
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    // The path goes in as a Result, so a failure to find one can be handed to the loader too, as
    // at the end of this test.
    const auto loaded = load_config_file(Result<fs::path>(file));
    EXPECT_TRUE(loaded.write_allowed);
    EXPECT_EQ(loaded.config.enabled, c.enabled);
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir))
      aside += e.path().filename().string().starts_with("crosshair.json.corrupt-");
    EXPECT_EQ(aside, c.set_aside ? 1 : 0);
    std::ifstream in(file, std::ios::binary);
    auto written =
        read_config_text(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_TRUE(written) << "the repaired configuration is written back";
    EXPECT_EQ(*written, loaded.config);
  }
  // Not read at all: far too large to be a config, or no file under the name.
  for (const char* kind : {"huge", "folder"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "crosshair.json";
    if (std::string_view(kind) == "huge") {
      // The object is valid JSON and says enabled, with 5242880 spaces before its closing brace.
      // Loading it as switched off therefore shows that size alone kept it from being read.
      std::ofstream(file, std::ios::binary) << "{\"enabled\":true" << std::string(5 << 20, ' ') << "}";
    } else {
      // The child makes the directory non-empty, so it has to be moved aside as a whole.
      fs::create_directories(file / "x");
    }
    const auto loaded = load_config_file(Result<fs::path>(file));
    EXPECT_TRUE(loaded.write_allowed);
    EXPECT_FALSE(loaded.config.enabled);
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir))
      aside += e.path().filename().string().starts_with("crosshair.json.unreadable-");
    EXPECT_EQ(aside, 1);
  }
  // Without a path the configuration exists in memory only, and write_allowed tells the caller
  // that saving is not possible.
  const auto no_path = load_config_file(Result<fs::path>(fail("无处可写")));
  EXPECT_FALSE(no_path.write_allowed);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Without a display no hotkey can be registered: the state says so instead of showing empty lists.
TEST(CrosshairStartup, NoHotkeyThreadIsReportedAsSuch) {
  TestApp app;
  const char* display = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may no longer be valid once the variable is removed.
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  auto desktop = std::make_shared<FakeDesktop>();
  // init_state obtains its desktop from this factory, so the fake must be in place before the
  // call.
  set_desktop_factory([desktop] { return desktop; });
  auto state = init_state(app);
  // Restored before the checks, so a failing one cannot leave later tests without a display.
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(state->hotkeys, nullptr);
  EXPECT_EQ(hotkey_error(*state), "热键线程未启动");
  EXPECT_EQ(crosshair_state(app), state);
}

// The watcher thread serves one app: the app's end ends it (joined, not left to find a freed app at
// its next cycle), and nothing of it still holds the app's state.
TEST(CrosshairStartup, WatcherEndsWithTheAppItServes) {
  APP_EXITING.store(false);
  auto desktop = std::make_shared<FakeDesktop>();
  set_desktop_factory([desktop] { return desktop; });
  // Taken as a baseline, so the test does not depend on the count being zero when it starts.
  const int before = foreground_loops_running();
  auto app = std::make_unique<TestApp>();
  // Held weakly: the shared pointer returned by init_state is dropped at once, and from then on
  // the app's side alone keeps the state alive.
  std::weak_ptr<CrosshairState> state = init_state(*app);
  // The thread starts on its own time, so its loop is awaited for up to about ten seconds.
  for (int i = 0; i < 1000 && foreground_loops_running() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(foreground_loops_running(), before + 1);
  app.reset();
  // Checked at once and without waiting: the count is back only if destroying the app has already
  // joined the thread.
  EXPECT_EQ(foreground_loops_running(), before);
  EXPECT_TRUE(state.expired());
}

}  // namespace

/*
 * Checks the short helper runs that answer one question and exit: finding the program, running it
 * under an output and a time limit, and reading what it prints. A fake helper stands in for the
 * real one; a test prepares its output, error text and exit code as files and afterwards reads
 * back the arguments and pid it recorded. Launch counts, the probe cache, the program folder and
 * the log are shared by the whole process, so the tests compare log counts with earlier ones, use
 * argument texts of their own and undo what they set.
 */
#include <signal.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/test_seams.hpp"
#include "media/capture/capture_client.hpp"
#include "media/tests/test_support.hpp"

namespace varo::media::capture {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// A fake helper in its own folder, with its prepared output and a record of its runs.
struct FakeRun {
  // Declared first because args_file is initialised from it, and destroyed last.
  TempDir dir;
  fs::path exe;
  fs::path args_file = dir / "args.txt";

  // Everything is written before the first run, so a test only has to call the client with `exe`.
  // `then` goes to install_fake and picks the ending: the tests use "hang" for a helper that does
  // not return and "orphan" for one that leaves a process behind.
  explicit FakeRun(std::string_view out = "", std::string_view err = "", int code = 0, std::string_view then = "exit") {
    exe = install_fake(dir.path, "lumo-capture", then);
    write_file(dir / "out.bin", out);
    write_file(dir / "err.bin", err);
    write_file(dir / "exit.txt", std::to_string(code));
  }
  std::vector<std::string> runs() const {
    // No record file means the helper was not started, which gives an empty list and lets a test
    // prove that nothing ran.
    return fs::exists(args_file) ? read_lines(args_file) : std::vector<std::string>{};
  }
  int last_pid() const { return std::stoi(read_file(dir / "pid.txt")); }
};

// ---- Locator -------------------------------------------------------------------------------

TEST(HelperLocator, OverrideVariableDecidesAlone) {
  TempDir dir;
  auto exe = install_fake(dir.path);
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {exe.string(), true},
      {dir.path.string(), false},  // a folder is not a file
      {(dir / "missing").string(), false},
      {"", false},  // set but empty still counts as set
  };
  for (const auto& c : cases) {
    ScopedEnv env(kExeEnv, c.value);
    auto r = helper_exe_path();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, exe);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), fmt::format("VARO_SHARE_CAPTURE_EXE 指向的文件不存在：{}", c.value));
    }
  }
}

TEST(HelperLocator, PackagedCopiesWinOverTheInstalledRuntimeWhichIsNoticedOnce) {
  // The variable would decide the lookup alone, so it has to be absent for the folders to be
  // searched.
  ScopedEnv unset(kExeEnv, std::nullopt);
  TempDir program;
  testing::set_program_dir(program.path);
  fs::path resources = program / "resources/lumo-capture/lumo-capture";
  fs::path folder = program / "lumo-capture/lumo-capture";
  fs::path beside = program / "lumo-capture";

  auto none = helper_exe_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "找不到采集组件 lumo-capture（可用环境变量 VARO_SHARE_CAPTURE_EXE 指定路径）");

  fs::path installed = *installed_runtime_path();
  EXPECT_EQ(installed, app_data() / "local" / "com.varotoolkit.desktop/lumo/runtime/native/lumo-capture");
  install_fake(installed.parent_path());
  const std::string notice = "采集组件未在随包目录找到，回退到旧集成目录";
  auto before = log_count(notice);
  // Three lookups find the same installed copy, but the notice may reach the log only once.
  for (int i = 0; i < 3; ++i) {
    auto r = helper_exe_path();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, installed);
  }
  EXPECT_EQ(log_count(notice), before + 1);

  install_fake(program.path);  // the helper right beside the program
  auto r_beside = helper_exe_path();
  // This file has the very name of the folder the next copy goes into, so it must go before that
  // folder can be created.
  fs::remove(beside);
  install_fake(folder.parent_path());
  install_fake(resources.parent_path());
  // Both packaged copies and the installed one exist now, so this shows the resources folder
  // coming first. With it removed, the next lookup shows the program's own subfolder still winning
  // over the installed runtime.
  auto r_resources = helper_exe_path();
  fs::remove_all(program / "resources");
  auto r_folder = helper_exe_path();
  // All results are collected before this cleanup and checked after it: a failing ASSERT would
  // otherwise leave the installed copy and the program folder set for later tests.
  fs::remove_all(installed.parent_path());
  testing::set_program_dir({});
  ASSERT_TRUE(r_beside);
  EXPECT_EQ(*r_beside, beside);
  ASSERT_TRUE(r_resources);
  EXPECT_EQ(*r_resources, resources);
  ASSERT_TRUE(r_folder);
  EXPECT_EQ(*r_folder, folder);
}

// ---- One-shot runs -------------------------------------------------------------------------

TEST(OneShotRun, OutputLimitIsExactAndCheckedBeforeTheExitCode) {
  {
    // Exactly 100 bytes against a limit of 100 still pass; the next block goes one byte over.
    FakeRun fake(std::string(100, 'x'));
    auto r = run_helper_once(fake.exe, {"--list"}, 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 100u);
  }
  // Success and failure codes must give the same answer: once the limit is passed, neither the
  // exit code nor "boom" on stderr shows up in the error.
  for (int code : {0, 3}) {
    FakeRun fake(std::string(101, 'x'), "boom", code);
    auto r = run_helper_once(fake.exe, {"--list"}, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "采集组件输出超过 100 字节上限，已拒绝不完整图像");
  }
}

TEST(OneShotRun, FailureTextTakesStderrElseStdout) {
  {
    // The stderr text is only white space and counts as empty, so the detail comes from stdout.
    FakeRun fake("abc", " \n\t  ", 1);
    auto r = run_helper_once(fake.exe, {"--probe"}, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "采集组件返回失败（--probe）：abc");
  }
  {
    std::string err;
    for (int i = 0; i < 1000; ++i) err += i % 2 ? "错" : "e";
    FakeRun fake("ignored", "\n  " + err + "\n", 2);
    auto r = run_helper_once(fake.exe, {"--list-microphones", "x"}, 1000);
    ASSERT_FALSE(r);
    // The detail is cut to 400 characters, not bytes: 200 of one byte and 200 of three make 800
    // bytes. A cut at 400 bytes would end after 200 characters. The white space around the text is
    // trimmed before counting, or the leading newline and spaces would use up three places.
    std::string expected_detail;
    for (int i = 0; i < 400; ++i) expected_detail += i % 2 ? "错" : "e";
    EXPECT_EQ(r.error(), "采集组件返回失败（--list-microphones x）：" + expected_detail);
  }
  {
    // Malformed bytes on stderr are shown, not fatal.
    FakeRun fake("", "result=window-capture-failed\n\xff\xfe", 2);
    auto r = run_helper_once(fake.exe, {"--probe"}, 1000);
    ASSERT_FALSE(r);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes a replacement character of its
    // own, and the line break before them is kept.
    EXPECT_EQ(r.error(), "采集组件返回失败（--probe）：result=window-capture-failed\n\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

TEST(OneShotRun, HelperThatHangsIsKilledAfterSixSeconds) {
  FakeRun fake("", "", 0, "hang");
  auto start = std::chrono::steady_clock::now();
  auto r = run_helper_once(fake.exe, {"--list-microphones"}, 1000);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "采集组件超时未返回（--list-microphones）");
  EXPECT_GE(took, 6s);
  // The upper bound leaves two seconds for the kill and the cleanup on a slow machine.
  EXPECT_LT(took, 8s);
  // The time limit must end the process itself and not merely the wait for it.
  EXPECT_FALSE(process::alive(fake.last_pid()));
}

// The helper exits, but a process it left behind still holds the output pipe, so the end of the
// output does not arrive with the exit.
TEST(OneShotRun, OutputHeldOpenAfterTheExitDoesNotHoldTheRun) {
  FakeRun fake("partial", "", 0, "orphan");
  auto start = std::chrono::steady_clock::now();
  auto r = run_helper_once(fake.exe, {"--list"}, 1000);
  auto took = std::chrono::steady_clock::now() - start;
  // The leftover process is killed before any assertion, so that a failing test does not leave it
  // running.
  int orphan = std::stoi(read_file(fake.dir / "orphan.txt"));
  ::kill(orphan, SIGKILL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");  // the reader never finished: nothing counts as read
  // Far below the six-second limit for a hanging helper, so the run ended on the exit and not on
  // the time-out.
  EXPECT_LT(took, 3s);
}

TEST(OneShotRun, StartFailureNamesTheProgram) {
  TempDir dir;
  // The file exists but cannot be executed, so the failure comes from the start itself and not
  // from the search for the program.
  write_file(dir / "lumo-capture", "not a program");
  auto r = run_helper_once(dir / "lumo-capture", {"--list"}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("启动 {} 失败：", (dir / "lumo-capture").string()))) << r.error();
}

TEST(OneShotRun, RepeatedLaunchesAreCountedPerArgumentText) {
  FakeRun fake("BM" + std::string(20, 'x'));
  const std::string id = fmt::format("{}", ::getpid());  // keeps this test's launch key its own
  std::vector<std::string> preview{"--preview", "window", id, "1", "2", "320", "180"};
  const std::string key = fmt::format("{}", fmt::join(preview, " "));
  const std::string storm = "启动侧车频次异常：同一调用已重复第";
  auto launch_before = log_count(fmt::format("启动侧车：{} {}", fake.exe.string(), key));
  // The space before the number matters: " 4 次" does not match a line that says 14.
  auto storm4 = log_count(storm + " 4 次");
  auto storm8 = log_count(storm + " 8 次");
  // Eight quick launches of one call give a single launch line and a warning at the fourth and at
  // the eighth.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run_helper_once(fake.exe, preview, 1000));
  EXPECT_EQ(log_count(fmt::format("启动侧车：{} {}", fake.exe.string(), key)), launch_before + 1);
  EXPECT_EQ(log_count(storm + " 4 次"), storm4 + 1);
  EXPECT_EQ(log_count(storm + " 8 次"), storm8 + 1);

  // "--list" is expected to repeat: one launch line, never a warning.
  auto list_before = log_count(fmt::format("启动侧车：{} --list\n", fake.exe.string()));
  auto storms = log_count(storm);
  // Only the launch lines count here, not what each run answers.
  for (int i = 0; i < 8; ++i) static_cast<void>(run_helper_once(fake.exe, {"--list"}, 1000));
  // At most one, not exactly one: launches are counted by argument text, and other tests run
  // "--list" too.
  EXPECT_LE(log_count(fmt::format("启动侧车：{} --list\n", fake.exe.string())), list_before + 1);
  EXPECT_EQ(log_count(storm), storms);
}

// Automatic match recording previews the game window every 2 s: the same call, again and again,
// at normal pace. That is no storm, however long it goes on.
TEST(OneShotRun, ACallRepeatedAtItsOwnPaceIsNoStorm) {
  FakeRun fake("BM" + std::string(20, 'x'));
  // One more than the id in the test before, so the launches counted there do not carry over into
  // this one.
  const std::string id = fmt::format("{}", ::getpid() + 1);  // a launch key of this test alone
  std::vector<std::string> preview{"--preview", "window", id, "1", "2", "1920", "1080"};
  const std::string storm = "启动侧车频次异常：同一调用已重复第";
  const auto storms = log_count(storm);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(run_helper_once(fake.exe, preview, 1000));
    // Moves the clocks instead of sleeping, which puts two seconds between the calls without
    // making the test wait.
    test_seams::advance_clocks(2s);
  }
  EXPECT_EQ(log_count(storm), storms);
  // The same call retried without a pause is one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_helper_once(fake.exe, preview, 1000));
  // The twelve paced calls still count: the four quick ones are numbers 13 to 16, so the warning
  // names 16 and not 4.
  EXPECT_EQ(log_count(storm + " 16 次"), 1u);
}

// ---- Listings and preview ------------------------------------------------------------------

TEST(SourceList, ReadsTheHelperDocumentStrictly) {
  // Each `error` is a part of the expected message. The cases fix that unknown keys are ignored
  // while missing, repeated or wrongly typed ones are refused, that pid must fit 32 unsigned bits
  // (4294967296 is one too many), and that nesting 200 deep is rejected. Columns count from 1, so
  // in "[] x" the stray character is at column 4.
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[]", ""},
      {" \n[{\"kind\":\"display\",\"sourceId\":\"9\",\"title\":\"\\\\\\\\.\\\\DISPLAY1\"}]\n", ""},
      {"[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":7,\"creationTime\":\"133\",\"title\":\"T\",\"future\":[1,{}]}]",
       ""},
      {"", "解析 --list 结果失败：EOF while parsing a value at line 1 column 0"},
      {"[] x", "解析 --list 结果失败：trailing characters at line 1 column 4"},
      {"[{\"sourceId\":\"5\"}]", "解析 --list 结果失败：missing field `kind` at line 1 column 17"},
      {"[{\"kind\":\"window\"}]", "解析 --list 结果失败：missing field `sourceId` at line 1 column 18"},
      {"[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":4294967296}]",
       "invalid value: integer `4294967296`, expected u32"},
      {"[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":-1}]", "invalid value: integer `-1`, expected u32"},
      {"[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":1.5}]", "invalid type: floating point `1.5`, expected u32"},
      {"[{\"kind\":\"window\",\"sourceId\":5}]", "invalid type: integer `5`, expected a string"},
      {"[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":1,\"pid\":2}]", "duplicate field `pid` at line 1 column 46"},
      {"[\"window\"]", "invalid type: string \"window\", expected struct CaptureSource"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[{\"kind\":\"w\xff\",\"sourceId\":\"5\"}]", "invalid unicode code point"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_sources(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << " → " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_TRUE(r.error().starts_with("解析 --list 结果失败：")) << r.error();
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // A display may leave out pid and creationTime, which then read as 0 and empty text.
  auto display = parse_sources("[{\"kind\":\"display\",\"sourceId\":\"9\",\"title\":\"\\\\\\\\.\\\\DISPLAY1\"}]");
  ASSERT_TRUE(display);
  EXPECT_EQ((*display)[0].pid, 0u);
  EXPECT_EQ((*display)[0].creation_time, "");
  // Escaped twice in the input: eight backslashes in the source are four in the JSON and two in
  // the title.
  EXPECT_EQ((*display)[0].title, "\\\\.\\DISPLAY1");
}

TEST(SourceList, RunsTheHelperAndReportsItsFailureUnchanged) {
  {
    FakeRun fake("[{\"kind\":\"window\",\"sourceId\":\"5\",\"pid\":7,\"creationTime\":\"133\",\"title\":\"游戏\"}]");
    auto r = list_sources(fake.exe);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].title, "游戏");
    EXPECT_EQ((*r)[0].creation_time, "133");
    // The tab after the argument is part of the check, since "--list" alone would also match
    // "--list-microphones".
    EXPECT_TRUE(fake.runs()[0].starts_with("--list\t"));
  }
  {
    FakeRun fake("", "stage=arguments\n", 2);
    auto r = list_sources(fake.exe);
    ASSERT_FALSE(r);
    // The error of the run comes through as it is, without the prefix that parse errors carry.
    EXPECT_EQ(r.error(), "采集组件返回失败（--list）：stage=arguments");
  }
}

TEST(MicrophoneList, BothKeysAreRequired) {
  // The second device has an empty label and is still accepted: the key must be there, but its
  // text may be empty.
  FakeRun fake("[{\"id\":\"{0.0.1}.{abc}\",\"label\":\"麦克风\"},{\"id\":\"x\",\"label\":\"\"}]");
  auto r = list_microphones(fake.exe);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].label, "麦克风");

  auto missing = parse_microphones("[{\"id\":\"x\"}]");
  ASSERT_FALSE(missing);
  // Column 11 is the brace that closes the object, the first place where the missing key is
  // certain.
  EXPECT_EQ(missing.error(), "解析 --list-microphones 结果失败：missing field `label` at line 1 column 11");
  auto wrong = parse_microphones("[1]");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected struct MicrophoneDevice"), std::string::npos);
}

TEST(Preview, BuildsTheCommandLineAndChecksForABitmap) {
  {
    // Fourteen bytes, the size of a bitmap file header, are the least that passes. The third case
    // has the same "BM" mark but only twelve bytes and is refused.
    FakeRun fake("BM" + std::string(12, '\0'));
    auto r = preview_bitmap(fake.exe, {"display", "65537", 0, "DISPLAY1", ""}, 320, 180, kThumbnailLimit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 14u);
    // The empty creation time goes out as "0", so the arguments after it keep their places. The
    // blank one in the next case is treated alike.
    EXPECT_TRUE(fake.runs()[0].starts_with("--preview\tdisplay\t65537\t0\t0\t320\t180\t"));
  }
  {
    FakeRun fake("BM" + std::string(100, 'x'));
    auto r = preview_bitmap(fake.exe, {"window", "42", 7, "T", "  "}, 1920, 1080, kRecognitionPreviewLimit);
    ASSERT_TRUE(r);
    EXPECT_TRUE(fake.runs()[0].starts_with("--preview\twindow\t42\t7\t0\t1920\t1080\t"));
  }
  {
    FakeRun fake("BM" + std::string(10, 'x'));
    auto r = preview_bitmap(fake.exe, {"window", "42", 7, "T", "133"}, 320, 180, kThumbnailLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "采集组件返回的缩略图不是 BMP");
  }
  {
    FakeRun fake("BM" + std::string(100, 'x'));
    // Kinds are compared with their case, so "Window" is unknown. It is refused before a launch,
    // which the empty run record below confirms.
    auto r = preview_bitmap(fake.exe, {"Window", "42", 7, "T", "133"}, 320, 180, kThumbnailLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "未知的源类型");
    EXPECT_TRUE(fake.runs().empty());
  }
}

// ---- Capability probe ------------------------------------------------------------------------

constexpr std::string_view kProbeDoc =
    R"({"protocol":7,"platform":"linux","platformBuild":"6.1","videoCapture":true,"captureBorderControl":false,)"
    R"("microphone":true,"softwareVP8":true,"processAudio":true,"processAudioExclusion":true,"systemAudio":true,)"
    R"("adapters":[{"index":0,"name":"llvmpipe","identity":"0x00000000:0x00000001","hardwareH264":[{"index":0,"name":"x264","identity":"{X}"}]}]})";

TEST(CapabilityProbe, ReadsTheReportStrictly) {
  auto full = parse_capabilities(kProbeDoc);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->protocol, 7u);
  EXPECT_EQ(full->platform, "linux");
  EXPECT_TRUE(full->video_capture && full->software_vp8 && full->process_audio && full->system_audio);
  ASSERT_EQ(full->adapters.size(), 1u);
  ASSERT_EQ(full->adapters[0].hardware_h264.size(), 1u);
  EXPECT_EQ(full->adapters[0].hardware_h264[0].name, "x264");

  // Only protocol, platform and an adapter's index and name are given. The flags left out read as
  // false and the lists as empty, and neither an older protocol number nor another platform is
  // refused by the parser.
  auto minimal = parse_capabilities(R"({"protocol":6,"platform":"windows","adapters":[{"index":3,"name":"A"}]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->protocol, 6u);
  EXPECT_EQ(minimal->platform_build, "");
  EXPECT_FALSE(minimal->video_capture || minimal->system_audio || minimal->process_audio || minimal->software_vp8);
  EXPECT_TRUE(minimal->adapters[0].hardware_h264.empty());

  struct Case {
    std::string json;
    std::string error;
  } bad[] = {
      {R"({"protocol":7})", "missing field `platform`"},
      {R"({"protocol":"7","platform":"linux"})", "invalid type: string \"7\", expected u32"},
      {R"({"protocol":7,"platform":"linux","videoCapture":"yes"})", "expected a boolean"},
      {R"({"protocol":7,"platform":"linux","adapters":[{"index":0,"name":"A","hardwareH264":[{"index":0}]}]})",
       "missing field `name`"},
      {R"({"protocol":7,"platform":"linux","adapters":[5]})", "expected struct Adapter"},
      {R"({"protocol":7,"platform":"linux","platform":"x"})", "duplicate field `platform`"},
      {R"([1])", "expected struct Capabilities"},
  };
  for (const auto& c : bad) {
    auto r = parse_capabilities(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().starts_with("解析 --probe 结果失败：")) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(CapabilityProbe, TwoProbesWithinSixtySecondsStartTheHelperOnce) {
  FakeRun fake(kProbeDoc);
  std::shared_ptr<const Capabilities> first, second;
  // Two threads ask at about the same time, so the second must share the first one's run even if
  // that has not finished.
  std::thread t1([&] { first = *probe_capabilities(fake.exe); });
  std::thread t2([&] { second = *probe_capabilities(fake.exe); });
  t1.join();
  t2.join();
  // Compares the pointers, so both callers must hold the very same report and not just equal ones.
  EXPECT_EQ(first, second);
  EXPECT_EQ(fake.runs().size(), 1u);

  // The same helper written another way is the same entry.
  auto again = probe_capabilities(fake.dir.path.string() + "//./lumo-capture");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  EXPECT_EQ(fake.runs().size(), 1u);

  testing::age_probe_cache(59s);
  EXPECT_TRUE(probe_capabilities(fake.exe));
  EXPECT_EQ(fake.runs().size(), 1u);
  // One more second brings the entry to sixty, where it no longer counts and the helper runs
  // again. The new report has the same contents but is another object, hence the pointer check
  // below.
  testing::age_probe_cache(1s);
  auto fresh = probe_capabilities(fake.exe);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, first);
  EXPECT_EQ(fake.runs().size(), 2u);
}

TEST(CapabilityProbe, FailuresAreNotCachedAndAnotherPathReplacesTheEntry) {
  FakeRun good(kProbeDoc);
  // The document breaks off after its 13th character although the helper exits with 0, so the
  // probe fails in the parser and not in the run.
  FakeRun broken("{\"protocol\":7", "", 0);
  ASSERT_TRUE(probe_capabilities(good.exe));

  auto bad = probe_capabilities(broken.exe);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "解析 --probe 结果失败：EOF while parsing an object at line 1 column 13");
  EXPECT_FALSE(probe_capabilities(broken.exe));
  // Two failed probes mean two launches: a failure is not remembered.
  EXPECT_EQ(broken.runs().size(), 2u);
  // The failed probes left the good entry in place.
  ASSERT_TRUE(probe_capabilities(good.exe));
  EXPECT_EQ(good.runs().size(), 1u);

  FakeRun other(kProbeDoc);
  ASSERT_TRUE(probe_capabilities(other.exe));
  // There is room for one path only. Probing the other helper pushed this one out, so asking again
  // starts it a second time.
  ASSERT_TRUE(probe_capabilities(good.exe));
  EXPECT_EQ(good.runs().size(), 2u);
}

TEST(CapabilityProbe, PathsCompareByComponents) {
  // Both slashes separate components. Doubled slashes, "." and a slash at the end make no
  // difference, but a leading root and the case of letters do.
  EXPECT_TRUE(same_path("a/b/lumo-capture", "a\\b\\lumo-capture"));
  EXPECT_TRUE(same_path("/x//y/./z", "/x/y/z/"));
  EXPECT_FALSE(same_path("/x/y/z", "x/y/z"));
  EXPECT_FALSE(same_path("/x/y/z", "/x/y/Z"));
}

}  // namespace
}  // namespace varo::media::capture

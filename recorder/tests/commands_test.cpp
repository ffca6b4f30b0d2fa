/*
 * Checks the recorder commands and the media helpers behind them, from recent files, microphone
 * levels and source lists to process lookup, the preview reader and a start with no source chosen.
 * The list cases pass in plain data and lambdas instead of asking the system, and compare whole
 * JSON texts, so key order and labels are part of what is held. The process cases run real
 * programs, and the reader cases push bytes through a real pipe and collect the events in a sink
 * installed for that call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/sigpipe.hpp"
#include "media/capture/preview_stream.hpp"
#include "media/display_list.hpp"
#include "media/process_source.hpp"
#include "media/tests/recording_support.hpp"
#include "recorder/commands.hpp"
#include "recorder/mic_test.hpp"
#include "recorder/session_commands.hpp"

using namespace varo;
using namespace varo::recorder;
using namespace varo::media::testsupport;
using json = nlohmann::ordered_json;
using media::capture::CaptureSource;
using media::capture::desktop_capture::DisplayOutput;

namespace {

// ---- Recent recordings --------------------------------------------------------------------------

TEST(RecorderRecent, QualifyingNamesNewestFirst) {
  TempDir dir;
  // Ages fall from 100 s to 50 s along the list, so clip.mp4 is the newest and is still left out
  // for its name. Of the others, VT_2 fails on its upper-case extension, VT_3 as a fragment and
  // VT回放_4 on its prefix, which leaves Varo_5 (60 s) ahead of VT_1 (100 s).
  int age = 100;
  for (const char* name : {"VT_1.mp4", "VT_2.MP4", "VT_3.video.frag.mp4", "VT回放_4.mp4", "Varo_5.mp4", "clip.mp4"}) {
    write_file(dir / name, "x");
    // Set by hand, because files written this quickly could get equal times and leave the order
    // open.
    std::filesystem::last_write_time(dir / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
    age -= 10;
  }
  EXPECT_EQ(recorder::commands::list_recent(dir.path, std::nullopt),
            (std::vector<std::string>{(dir / "Varo_5.mp4").string(), (dir / "VT_1.mp4").string()}));
  // The file being recorded is left out.
  EXPECT_EQ(recorder::commands::list_recent(dir.path, (dir / "Varo_5.mp4").string()),
            (std::vector<std::string>{(dir / "VT_1.mp4").string()}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(recorder::commands::list_recent(dir / "missing", std::nullopt).empty());
}

TEST(RecorderRecent, AtMostFiveAndFoldersQualify) {
  TempDir dir;
  for (int i = 0; i < 7; ++i) {
    write_file(dir / ("VT_" + std::to_string(i) + ".mp4"), "x");
    std::filesystem::last_write_time(dir / ("VT_" + std::to_string(i) + ".mp4"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100 - i));
  }
  // Created last and with the present time, so the folder is the newest entry. Eight names now
  // qualify and five are returned: VT_9, then VT_6 (94 s old) down to VT_3 (97 s).
  std::filesystem::create_directory(dir / "VT_9.mp4");
  auto r = recorder::commands::list_recent(dir.path, std::nullopt);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (dir / "VT_9.mp4").string());
  EXPECT_EQ(r[1], (dir / "VT_6.mp4").string());
  EXPECT_EQ(r[4], (dir / "VT_3.mp4").string());
}

// ---- Microphone levels --------------------------------------------------------------------------

std::vector<std::uint8_t> pcm(const std::vector<int>& samples) {
  std::vector<std::uint8_t> out;
  for (int s : samples) {
    // The cast to unsigned lets the shift work on the plain bit pattern, low byte first: -32768 is
    // 0x8000 and is stored as 00 80.
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(MicLevels, Table) {
  // One second of a 440 Hz tone at half of full scale: 16384 / 32768 is a peak of -6.02 dB, and
  // the RMS of a sine lies 3.01 dB below its peak, at -9.03.
  std::vector<int> sine;
  for (int i = 0; i < 48000; ++i)
    sine.push_back(static_cast<int>(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 48000.0))));
  struct Case {
    std::vector<int> samples;
    double peak, rms;
    bool audible;
  };
  // The rows pin the edges. A peak of one step would be -90.3 dB and is held at the floor of -90,
  // which is also the answer for no samples. 32 and 33 lie on the two sides of the audible limit:
  // 32 / 32768 is -60.2 dB and 33 / 32768 is -59.9. In both rows the zero beside the sample puts
  // the RMS 3 dB under the peak.
  const Case cases[] = {
      {sine, -6.02, -9.03, true},     {{32767, -32768, 32767, -32768}, 0.0, 0.0, true},
      {{0, 0, 0}, -90, -90, false},   {{1, -1, 0}, -90, -90, false},
      {{32, 0}, -60.2, -63.2, false}, {{33, 0}, -59.9, -62.9, true},
      {{}, -90, -90, false},
  };
  for (const auto& c : cases) {
    const auto m = audio_tracks::levels_of(pcm(c.samples));
    EXPECT_NEAR(m.peakDbfs, c.peak, 0.05);
    EXPECT_NEAR(m.rmsDbfs, c.rms, 0.05);
    EXPECT_EQ(m.audible, c.audible);
    EXPECT_TRUE(m.running);
  }
  // A single byte is half a sample, so it reads as silence at the floor.
  EXPECT_EQ(audio_tracks::levels_of(std::vector<std::uint8_t>{7}).peakDbfs, -90.0);
  // levels_of reports running in every row above; this closing value is the floor with running
  // false.
  EXPECT_EQ(audio_tracks::final_level().to_json().dump(),
            R"({"rmsDbfs":-90.0,"peakDbfs":-90.0,"audible":false,"running":false})");
}

// ---- Source lists -------------------------------------------------------------------------------

media::sources::Outputs outputs(std::vector<DisplayOutput> list) {
  // The list is captured by value, so the function can be called repeatedly and after the argument
  // is gone.
  return [list] { return Result<std::vector<DisplayOutput>>(list); };
}

TEST(RecorderSourceList, DisplaysMatchedThenWindows) {
  // Three of the six survive. Display 7 is matched to an output by its title and moves ahead of
  // the window listed before it. Display 8 has no output of its name and "nope" is not a number,
  // so both are skipped with a log line; the kind "other" is dropped.
  const std::vector<CaptureSource> list = {
      {"window", "0x1A2B", 42, "ffplay A", "133"},
      {"display", "7", 0, "screen", ""},
      {"display", "8", 0, "gone", ""},
      {"window", "18446744073709551615", 43, "B", "134"},
      {"window", "nope", 44, "C", "135"},
      {"other", "1", 0, "x", ""},
  };
  auto r = media::sources::source_entries(list, outputs({{0, "screen", "Xvfb", 1280, 720, true}}));
  ASSERT_TRUE(r);
  // Window ids are read as hexadecimal or decimal and written as signed 64-bit numbers: 0x1A2B
  // becomes 6699, and 18446744073709551615 (2^64 - 1) becomes -1. sourceId keeps the text as it
  // came.
  EXPECT_EQ(r->dump(),
            R"([{"source":{"kind":"display","index":0,"label":"screen"},"label":"显示器0 · screen",)"
            R"("thumb":{"kind":"display","sourceId":"7","pid":0,"creationTime":""}},)"
            R"({"source":{"kind":"window","hwnd":6699,"title":"ffplay A"},"label":"ffplay A",)"
            R"("thumb":{"kind":"window","sourceId":"0x1A2B","pid":42,"creationTime":"133"}},)"
            R"({"source":{"kind":"window","hwnd":-1,"title":"B"},"label":"B",)"
            R"("thumb":{"kind":"window","sourceId":"18446744073709551615","pid":43,"creationTime":"134"}}])");
  EXPECT_GE(log_count("显示器源无法匹配到本机输出（title=gone），已跳过"), 1u);
  EXPECT_GE(log_count("窗口源标识无效（nope），已跳过"), 1u);
}

TEST(RecorderSourceList, FallbackListsEveryOutput) {
  auto two = outputs({{0, "DP-1", "gpu", 1920, 1080, true}, {1, "HDMI-1", "gpu", 1280, 1024, false}});
  // With no capture sources the outputs themselves are listed, so a display can still be picked.
  // The thumbnail is null, since there is no source id to take it from.
  auto r = media::sources::source_entries({}, two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"([{"source":{"kind":"display","index":0,"label":"DP-1"},"label":"DP-1（显示器0 · 主屏）","thumb":null},)"
            R"({"source":{"kind":"display","index":1,"label":"HDMI-1"},"label":"HDMI-1（显示器1）","thumb":null}])");
  // An output list that cannot be read fails the whole call, even though the only source here is a
  // window.
  media::sources::Outputs broken = [] { return Result<std::vector<DisplayOutput>>(fail("读取输出描述失败：x")); };
  auto f = media::sources::source_entries({{"window", "5", 1, "w", ""}}, broken);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "读取输出描述失败：x");
}

TEST(RecorderSourceList, ProcessEntriesOnePerPid) {
  // Pid 10 has two windows and keeps the first, its title trimmed of the ordinary blank and of the
  // ideographic space U+3000. Pid 11 has a blank title and is labelled by its executable alone.
  // Pid 0, pid 12 (no executable) and the display give no entry.
  const std::vector<CaptureSource> list = {
      {"window", "1", 10, " Game \u3000", "1"}, {"window", "2", 10, "Second", "1"}, {"window", "3", 11, "  ", "2"},
      {"window", "4", 0, "nopid", ""},          {"window", "5", 12, "gone", "3"},   {"display", "6", 13, "d", ""},
  };
  auto exe = [](std::uint32_t pid) -> std::optional<std::string> {
    if (pid == 10) return "ffplay";
    if (pid == 11) return "r5varo.exe";
    return std::nullopt;
  };
  EXPECT_EQ(
      media::process_source::process_entries(list, exe).dump(),
      R"([{"source":{"kind":"process","executable":"ffplay","label":"Game（ffplay）"},"label":"Game（ffplay）",)"
      R"("pid":10,"executable":"ffplay","thumb":{"kind":"window","sourceId":"1","pid":10,"creationTime":"1"}},)"
      R"({"source":{"kind":"process","executable":"r5varo.exe","label":"r5varo.exe"},"label":"r5varo.exe",)"
      R"("pid":11,"executable":"r5varo.exe","thumb":{"kind":"window","sourceId":"3","pid":11,"creationTime":"2"}}])");
}

TEST(RecorderSourceList, DisplayDefaults) {
  using media::sources::CurrentMode;
  auto none = [](const std::string&) { return std::optional<media::sources::CurrentMode>(); };
  // Answers only for HDMI-1, so asking about the wrong output would lose the 144 Hz and show in
  // the result.
  auto mode = [](long hz) {
    return [hz](const std::string& name) {
      return name == "HDMI-1" ? std::optional<media::sources::CurrentMode>(media::sources::CurrentMode{2560, 1440, hz})
                              : std::nullopt;
    };
  };
  // The primary output is listed second, so taking simply the first one would give 1920x1080 and
  // fail.
  auto outs = outputs({{0, "DP-1", "g", 1920, 1080, false}, {1, "HDMI-1", "g", 2560, 1440, true}});
  EXPECT_EQ(media::sources::display_defaults(outs, mode(144)).to_json().dump(),
            R"({"width":2560,"height":1440,"fps":144})");
  // Rates of 0 and 300 are replaced by 60 instead of being passed on.
  EXPECT_EQ(media::sources::display_defaults(outs, mode(0)).fps, 60u);
  EXPECT_EQ(media::sources::display_defaults(outs, mode(300)).fps, 60u);
  // With no output marked primary and no current mode, the listed size is used at 60 fps; with no
  // outputs at all, 1920x1080 at 60 remains.
  auto d = media::sources::display_defaults(outputs({{0, "DP-1", "g", 1280, 720, false}}), none);
  EXPECT_EQ(std::tie(d.width, d.height, d.fps), std::make_tuple(1280u, 720u, 60u));
  d = media::sources::display_defaults(outputs({}), none);
  EXPECT_EQ(std::tie(d.width, d.height, d.fps), std::make_tuple(1920u, 1080u, 60u));
}

TEST(ProcessLookup, FindsThisProcessByName) {
  const auto self = media::process_source::executable_of(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  // Blanks and upper case are added to show that the lookup trims and ignores case, yet returns
  // the name as the system spells it.
  std::string shouted = "  " + *self + " ";
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto m = media::process_source::find_processes_by_name(shouted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, *self);
  EXPECT_GT(m->creation_time, 116'444'736'000'000'000ull);
  // A blank name finds nothing, instead of matching whatever process comes first.
  EXPECT_FALSE(media::process_source::find_processes_by_name(" \t"));
  EXPECT_FALSE(media::process_source::find_processes_by_name("no-such-program-here"));
}

// A program that has ended but is not yet reaped is gone; with a test scope set, a program of the
// same name started outside it does not count.
TEST(ProcessLookup, AnEndedProgramAndOneOutsideTheTestScopeAreNotFound) {
  // The pid in the folder and program names keeps two test runs at the same time from finding each
  // other's children.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lookup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Within the kernel's 15-byte name, so a zombie (whose executable link is gone) still reads as it.
  const std::string name = "zg" + std::to_string(::getpid() % 1000000) + ".exe";
  // A copy of sleep is a real program under a name nothing else should use, at most 2 + 6 + 4 = 12
  // characters long.
  std::filesystem::copy_file("/bin/sleep", dir / name, std::filesystem::copy_options::overwrite_existing);
  const auto start = [&](const char* scope) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string program = (dir / name).string();
      // execve passes this environment and not the parent's, so the child carries the scope only
      // when asked to, even after the setenv further down.
      std::string env = scope ? std::string("VARO_TEST_PROCESS_SCOPE=") + scope : std::string("X=1");
      // sleep ends by itself after 30 s, so a child left behind by a failed assertion does not
      // stay.
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
      char* envp[] = {env.data(), nullptr};
      ::execve(program.c_str(), argv, envp);
      ::_exit(127);
    }
    return pid;
  };
  const auto found = [&] {
    for (int i = 0; i < 100; ++i) {  // until the child runs its own program, bounded
      if (media::process_source::find_processes_by_name(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const pid_t plain = start(nullptr);
  ASSERT_GT(plain, 0);
  EXPECT_TRUE(found());
  ::kill(plain, SIGKILL);
  // Not reaped yet: the zombie stays in /proc until waitpid below.
  for (int i = 0; i < 100; ++i) {
    // SIGKILL takes effect at some later moment, so the state is polled for about 2 s. It is the
    // field after the bracketed name, hence the search for a Z behind the bracket.
    std::ifstream stat("/proc/" + std::to_string(plain) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(media::process_source::find_processes_by_name(name)) << "a zombie counted as running";
  ::waitpid(plain, nullptr, 0);

  ::setenv("VARO_TEST_PROCESS_SCOPE", "lookup-scope", 1);
  // Both children have the same name, and only the second has the scope in its environment, so the
  // pid found tells whether the scope was applied.
  const pid_t outside = start(nullptr), inside = start("lookup-scope");
  ASSERT_GT(outside, 0);
  ASSERT_GT(inside, 0);
  ASSERT_TRUE(found());
  EXPECT_EQ(media::process_source::find_processes_by_name(name)->pid, static_cast<std::uint32_t>(inside));
  ::kill(inside, SIGKILL);
  ::waitpid(inside, nullptr, 0);
  // The outside child is still asleep here, so an empty answer can come only from the scope check.
  EXPECT_FALSE(media::process_source::find_processes_by_name(name)) << "a program outside the test scope counted";
  ::unsetenv("VARO_TEST_PROCESS_SCOPE");
  ::kill(outside, SIGKILL);
  ::waitpid(outside, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// ---- Preview reader -----------------------------------------------------------------------------

std::string frame(std::uint32_t size, std::uint32_t w, std::uint32_t h, std::string_view body) {
  // A 12-byte header of three little-endian 32-bit numbers (body size, width, height), then the
  // body. The size is passed apart from the body so that a case can announce a length that does
  // not arrive.
  std::string out;
  for (std::uint32_t v : {size, w, h})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

// Puts a recording sink in place for one scope and clears it on every way out. Both steps act on
// the one global sink, so two of these must not overlap.
struct Captured {
  std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
  Captured() { events::set_sink(sink); }
  ~Captured() { events::set_sink(nullptr); }
};

// Feeds `bytes` to a reader of generation `mine` (the shared counter holding `now`) and returns the
// events it emitted.
std::vector<events::RecordingSink::Event> read_all(const std::string& bytes, std::uint64_t mine = 1,
                                                   std::uint64_t now = 1) {
  Captured cap;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited number of bytes, so writing a full-size frame from the reading thread
  // would block before the reader could start.
  std::thread writer([&] {
    SigpipeGuard guard;  // a reader that leaves early closes the pipe under the writer
    std::size_t off = 0;
    while (off < bytes.size()) {
      // One write may take only part of the bytes, so the offset moves on by what was taken.
      const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EPIPE) guard.raised();
      // A reader that gives up at a bad header is expected here, so a failed write ends the loop
      // without failing the test.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  media::capture::preview_stream::read_frames(fds[0], std::make_shared<std::atomic<std::uint64_t>>(now), mine);
  writer.join();
  return cap.sink->take();
}

TEST(PreviewReader, FramesThenOneEnd) {
  // Two frames and then the end of the pipe give two frame events and one end event. YWJj is
  // base64 for "abc" and eg== for "z", so the second also covers padding.
  auto ev = read_all(frame(3, 960, 540, "abc") + frame(1, 4, 4, "z"));
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "recorder:preview-frame");
  EXPECT_EQ(ev[0].payload["image"], "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(ev[0].payload["width"], 960);
  EXPECT_EQ(ev[0].payload["height"], 540);
  EXPECT_EQ(ev[1].payload["image"], "data:image/jpeg;base64,eg==");
  EXPECT_EQ(ev[2].name, "recorder:preview-ended");
  EXPECT_TRUE(ev[2].payload.is_null());
}

TEST(PreviewReader, BadHeadersEndTheStream) {
  const std::string big(media::capture::preview_stream::kMaxFrameBytes, 'j');
  // The size limit is inclusive: a body of exactly kMaxFrameBytes gives one frame, while one byte
  // more is refused. A size of 0, a body of 5 bytes where 10 were announced and a header cut off
  // after 7 of its 12 bytes give no frame, but still the one end event.
  const std::pair<std::string, std::size_t> cases[] = {
      {frame(0, 1, 1, ""), 0},
      {frame(media::capture::preview_stream::kMaxFrameBytes + 1, 1, 1, ""), 0},
      {frame(10, 1, 1, "short"), 0},
      {"garbage", 0},
      {frame(media::capture::preview_stream::kMaxFrameBytes, 2, 2, big), 1},
  };
  for (const auto& [bytes, frames] : cases) {
    auto ev = read_all(bytes);
    ASSERT_EQ(ev.size(), frames + 1);
    EXPECT_EQ(ev.back().name, "recorder:preview-ended");
  }
}

// The reader belongs to generation 1 while the counter already stands at 2, so it has been
// replaced. Even the end event is held back, because a listener could take it for the end of the
// newer stream.
TEST(PreviewReader, StaleGenerationEmitsNothing) { EXPECT_TRUE(read_all(frame(3, 1, 1, "abc"), 1, 2).empty()); }

TEST(PreviewStart, ArgumentChecksComeFirst) {
  media::capture::preview_stream::PreviewStreamState state;
  auto req = [](std::optional<std::uint32_t> w, std::optional<std::uint32_t> h, std::optional<std::uint32_t> f) {
    media::capture::preview_stream::StartRequest r{"window", "1", 1, "", w, h, f};
    return r;
  };
  // This request breaks both limits, and the message shows that the size is checked before the
  // rate. Further down, 4 by 2048 gets as far as the rate check, so both values are still allowed
  // sizes.
  EXPECT_EQ(media::capture::preview_stream::start(state, req(3, 540, 0)).error(), "预览尺寸超出允许范围");
  EXPECT_EQ(media::capture::preview_stream::start(state, req(960, 2049, std::nullopt)).error(), "预览尺寸超出允许范围");
  EXPECT_EQ(media::capture::preview_stream::start(state, req(4, 2048, 0)).error(), "预览帧率超出允许范围");
  EXPECT_EQ(media::capture::preview_stream::start(state, req(960, 540, 31)).error(), "预览帧率超出允许范围");
  // Refused requests leave the generation alone, so they cannot make a running reader stale. The
  // stop below raises it by one even with nothing to stop.
  EXPECT_EQ(state.generation->load(), 0u);
  // A stop while nothing runs is fine.
  EXPECT_TRUE(media::capture::preview_stream::stop(state));
  EXPECT_EQ(state.generation->load(), 1u);
}

// ---- Start ---------------------------------------------------------------------------------------

// The start keeps the chosen settings before anything else; when they cannot be kept the user is
// told (a warn line and a desktop notice, which needs a desktop and is not looked at here) and the
// start goes on with what was chosen.
TEST(RecorderStart, SettingsThatCannotBeKeptAreReported) {
  media::testsupport::app_data();
  std::filesystem::remove_all(config_dir());
  // A plain file in the folder's place makes the save fail for any user, whereas a read-only
  // folder would not hold back root.
  write_file(config_dir(), "a file where the settings folder goes");
  RecorderState state;
  // Default settings have no source, so the start fails without recording. That the error is about
  // the source, not the settings, shows that the failed save did not end the start.
  auto r = runtime::block_on(recorder::commands::recorder_start(state, RecorderSettings{}));
  // Removed before the assertions, so that a failing one cannot leave the file in the way of later
  // tests.
  std::filesystem::remove_all(config_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未选择录制源（窗口或显示器）");
  EXPECT_TRUE(eventually([] { return log_text().find("录制设置未能保存：") != std::string::npos; }));
}

}  // namespace
